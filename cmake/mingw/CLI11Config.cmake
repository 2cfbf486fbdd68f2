include(${CMAKE_CURRENT_LIST_DIR}/HostHeaders.cmake)
zelmor_host_header_package(TARGET CLI11::CLI11 HEADER CLI/CLI.hpp FOLDER CLI RESULT CLI11_FOUND)
