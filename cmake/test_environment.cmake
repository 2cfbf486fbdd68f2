# Every test runs with configuration, cache and data folders of its own in the build
# tree: nothing a test starts (the tool, the desktop program, Qt) reads or writes the
# files of the user who runs the tests, the history among them.
set(ZELMOR_TEST_HOME ${CMAKE_BINARY_DIR}/test-home)
set(ZELMOR_TEST_ENVIRONMENT
    "XDG_CONFIG_HOME=set:${ZELMOR_TEST_HOME}/config"
    "XDG_CACHE_HOME=set:${ZELMOR_TEST_HOME}/cache"
    "XDG_DATA_HOME=set:${ZELMOR_TEST_HOME}/data")

# Called by each folder of tests before it adds any: once the folder has been read,
# its tests get ZELMOR_TEST_ENVIRONMENT. Those of add_test get it at once; those that
# gtest_discover_tests adds when CTest runs get it then, from a file CTest reads after
# the discovered lists (TEST_INCLUDE_FILES). Such targets are named with
# zelmor_isolate_discovered_tests.
function(zelmor_isolate_tests)
  cmake_language(DEFER CALL _zelmor_isolate_folder)
endfunction()

# The test program `target`, whose cases gtest_discover_tests lists in ${target}_TESTS.
function(zelmor_isolate_discovered_tests target)
  set_property(DIRECTORY APPEND PROPERTY ZELMOR_DISCOVERED_TARGETS ${target})
endfunction()

function(_zelmor_isolate_folder)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test IN LISTS tests)
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT_MODIFICATION
                 ${ZELMOR_TEST_ENVIRONMENT})
  endforeach()
  get_property(targets DIRECTORY PROPERTY ZELMOR_DISCOVERED_TARGETS)
  if(NOT targets)
    return()
  endif()
  # gtest_discover_tests' PROPERTIES would split the list into properties of its own.
  set(script "")
  foreach(target IN LISTS targets)
    string(APPEND script "foreach(test IN LISTS ${target}_TESTS)\n"
           "  set_tests_properties(\"\${test}\" PROPERTIES ENVIRONMENT_MODIFICATION\n"
           "                       \"${ZELMOR_TEST_ENVIRONMENT}\")\n"
           "endforeach()\n")
  endforeach()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/test_environment.cmake)
  file(WRITE ${file} "${script}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()
