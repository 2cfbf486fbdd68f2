# Cross build for 64-bit Windows with Debian's mingw-w64 toolchain. The POSIX thread
# model of the compiler is needed for std::thread, std::mutex and
# std::condition_variable; the executables are linked statically, so they run
# without the toolchain's DLLs beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZELMOR_MINGW_TARGET x86_64-w64-mingw32)

find_program(ZELMOR_MINGW_CXX NAMES ${ZELMOR_MINGW_TARGET}-g++-posix REQUIRED)
find_program(ZELMOR_MINGW_CC NAMES ${ZELMOR_MINGW_TARGET}-gcc-posix REQUIRED)
find_program(ZELMOR_MINGW_WINDRES NAMES ${ZELMOR_MINGW_TARGET}-windres)
set(CMAKE_CXX_COMPILER ${ZELMOR_MINGW_CXX})
set(CMAKE_C_COMPILER ${ZELMOR_MINGW_CC})
if(ZELMOR_MINGW_WINDRES)
  set(CMAKE_RC_COMPILER ${ZELMOR_MINGW_WINDRES})
endif()

# The target's headers and libraries live beside the compiler's bin folder.
get_filename_component(_zelmor_mingw_bin ${ZELMOR_MINGW_CXX} DIRECTORY)
get_filename_component(_zelmor_mingw_root ${_zelmor_mingw_bin}/../${ZELMOR_MINGW_TARGET} ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH ${_zelmor_mingw_root})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Windows 7 is the oldest system the calls of the HID backend (CancelIoEx) exist on.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0601")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0601")

# Test programs run under Wine where one is installed: CTest, and test discovery,
# which is left to the test run so that building needs no Wine.
find_program(ZELMOR_WINE NAMES wine64 wine)
if(ZELMOR_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZELMOR_WINE})
endif()
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
