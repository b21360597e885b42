#!/usr/bin/env bash
# The main job in one command: installs what is missing, builds, lays out an
# installed suite in the build's Wine prefix (registry values, sample resource
# and definitions files, the SDK simulator, the log compressor), starts the
# control-centre console, runs a scan and then a clean through Brisko.dll with
# brisko.exe's progress bar, says where the report, the packets, the timeline
# page and the logs are, and stops the prefix's Wine server. Safe to run
# again: it only copies what changed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# What the demo runs and what `cmake --install build` copies (the library,
# its import libraries, the tools): the tests and benchmarks wait for
# scripts/test.sh.
bash scripts/setup.sh
if [ ! -f build/CMakeCache.txt ]; then
    cmake --preset mingw
fi
cmake --build build -j"$(nproc)" --target distribution
bash scripts/wine-prefix.sh start build

build="$root/build"
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64

demo="$WINEPREFIX/drive_c/BriskoDemo"
demo_win='C:\BriskoDemo'
packets="$demo/out/packets.jsonl"
packets_win="$demo_win\\out\\packets.jsonl"
timeline="$demo/out/timeline.html"
timeline_win="$demo_win\\out\\timeline.html"
trace_win="$demo_win\\out\\sdk-trace.jsonl"
console_pid_file="$demo/out/console.pid"
logs="$WINEPREFIX/drive_c/ProgramData/ArdentisKvr/Logs"

# Copies a file only when it differs, so a second run touches nothing.
install_file() {
    local source=$1 target_dir=$2
    if [ ! -f "$source" ]; then
        echo "demo: $source is missing; did the build fail?" >&2
        exit 1
    fi
    mkdir -p "$target_dir"
    local target="$target_dir/$(basename "$source")"
    if ! cmp -s "$source" "$target"; then
        cp -f "$source" "$target"
    fi
}

win_path() {
    local relative=${1#"$WINEPREFIX/drive_c/"}
    printf 'C:\\%s' "${relative//\//\\}"
}

set_value() {
    wine reg add "$1" /v "$2" /t REG_SZ /d "$3" /f </dev/null >/dev/null
}

# A console left behind by an interrupted run still serves the queues; Wine
# turns SIGINT into Ctrl+C, which stops it cleanly.
stop_console() {
    [ -f "$console_pid_file" ] || return 0
    local pid
    pid=$(cat "$console_pid_file")
    rm -f "$console_pid_file"
    if kill -0 "$pid" 2>/dev/null && grep -qa control-centre "/proc/$pid/cmdline" 2>/dev/null; then
        kill -INT "$pid" 2>/dev/null || true
        for _ in $(seq 100); do
            kill -0 "$pid" 2>/dev/null || return 0
            sleep 0.1
        done
        kill "$pid" 2>/dev/null || true
    fi
}

# The prefix's Wine server was made persistent for a quick start of every
# process; ending it also ends Wine's service processes of this prefix.
stop_wine_server() {
    wineserver -k </dev/null >/dev/null 2>&1 || true
    wineserver -w </dev/null >/dev/null 2>&1 || true
}

finish() {
    stop_console
    stop_wine_server
}
trap finish EXIT

newest_report_since() {
    find "$WINEPREFIX/drive_c/users" -name 'BriskoScanReport.*.tmp' -newer "$1" -printf '%T@ %p\n' 2>/dev/null |
        sort -n | tail -n 1 | cut -d' ' -f2-
}

echo "== Preparing the installed suite in $demo"
# The library as it ships (cmake/ShippedDll.cmake), when this build makes one.
shipped_dll="$build/symbols/shipped/Brisko.dll"
[ -f "$shipped_dll" ] || shipped_dll="$build/src/Brisko.dll"
install_file "$shipped_dll" "$demo/bin"
install_file "$build/tools/host/brisko.exe" "$demo/bin"
install_file "$build/tools/control-centre/control-centre.exe" "$demo/bin"
install_file "$build/tools/sdk-simulator/zelnor_api64.dll" "$demo/sdk"
install_file "$root/data/sample/demo-scenario.json" "$demo/sdk"
install_file "$root/data/sample/en/resource.json" "$demo/Brisko/en"
install_file "$root/data/sample/en/Definitions.json" "$demo/Brisko/en"
mkdir -p "$demo/Suite" "$demo/out"
set_value 'HKLM\SOFTWARE\Ardentis' InstallPath "$demo_win\\Suite"
set_value 'HKLM\SOFTWARE\Ardentis' Lang en
set_value 'HKLM\SOFTWARE\Ardentis\Brisko' InstallPath "$demo_win\\Brisko"
set_value 'HKLM\SOFTWARE\WOW6432Node\Helvane\PC Brisko' AppDir "$demo_win\\sdk"

echo "== Starting the control-centre console"
stop_console
rm -f "$packets" "$timeline" "$demo/out/sdk-trace.jsonl"
# The console writes the run's timeline page when it stops.
setsid wine "$demo_win\\bin\\control-centre.exe" --json --out "$packets_win" --html "$timeline_win" \
    --stop-event 'Global\BriskoDemoConsoleStop' </dev/null >/dev/null 2>"$demo/out/console.txt" &
echo $! >"$console_pid_file"
# The console reports that it serves the queues once it is ready.
for _ in $(seq 200); do
    grep -q serving "$demo/out/console.txt" 2>/dev/null && break
    if ! kill -0 "$(cat "$console_pid_file")" 2>/dev/null; then
        echo "demo: the console did not start:" >&2
        cat "$demo/out/console.txt" >&2
        exit 1
    fi
    sleep 0.1
done
sed 's/^/   /' "$demo/out/console.txt"

# The simulator plays a paced scan and clean (override with ZELNOR_SIM_SCENARIO).
scenario_win=${ZELNOR_SIM_SCENARIO:-$demo_win\\sdk\\demo-scenario.json}
run_host() {
    ZELNOR_SIM_SCENARIO="$scenario_win" ZELNOR_SIM_TRACE="$trace_win" wine "$demo_win\\bin\\brisko.exe" "$@" --all --packets "$packets_win"
}

scan_stamp="$demo/out/.scan-started"
clean_stamp="$demo/out/.clean-started"
touch "$scan_stamp"
echo
echo "== brisko.exe scan (Ctrl+C cancels it)"
scan_status=0
run_host scan || scan_status=$?
scan_report=$(newest_report_since "$scan_stamp")

clean_status=skipped
clean_report=
if [ "$scan_status" -eq 0 ]; then
    touch "$clean_stamp"
    echo
    echo "== brisko.exe clean"
    clean_status=0
    run_host clean || clean_status=$?
    clean_report=$(newest_report_since "$clean_stamp")
fi

stop_console

show() {
    local label=$1 path=$2
    if [ -z "$path" ]; then
        printf '  %-16s none\n' "$label"
        return
    fi
    printf '  %-16s %s\n  %-16s %s\n' "$label" "$(win_path "$path")" "" "$path"
}

echo
echo "== Where to look"
show "Scan report:" "$scan_report"
show "Clean report:" "$clean_report"
show "Packets:" "$packets"
show "Timeline:" "$([ -s "$timeline" ] && echo "$timeline")"
show "SDK calls:" "$demo/out/sdk-trace.jsonl"
show "Brisko log:" "$logs/brisko/brisko.log"
show "Console log:" "$logs/control-centre/control-centre.log"
echo "  (the logs are UTF-16: iconv -f UTF-16 -t UTF-8 FILE | less)"
echo
echo "scan exit code: $scan_status, clean exit code: $clean_status (0 success, 1 failed, 5 cancelled)"
if [ "$scan_status" -ne 0 ]; then
    exit "$scan_status"
fi
exit "$clean_status"
