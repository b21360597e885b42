#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test under Wine, in passes
# that each say when they start and how long they took. Without arguments:
#
#   build     scripts/build.sh: the Debian packages, configure, build
#   suite     every CTest entry, side by side in Wine lanes (tests/CMakeLists.txt);
#             every minute the long entries' rows done of rows show here
#   beside the suite, their builds at the lowest priority while it runs:
#   checked   the checked build (library assertions, trapping UBSan), then the
#             hostile-input suites in it, where undefined behaviour on bad
#             input stops the test instead of passing unseen
#   fuzz      the fuzz targets (native, AddressSanitizer and UBSan) built,
#             then every checked-in input replayed
#   clang     scripts/lint.sh --no-tests: the clang build and clang-tidy (the
#             suite already runs against the clang-built Brisko.dll that
#             ships, so the core suites do not run a second time)
#   after the suite:
#   fuzzing   each fuzz target fuzzed for a bounded time (BRISKO_FUZZ_SECONDS,
#             default 20 s), alone, so that the machine's load from the suite
#             does not cut its executions
#
# Arguments go to the suite's ctest run (for example `-R logging`) and skip
# every pass but build and suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
started=$SECONDS
results=()

clock() {
    local s=$1
    printf '%d min %02d s' $((s / 60)) $((s % 60))
}
pass_begin() {
    echo "=== pass: $1 (at $(clock $((SECONDS - started))))"
}
# pass_end NAME SECONDS STATUS
pass_end() {
    local verdict=passed
    [ "$3" -eq 0 ] || verdict=FAILED
    echo "=== pass: $1 $verdict in $(clock "$2")"
    results+=("$(printf '%-9s %-7s %s' "$1" "$verdict" "$(clock "$2")")")
}

status=0
pass_begin build
t=$SECONDS
bash scripts/build.sh
pass_end build $((SECONDS - t)) 0

full=0
if [ "$#" -eq 0 ]; then
    full=1
fi

# A pass run beside the suite: its output goes to build/pass-NAME.log, and
# build/pass-NAME.result holds its status and seconds when it ends.
beside_pids=()
beside() {
    local name=$1
    shift
    (
        t=$SECONDS
        rc=0
        "$@" >"$root/build/pass-$name.log" 2>&1 || rc=$?
        echo "$rc $((SECONDS - t))" >"$root/build/pass-$name.result"
    ) &
    beside_pids+=($!)
}
# Once the suite is done, what still runs beside it has the machine to itself
# and no longer needs to yield (lowering a niceness needs root, as CI runs).
raise_priority() {
    local pid
    for pid in "$@"; do
        renice -n 0 -p "$pid" >/dev/null 2>&1 || true
        # shellcheck disable=SC2046
        raise_priority $(ps -o pid= --ppid "$pid" 2>/dev/null)
    done
}
# At the lowest priority while the suite runs, at the normal one after it.
low() {
    if [ -f build/.suite-done ]; then
        "$@"
    else
        nice -n 19 "$@"
    fi
}
checked_pass() {
    if [ ! -f build-checked/CMakeCache.txt ]; then
        low cmake --preset mingw-checked || return 1
    fi
    low cmake --build build-checked -j"$(nproc)" --target ipc_tests json_tests packet_tests client_tests \
        reliability_tests || return 1
    # The suites themselves at normal priority: they wait on Wine, and a
    # starved one would only run into its time limit.
    ctest --preset mingw-checked -R '^(ipc_tests|json_tests|packet_tests|client_tests|reliability_tests)$'
}
fuzz_pass() {
    low bash scripts/fuzz.sh --build && low bash scripts/fuzz.sh --replay
}
clang_pass() {
    low bash scripts/lint.sh --no-tests
}
besides=()
if [ "$full" -eq 1 ]; then
    rm -f build/pass-*.result build/.suite-done
    echo "Beside the suite: checked, fuzz and clang passes (logs: build/pass-*.log)"
    beside checked checked_pass
    besides+=(checked)
    # fuzz, then clang: their builds one after the other leave the suite more
    # of the machine than three builds at once.
    beside fuzz-clang bash -c "$(declare -f low fuzz_pass clang_pass); fuzz_pass && clang_pass"
    besides+=(fuzz-clang)
fi

# Rows done of rows from the long entries (support/Progress.h), shown once a
# minute for every entry that moved since.
progress_dir="$root/build/test-progress"
mkdir -p "$progress_dir"
rm -f "$progress_dir"/*.txt
(
    stamp="$progress_dir/.shown"
    touch "$stamp"
    while sleep 60; do
        for file in "$progress_dir"/*.txt; do
            if [ -f "$file" ] && [ "$file" -nt "$stamp" ]; then
                echo "[progress $(clock $((SECONDS - started)))] $(head -n 1 "$file")"
            fi
        done
        touch "$stamp"
    done
) &
monitor=$!

# The reliability tests leave one line of figures per area here.
summary="$root/build/reliability-summary.txt"
: >"$summary"
pass_begin suite
t=$SECONDS
rc=0
ctest --preset mingw "$@" || rc=$?
kill "$monitor" 2>/dev/null || true
wait "$monitor" 2>/dev/null || true
pass_end suite $((SECONDS - t)) "$rc"
[ "$rc" -eq 0 ] || status=1
cat "$summary"

if [ "$full" -eq 1 ]; then
    echo "Waiting for the passes beside the suite"
    touch build/.suite-done
    raise_priority "${beside_pids[@]}"
    wait
    for name in "${besides[@]}"; do
        read -r rc seconds <"build/pass-$name.result" || { rc=1; seconds=0; }
        if [ "$name" = checked ]; then
            grep -E 'tests passed|tests failed|Test +#|Total Test time' "build/pass-$name.log" || true
        else
            grep -E '^(clang-tidy|replay|fuzz)' "build/pass-$name.log" || true
        fi
        if [ "$rc" -ne 0 ]; then
            tail -n 60 "build/pass-$name.log"
            status=1
        fi
        pass_end "$name" "$seconds" "$rc"
    done
    pass_begin fuzzing
    t=$SECONDS
    rc=0
    echo "Fuzz targets: ${BRISKO_FUZZ_SECONDS:-20} s each"
    bash scripts/fuzz.sh all "${BRISKO_FUZZ_SECONDS:-20}" || rc=$?
    pass_end fuzzing $((SECONDS - t)) "$rc"
    [ "$rc" -eq 0 ] || status=1
fi
echo "=== passes (wall clock; checked, fuzz and clang ran beside the suite)"
printf '    %s\n' "${results[@]}"
echo "=== total $(clock $((SECONDS - started))), load average now: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$status"
