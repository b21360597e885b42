# What both cross toolchains (GCC and clang, for x86-64 Windows) share:
# libraries and packages come from the mingw-w64 root alone, the compiler
# cache is used when installed, and CTest starts every test through Wine.
# Included by the toolchain files after they set TOOLCHAIN_PREFIX.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_FIND_ROOT_PATH /usr/${TOOLCHAIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Rebuilds of unchanged sources (a second build tree, the checked build) come
# from the compiler cache when one is installed. Paths below the source tree
# are hashed relative to it, so another clone of the same sources (CI's, a
# nested one in a test) hits what this one compiled.
find_program(BRISKO_CCACHE ccache)
if(BRISKO_CCACHE)
    # The working folder stays out of the key too (it is in it by default when
    # compiling with debug information), or no other tree could ever hit.
    set(brisko_ccache_launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1
                               ${BRISKO_CCACHE})
    set(CMAKE_C_COMPILER_LAUNCHER ${brisko_ccache_launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${brisko_ccache_launcher})
endif()

find_program(WINE_EXECUTABLE NAMES wine wine64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${WINE_EXECUTABLE})
