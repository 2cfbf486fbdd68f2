include(${CMAKE_CURRENT_LIST_DIR}/HostHeaders.cmake)
zelmor_host_header_package(TARGET nlohmann_json::nlohmann_json HEADER nlohmann/json.hpp
                           FOLDER nlohmann RESULT nlohmann_json_FOUND)
