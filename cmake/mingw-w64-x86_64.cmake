# Cross build for 64-bit Windows with the win32-thread flavour of mingw-w64.
# The posix flavour carries static winpthreads, which leaks a thread record,
# handles and a TLS slot every time a DLL built with it is loaded and freed;
# the win32 flavour needs no threading library at all, so Brisko.dll can be
# unloaded for real. Its libstdc++ has no std::thread or std::mutex: the code
# uses Win32 threads and locks directly.
set(TOOLCHAIN_PREFIX x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

set(CMAKE_C_COMPILER ${TOOLCHAIN_PREFIX}-gcc-win32)
set(CMAKE_CXX_COMPILER ${TOOLCHAIN_PREFIX}-g++-win32)
set(CMAKE_RC_COMPILER ${TOOLCHAIN_PREFIX}-windres)
