# Header-only libraries for the cross build, taken from the build machine's Debian
# packages. Their own CMake packages would put the whole host include folder on the
# target's include path, where glibc's headers would shadow the mingw-w64 ones; so
# only the library's own header folder is copied into the build tree and an
# imported target is made for it.
#
# zelmor_host_header_package(TARGET <name> HEADER <relative path> FOLDER <folder>)
set(ZELMOR_HOST_INCLUDE_DIR "/usr/include" CACHE PATH
    "Include folder of the build machine's header-only packages (nlohmann-json, CLI11)")

function(zelmor_host_header_package)
  cmake_parse_arguments(ARG "" "TARGET;HEADER;FOLDER;RESULT" "" ${ARGN})
  if(TARGET ${ARG_TARGET})
    set(${ARG_RESULT} TRUE PARENT_SCOPE)
    return()
  endif()
  set(source ${ZELMOR_HOST_INCLUDE_DIR}/${ARG_FOLDER})
  if(NOT EXISTS ${ZELMOR_HOST_INCLUDE_DIR}/${ARG_HEADER})
    set(${ARG_RESULT} FALSE PARENT_SCOPE)
    return()
  endif()
  set(staged ${CMAKE_BINARY_DIR}/host-headers)
  file(COPY ${source} DESTINATION ${staged})
  add_library(${ARG_TARGET} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${ARG_TARGET} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${staged})
  set(${ARG_RESULT} TRUE PARENT_SCOPE)
endfunction()
