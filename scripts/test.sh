#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test under Wine. Without
# arguments it then runs the hostile-input suites again in the checked build
# (library assertions, trapping UBSan), where undefined behaviour on bad input
# stops the test instead of passing unseen, and ends with the fuzz targets
# (native, AddressSanitizer and UBSan): every checked-in input replayed, then
# each target fuzzed for a short bounded time, and with the second compiler
# (scripts/lint.sh: clang build, clang-tidy, core suites on the clang-built
# DLL). Arguments go to the first ctest run only (for example `-R logging`)
# and skip the checked, fuzz and clang passes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/build.sh
# The reliability tests leave one line of figures per area here.
summary="$root/build/reliability-summary.txt"
: > "$summary"
status=0
ctest --preset mingw "$@" || status=$?
cat "$summary"
if [ "$#" -eq 0 ]; then
    echo "Checked build: the hostile-input suites again"
    if [ ! -f build-checked/CMakeCache.txt ]; then
        cmake --preset mingw-checked
    fi
    cmake --build build-checked -j"$(nproc)"
    ctest --preset mingw-checked -R '^(ipc_tests|json_tests|packet_tests|client_tests|reliability_tests)$' || status=$?
    echo "Fuzz targets: checked-in inputs, then ${BRISKO_FUZZ_SECONDS:-20} s each"
    bash scripts/fuzz.sh --replay || status=$?
    bash scripts/fuzz.sh all "${BRISKO_FUZZ_SECONDS:-20}" || status=$?
    echo "Second compiler and static analysis: clang build, clang-tidy, core suites on the clang-built DLL"
    bash scripts/lint.sh || status=$?
fi
exit "$status"
