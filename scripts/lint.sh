#!/usr/bin/env bash
# The second opinion on the code: builds everything with clang-14 (warnings as
# errors in src/ and tools/, as in the GCC build), runs clang-tidy-14 with the
# checked-in .clang-tidy over every translation unit of src/ and tools/, and
# runs the core suites against the clang-built Brisko.dll under Wine.
# Arguments go to that ctest run (for example `-R packet`); `--no-tests` stops
# after clang-tidy, `--tests-only` builds (a no-op when done already) and runs
# the suites without clang-tidy.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh

run_tests=1
run_tidy=1
if [ "${1:-}" = "--no-tests" ]; then
    run_tests=0
    shift
elif [ "${1:-}" = "--tests-only" ]; then
    run_tidy=0
    shift
fi

if [ ! -f build-clang/CMakeCache.txt ]; then
    cmake --preset mingw-clang
fi
# The product, its stand-ins and the suites run below; the other test programs
# build under clang too (`cmake --build build-clang`), but CI time goes to the
# checks that run.
cmake --build build-clang -j"$(nproc)" --target Brisko LogCompressor control-centre brisko_host zelnor_recorder \
    zelnor_api64 zelnor_api64_partial packet_tests ipc_tests server_tests client_tests

if [ "$run_tidy" -eq 1 ]; then
    echo "clang-tidy over src/ and tools/"
    # Only the project's own sources: GoogleTest, the tests and the benchmarks are
    # in the same compile_commands.json but are not held to these checks.
    run-clang-tidy-14 -p build-clang -j"$(nproc)" -quiet "^$root/(src|tools)/.*\.cpp$" > build-clang/clang-tidy.log 2>&1 || {
        sed 's/\x1b\[[0-9;]*m//g' build-clang/clang-tidy.log | grep -E "(warning|error):" | sort -u || true
        echo "clang-tidy: findings above (full output in build-clang/clang-tidy.log)"
        exit 1
    }
    echo "clang-tidy: no findings"
fi

if [ "$run_tests" -eq 1 ]; then
    # The packet, queue, server and client (scan included) suites: the wire contracts
    # and both exported halves of the DLL, built by the second compiler.
    ctest --preset mingw-clang -R '^(packet_tests|ipc_tests|server_tests|client_tests)$' "$@"
fi
