# Cross-compiles a host of Brisko.dll for 64-bit Windows with Debian's
# mingw-w64 (packages gcc-mingw-w64-x86-64 or g++-mingw-w64-x86-64), and
# finds the Brisko package of the folder this file was installed in:
#
#   cmake -S my_host -B my_host/build -DCMAKE_TOOLCHAIN_FILE=<folder>/toolchain/mingw-w64-x86_64.cmake
#
# Libraries and headers come from the mingw-w64 root alone, so that no Linux
# library can slip into a Windows link; packages also from this folder and
# from CMAKE_PREFIX_PATH.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

get_filename_component(_brisko_tree "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
list(APPEND CMAKE_PREFIX_PATH "${_brisko_tree}")
unset(_brisko_tree)
