#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test under Wine. Without
# arguments it then runs the hostile-input suites again in the checked build
# (library assertions, trapping UBSan), where undefined behaviour on bad input
# stops the test instead of passing unseen, and ends with the fuzz targets
# (native, AddressSanitizer and UBSan): every checked-in input replayed, then
# each target fuzzed for a short bounded time, and with the second compiler
# (scripts/lint.sh: clang build and clang-tidy; the main suite itself already
# runs against the clang-built Brisko.dll that ships, so the core suites are
# not run a second time); their builds and clang-tidy run beside the main
# suite at the lowest priority. Arguments go to the first ctest run only (for example `-R logging`)
# and skip the checked, fuzz and clang passes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/build.sh
full=0
if [ "$#" -eq 0 ]; then
    full=1
fi
# The Wine suites spend most of their time waiting on other processes, so the
# later passes' builds (checked, fuzz, clang) and clang-tidy run beside them at
# the lowest priority, where they take only the CPU the suites leave idle.
background_log="$root/build/later-passes-build.log"
if [ "$full" -eq 1 ]; then
    nice -n 19 bash -c '
        set -e
        if [ ! -f build-checked/CMakeCache.txt ]; then
            cmake --preset mingw-checked
        fi
        cmake --build build-checked -j"$(nproc)" --target ipc_tests json_tests packet_tests client_tests reliability_tests
        bash scripts/fuzz.sh --build
        bash scripts/lint.sh --no-tests
    ' >"$background_log" 2>&1 &
    background=$!
fi
# The reliability tests leave one line of figures per area here.
summary="$root/build/reliability-summary.txt"
: > "$summary"
status=0
ctest --preset mingw "$@" || status=$?
cat "$summary"
if [ "$full" -eq 1 ]; then
    echo "Later passes: builds and clang-tidy (log: $background_log)"
    if wait "$background"; then
        grep -E '^clang-tidy' "$background_log" || true
    else
        tail -n 60 "$background_log"
        echo "Later passes: a build or clang-tidy failed"
        status=1
    fi
    echo "Checked build: the hostile-input suites again"
    cmake --build build-checked -j"$(nproc)" --target ipc_tests json_tests packet_tests client_tests reliability_tests
    ctest --preset mingw-checked -R '^(ipc_tests|json_tests|packet_tests|client_tests|reliability_tests)$' || status=$?
    echo "Fuzz targets: checked-in inputs, then ${BRISKO_FUZZ_SECONDS:-20} s each"
    bash scripts/fuzz.sh --replay || status=$?
    bash scripts/fuzz.sh all "${BRISKO_FUZZ_SECONDS:-20}" || status=$?
fi
exit "$status"
