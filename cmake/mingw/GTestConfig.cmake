# GoogleTest for the cross build: compiled for the target from the source of
# Debian's googletest package, as part of this build.
set(ZELMOR_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH "GoogleTest source tree to build")
if(NOT TARGET GTest::gtest)
  if(NOT EXISTS ${ZELMOR_GTEST_SOURCE_DIR}/CMakeLists.txt)
    set(GTest_FOUND FALSE)
    set(GTest_NOT_FOUND_MESSAGE "no GoogleTest source in ${ZELMOR_GTEST_SOURCE_DIR}")
    return()
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${ZELMOR_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()
set(GTest_FOUND TRUE)
