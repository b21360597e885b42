#!/usr/bin/env bash
# The configure step accepts the toolchains whose C++ runtime Brisko.dll can
# release at unload (GCC 12 win32 model, and clang-14 over that runtime) and
# refuses another one (the build machine's own g++: Linux target, posix
# thread model) with a message that says why.
# Usage: check-runtime-check.sh <source folder>
set -euo pipefail
src=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

configure() { # <name> <cmake arguments...>
    local name=$1
    shift
    cmake -S "$src/tests/toolchain" -B "$work/$name" -DBRISKO_SOURCE="$src" "$@" >"$work/$name.log" 2>&1
}

if configure gcc-win32 -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64-x86_64.cmake"; then
    echo "accepted: GCC 12, win32 thread model"
else
    echo "FAILED: the GCC 12 win32-thread toolchain was refused:"
    cat "$work/gcc-win32.log"
    status=1
fi

if command -v clang-14 >/dev/null && command -v ld.lld-14 >/dev/null; then
    if configure clang -DCMAKE_TOOLCHAIN_FILE="$src/cmake/clang-mingw-w64-x86_64.cmake"; then
        echo "accepted: clang-14 over GCC 12's win32-thread runtime"
    else
        echo "FAILED: the clang preset's toolchain was refused:"
        cat "$work/clang.log"
        status=1
    fi
else
    echo "skipped: clang-14 or ld.lld-14 is not installed"
fi

if command -v g++ >/dev/null; then
    if configure native -DCMAKE_CXX_COMPILER="$(command -v g++)"; then
        echo "FAILED: the build machine's own g++ was accepted"
        status=1
    # CMake wraps the message's lines: compare the text with its blanks joined.
    elif ! tr -s ' \n' ' ' <"$work/native.log" |
        grep -q "Brisko.dll needs the C++ runtime of GCC 12 for x86-64 Windows with the win32 thread model" ||
        ! grep -q "brisko-runtime: the target is not x86-64 Windows" "$work/native.log"; then
        echo "FAILED: the refusal does not say why:"
        cat "$work/native.log"
        status=1
    else
        echo "refused with its reason: the build machine's own g++"
    fi
fi
exit $status
