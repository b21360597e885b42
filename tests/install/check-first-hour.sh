#!/usr/bin/env bash
# README.md's "Use it from your host" as a new user runs it: a fresh copy of
# the repository (the files a clone of the working tree holds, no build
# folder), then the README's blocks in one shell, in its order: the demo and
# the install, the host project built with the toolchain file of the install,
# and the host run under Wine in a prefix of its own against the installed
# SDK simulator. HOME is a scratch folder, so the blocks run exactly as
# shown; the compiler cache stays the machine's own. Then the demo a second
# time, with --rotate-logs: the first run's folder and log records stay, a
# compressed archive appears, and the `brisko.exe logs` line the demo prints
# runs as printed.
#
#   check-first-hour.sh SOURCE_DIR BUILD_DIR
set -euo pipefail

source_dir=$(cd "${1:?usage: check-first-hour.sh SOURCE_DIR BUILD_DIR}" && pwd)
build_dir=$(cd "${2:?usage: check-first-hour.sh SOURCE_DIR BUILD_DIR}" && pwd)
blocks=tests/consumer

scratch=$(mktemp -d "$build_dir/first-hour.XXXXXX")
home="$scratch/home"
clone="$scratch/clone"
mkdir -p "$home" "$clone"

# Processes started in a Wine prefix carry it in their environment.
processes_of_prefix()
{
    grep -lsxF "WINEPREFIX=$1" --null-data /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3 | tr '\n' ' ' || true
}

# A Wine server that is told to end kills its processes and exits; the
# kills land a moment later. Waits for each process to end, and reports those
# that outlive a minute: a process that keeps running is the fault.
processes_left()
{
    local pid
    for pid in $(processes_of_prefix "$1"); do
        timeout 60 tail --pid="$pid" -f /dev/null 2>/dev/null || true
    done
    processes_of_prefix "$1"
}

cleanup()
{
    local prefix
    for prefix in "$clone/build/demo-prefix" "$home/brisko-wine"; do
        if [ -d "$prefix" ]; then
            WINEPREFIX=$prefix wineserver -k </dev/null >/dev/null 2>&1 || true
        fi
    done
    rm -rf "$scratch"
}
trap cleanup EXIT

# The files a clone would hold: git's list when there is one, else the tree
# without its build folders.
if git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1; then
    (cd "$source_dir" && git ls-files -z --cached --others --exclude-standard |
        tar --null --files-from=- --ignore-failed-read -cf - 2>/dev/null) | tar -xf - -C "$clone"
else
    (cd "$source_dir" && tar --exclude='./build*' --exclude=./.git -cf - .) | tar -xf - -C "$clone"
fi

cache_dir=${CCACHE_DIR:-}
if [ -z "$cache_dir" ] && command -v ccache >/dev/null; then
    cache_dir=$(ccache -k cache_dir)
fi

# One shell for the four blocks, as the README tells; each block's output in
# a log of its own, shown when the check fails.
started=$SECONDS
status=0
env -i HOME="$home" PATH="$PATH" LANG=C.UTF-8 TERM=dumb ${cache_dir:+CCACHE_DIR="$cache_dir"} \
    bash -c '
    set -euo pipefail
    clone=$1 logs=$2 blocks=$3
    step() { echo "$1 $SECONDS" >>"$logs/steps"; }
    cd "$clone"
    . "$blocks/install.sh" >"$logs/install.log" 2>&1
    step installed
    cd "$HOME"
    mkdir my_host
    cp "$clone/$blocks/CMakeLists.txt" "$clone/$blocks/host.c" my_host/
    . "$clone/$blocks/build.sh" >"$logs/build.log" 2>&1
    step built
    . "$clone/$blocks/run-under-wine.sh" >"$logs/run.log" 2>&1
    step ran
    ' first-hour "$clone" "$scratch" "$blocks" || status=$?

show_logs()
{
    local log
    for log in install build run; do
        if [ -f "$scratch/$log.log" ]; then
            echo "---- $log.log (last 60 lines)"
            tail -n 60 "$scratch/$log.log"
        fi
    done
}
if [ "$status" -ne 0 ]; then
    show_logs
    echo "FAILED: the README's sequence stopped (exit $status) after: $(cut -d' ' -f1 "$scratch/steps" 2>/dev/null | tr '\n' ' ')"
    exit 1
fi

failures=0
fail()
{
    echo "FAILED: $*"
    failures=$((failures + 1))
}
# The demo ends its prefix's Wine server and service processes.
left=$(processes_left "$clone/build/demo-prefix")
[ -z "$left" ] || fail "processes of the demo's Wine prefix still run after the demo: $left"

output=$(tr -d '\r' <"$scratch/run.log")
grep -Eq '^scan .+ of .+: [0-9]+ performance, [0-9]+ stability, [0-9]+ speed issues$' <<<"$output" ||
    fail "my_host.exe printed no statistics"
# The README says so: the library prints a line per progress record to the
# host's standard output.
grep -Eq '^[^ ].* - [0-9]{1,3}%$' <<<"$output" || fail "no progress line of the library on the host's standard output"
# Wine prints this for a crash of any process of the prefix, the host's or
# one of Wine's own; the host's exit code alone would not show it.
if grep -a 'Unhandled' <<<"$output"; then
    fail "a process crashed during the README's run under Wine (above)"
fi
left=$(processes_left "$home/brisko-wine")
[ -z "$left" ] || fail "processes of the recipe's Wine prefix still run after its last line: $left"

# The demo again, asking for a rotated log. What the first run left stays:
# its folder, and its log records (the logs command reads the archives too).
demo_logs="$clone/build/demo-prefix/drive_c/ProgramData/ArdentisKvr/Logs"
runs="$clone/build/demo-prefix/drive_c/BriskoDemo/runs"
first_run=$(find "$runs" -mindepth 1 -maxdepth 1 -type d | sort | head -n 1)
# Each brisko.exe process logs this once as it starts: two in the first run
# (scan and clean), three in the second (the log-filling scan first).
first_starts=$(iconv -f UTF-16 -t UTF-8 "$demo_logs/brisko/brisko.log" | grep -c 'BriskoServer::Init - Invoked\.' || true)
[ "$first_starts" -eq 2 ] || fail "the first demo run logged $first_starts starts of brisko.exe, expected 2"
second_started=$SECONDS
env -i HOME="$home" PATH="$PATH" LANG=C.UTF-8 TERM=dumb ${cache_dir:+CCACHE_DIR="$cache_dir"} \
    bash "$clone/scripts/demo.sh" --rotate-logs >"$scratch/demo-again.log" 2>&1 || fail "the second demo run failed"
second_took=$((SECONDS - second_started))
[ -s "$first_run/packets.jsonl" ] && [ -s "$first_run/timeline.html" ] ||
    fail "the first run's packets or timeline are gone after the second run"
[ "$(find "$runs" -mindepth 1 -maxdepth 1 -type d | wc -l)" -eq 2 ] || fail "two runs did not leave two run folders"
archives=$(find "$demo_logs/brisko" -name '*.gz' | wc -l)
[ "$archives" -ge 1 ] || fail "--rotate-logs left no compressed archive of brisko.log"
left=$(processes_left "$clone/build/demo-prefix")
[ -z "$left" ] || fail "processes of the demo's Wine prefix still run after the second demo: $left"

# The logs line exactly as the demo printed it, in a shell of its own.
logs_line=$(tr -d '\r' <"$scratch/demo-again.log" | grep -A1 "^== This run's log records" | sed -n '2s/^  //p')
if [[ $logs_line != WINEPREFIX=*" logs "* ]]; then
    fail "the demo printed no brisko.exe logs line: '$logs_line'"
else
    status=0
    env -i HOME="$home" PATH="$PATH" LANG=C.UTF-8 bash -c "$logs_line" >"$scratch/logs-run.txt" 2>&1 || status=$?
    [ "$status" -eq 0 ] || fail "the printed logs line exited $status: $logs_line"
    grep -q 'Scan' "$scratch/logs-run.txt" || fail "the printed logs line shows no record of the run's scan"
    # Every run's records, archives included: the first run's first one is there.
    everything="${logs_line% --since *}"
    env -i HOME="$home" PATH="$PATH" LANG=C.UTF-8 bash -c "$everything" >"$scratch/logs-all.txt" 2>&1 || true
    starts=$(grep -c 'BriskoServer::Init - Invoked\.' "$scratch/logs-all.txt" || true)
    [ "$starts" -eq 5 ] ||
        fail "every run's logs show $starts starts of brisko.exe, expected 5: the first run's records are not all kept"
    WINEPREFIX="$clone/build/demo-prefix" wineserver -k </dev/null >/dev/null 2>&1 || true
fi

if [ "$failures" -ne 0 ]; then
    show_logs
    for log in demo-again.log logs-run.txt; do
        if [ -f "$scratch/$log" ]; then
            echo "---- $log (last 40 lines)"
            tail -n 40 "$scratch/$log"
        fi
    done
    exit 1
fi
read -r -a times < <(awk '{ printf "%s ", $2 } END { print "" }' "$scratch/steps")
echo "first hour: fresh copy, demo and install ${times[0]} s, host built $((times[1] - times[0])) s," \
    "run under Wine $((times[2] - times[1])) s, the demo again with --rotate-logs ${second_took} s ($archives archives);" \
    "whole check $((SECONDS - started)) s"
