# Cross build for 64-bit Windows with the win32-thread flavour of mingw-w64.
# The posix flavour carries static winpthreads, which leaks a thread record,
# handles and a TLS slot every time a DLL built with it is loaded and freed;
# the win32 flavour needs no threading library at all, so Brisko.dll can be
# unloaded for real. Its libstdc++ has no std::thread or std::mutex: the code
# uses Win32 threads and locks directly.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TOOLCHAIN_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TOOLCHAIN_PREFIX}-gcc-win32)
set(CMAKE_CXX_COMPILER ${TOOLCHAIN_PREFIX}-g++-win32)
set(CMAKE_RC_COMPILER ${TOOLCHAIN_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TOOLCHAIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Rebuilds of unchanged sources (a second build tree, the checked build) come
# from the compiler cache when one is installed.
find_program(BRISKO_CCACHE ccache)
if(BRISKO_CCACHE)
    set(CMAKE_C_COMPILER_LAUNCHER ${BRISKO_CCACHE})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${BRISKO_CCACHE})
endif()

# CTest starts every test executable through Wine.
find_program(WINE_EXECUTABLE NAMES wine wine64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${WINE_EXECUTABLE})
