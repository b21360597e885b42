# A second compiler for the same target: clang-14 producing x86-64 Windows code
# against the mingw-w64 headers and the win32-thread libstdc++ of the GCC
# toolchain, linked by lld. Binaries come out with the same
# runtime as the GCC build, so the tests can run them under Wine unchanged;
# what clang adds is its own view of the code (warnings, undefined behaviour,
# and a compile_commands.json that clang-tidy can read).
set(TOOLCHAIN_PREFIX x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
set(BRISKO_MINGW_ROOT /usr/${TOOLCHAIN_PREFIX})
set(BRISKO_MINGW_GCC_DIR /usr/lib/gcc/${TOOLCHAIN_PREFIX}/12-win32)

find_program(BRISKO_CLANG NAMES clang-14 clang REQUIRED)
find_program(BRISKO_CLANGXX NAMES clang++-14 clang++ REQUIRED)
set(CMAKE_C_COMPILER ${BRISKO_CLANG})
set(CMAKE_CXX_COMPILER ${BRISKO_CLANGXX})
set(CMAKE_C_COMPILER_TARGET ${TOOLCHAIN_PREFIX})
set(CMAKE_CXX_COMPILER_TARGET ${TOOLCHAIN_PREFIX})
set(CMAKE_RC_COMPILER ${TOOLCHAIN_PREFIX}-windres)

# Clang does not recognise Debian's "12-win32" GCC folder as a GCC install, so
# it would fall back to /usr as the base and put the Linux /usr/include on the
# path. The mingw root as sysroot keeps only the Windows headers and libraries;
# the C++ library and the GCC runtime come from the win32-thread GCC, named
# outright so that the posix flavour (and its winpthreads) never slips in.
set(brisko_clang_target_flags
    "--sysroot=${BRISKO_MINGW_ROOT}"
    "-stdlib++-isystem ${BRISKO_MINGW_GCC_DIR}/include/c++"
    "-stdlib++-isystem ${BRISKO_MINGW_GCC_DIR}/include/c++/${TOOLCHAIN_PREFIX}"
    "-stdlib++-isystem ${BRISKO_MINGW_GCC_DIR}/include/c++/backward")
list(JOIN brisko_clang_target_flags " " brisko_clang_target_flags)
set(CMAKE_C_FLAGS_INIT "--sysroot=${BRISKO_MINGW_ROOT}")
set(CMAKE_CXX_FLAGS_INIT "${brisko_clang_target_flags}")
# lld rather than GNU ld: GNU ld warns about every libstdc++ type-info name
# that clang and GCC lay out with a different padding, burying real warnings.
# Debian's lld-14 installs only the versioned ld.lld-14 (the unversioned name
# comes with another package), so the linker is named by its path; -fuse-ld=lld
# still tells clang's mingw driver to speak lld's GNU flavour.
find_program(BRISKO_LD_LLD NAMES ld.lld-14 REQUIRED)
foreach(kind EXE SHARED MODULE)
    set(CMAKE_${kind}_LINKER_FLAGS_INIT "-fuse-ld=lld --ld-path=${BRISKO_LD_LLD} -L${BRISKO_MINGW_GCC_DIR}")
endforeach()
