#!/usr/bin/env bash
# The main job in one command: installs what is missing, builds, lays out an
# installed suite in the demo's own Wine prefix (registry values, sample
# resource and definitions files, the SDK simulator, the log compressor),
# starts the control-centre console, runs a scan and then a clean through
# Brisko.dll with brisko.exe's progress bar, says where the report, the
# packets, the timeline page and the logs are and how to read the logs, and
# stops the prefix's Wine server. Safe to run again: it only copies what
# changed.
#
#   bash scripts/demo.sh [--rotate-logs]
#
#   --rotate-logs  for this run, sets brisko.exe's log limit to 1 MiB and
#                  first runs a scan of quick records that fills the log past
#                  it, so that the log is moved aside and compressed to .gz
#                  as a full log at a customer's would be
#
# Nothing of an earlier run is deleted: each run keeps its packets, timeline
# page, SDK call trace, console output and reports in a folder of its own
# (C:\BriskoDemo\runs\<date>-<time>), and the logs grow across runs and
# rotate at their limit. The prefix (build/demo-prefix) is the demo's alone:
# the tests and the soak use others, so neither removes the demo's settings
# or logs, nor the demo theirs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

rotate_logs=false
for argument in "$@"; do
    case "$argument" in
    --rotate-logs) rotate_logs=true ;;
    -h | --help)
        sed -n '/^#   bash/,/^set -euo/p' "$0" | grep '^#' | sed 's/^# \{0,1\}//'
        exit 0
        ;;
    *)
        echo "demo: unknown option $argument (options: --rotate-logs)" >&2
        exit 2
        ;;
    esac
done

# What the demo runs and what `cmake --install build` copies (the library,
# its import libraries, the tools): the tests and benchmarks wait for
# scripts/test.sh.
bash scripts/setup.sh
if [ ! -f build/CMakeCache.txt ]; then
    cmake --preset mingw
fi
cmake --build build -j"$(nproc)" --target distribution

build="$root/build"
export WINEPREFIX="$build/demo-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64

demo="$WINEPREFIX/drive_c/BriskoDemo"
demo_win='C:\BriskoDemo'
console_pid_file="$demo/console.pid"
logs="$WINEPREFIX/drive_c/ProgramData/ArdentisKvr/Logs"
logger_key='HKLM\SOFTWARE\Ardentis\Logger\brisko'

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

# The prefix is made once; its Wine server is kept alive for the run, so that
# every process starts quickly. Wine's service processes inherit the first
# process's standard streams: a warm-up run with them on /dev/null keeps them
# off the terminal.
start_prefix() {
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        echo "== Creating the demo's Wine prefix $WINEPREFIX (once per build tree, about 15 s)"
        wineboot --init </dev/null >/dev/null 2>&1
        wineserver -w
    fi
    wineserver -p </dev/null >/dev/null 2>&1 || true
    wine cmd /c exit </dev/null >/dev/null 2>&1 || true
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

# The log limit as it was before --rotate-logs, put back at the end (empty:
# the value did not exist, and the logger's default applies).
previous_limit=
restore_limit=false
restore_log_limit() {
    if [ "$restore_limit" = true ]; then
        if [ -n "$previous_limit" ]; then
            wine reg add "$logger_key" /v max_size_mb /t REG_DWORD /d "$previous_limit" /f </dev/null >/dev/null 2>&1 || true
        else
            wine reg delete "$logger_key" /v max_size_mb /f </dev/null >/dev/null 2>&1 || true
        fi
    fi
}

finish() {
    stop_console
    restore_log_limit
    stop_wine_server
}
trap finish EXIT

newest_report_since() {
    find "$WINEPREFIX/drive_c/users" -name 'BriskoScanReport.*.tmp' -newer "$1" -printf '%T@ %p\n' 2>/dev/null |
        sort -n | tail -n 1 | cut -d' ' -f2-
}

start_prefix
# A folder per run, named by its start; never one an earlier run holds.
run_started=$(date '+%Y-%m-%d %H:%M:%S')
run_name=$(date -d "$run_started" '+%Y%m%d-%H%M%S')
mkdir -p "$demo/runs"
run="$demo/runs/$run_name"
number=1
while ! mkdir "$run" 2>/dev/null; do
    number=$((number + 1))
    run="$demo/runs/$run_name-$number"
done
run_win=$(win_path "$run")
packets="$run/packets.jsonl"
timeline="$run/timeline.html"
trace="$run/sdk-trace.jsonl"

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
# Where the library looks for the log compressor.
install_file "$build/tools/compressor/LogCompressor.exe" "$WINEPREFIX/drive_c/ProgramData/Ardentis/Shared"
mkdir -p "$demo/Suite"
set_value 'HKLM\SOFTWARE\Ardentis' InstallPath "$demo_win\\Suite"
set_value 'HKLM\SOFTWARE\Ardentis' Lang en
set_value 'HKLM\SOFTWARE\Ardentis\Brisko' InstallPath "$demo_win\\Brisko"
set_value 'HKLM\SOFTWARE\WOW6432Node\Helvane\PC Brisko' AppDir "$demo_win\\sdk"
echo "   this run's folder: $run_win"

echo "== Starting the control-centre console"
stop_console
# The console writes the run's timeline page when it stops.
setsid wine "$demo_win\\bin\\control-centre.exe" --json --out "$run_win\\packets.jsonl" \
    --html "$run_win\\timeline.html" --stop-event 'Global\BriskoDemoConsoleStop' \
    </dev/null >/dev/null 2>"$run/console.txt" &
echo $! >"$console_pid_file"
# The console reports that it serves the queues once it is ready.
for _ in $(seq 200); do
    grep -q serving "$run/console.txt" 2>/dev/null && break
    if ! kill -0 "$(cat "$console_pid_file")" 2>/dev/null; then
        echo "demo: the console did not start:" >&2
        cat "$run/console.txt" >&2
        exit 1
    fi
    sleep 0.1
done
sed 's/^/   /' "$run/console.txt"

# The simulator plays a paced scan and clean (override with ZELNOR_SIM_SCENARIO).
scenario_win=${ZELNOR_SIM_SCENARIO:-$demo_win\\sdk\\demo-scenario.json}
run_host() {
    local scenario=$1
    shift
    ZELNOR_SIM_SCENARIO="$scenario" ZELNOR_SIM_TRACE="$run_win\\sdk-trace.jsonl" \
        wine "$demo_win\\bin\\brisko.exe" "$@" --all --packets "$run_win\\packets.jsonl"
}

# brisko.exe logs two lines for a progress record that names its item (the
# record, and the item's description): 1500 quick records of a junk file
# with a long path pass a 1 MiB limit. The logger moves the full log aside
# and starts the compressor, which ends on its own a moment later.
fill_log_past_limit() {
    local current
    current=$(wine reg query "$logger_key" /v max_size_mb </dev/null 2>/dev/null | tr -d '\r' |
        awk '$1 == "max_size_mb" { print $3 }')
    [ -z "$current" ] || previous_limit=$((current))
    restore_limit=true
    wine reg add "$logger_key" /v max_size_mb /t REG_DWORD /d 1 /f </dev/null >/dev/null
    local name='C:\\\\Users\\\\Public\\\\AppData\\\\Local\\\\Temp\\\\Installer cache\\\\Setup files of an'
    name+=' application that nobody removed\\\\Language resources\\\\Help and documentation\\\\cached-copy.tmp'
    cat >"$demo/sdk/rotate-scenario.json" <<EOF
{"scan": {"progress": [{"delayMs": 0, "category": 3, "itemId": 402, "current": 1, "total": 2, "stage": 1,
                        "stageCount": 1, "repeat": 1500, "extraInfo": "{\\"name\\": \\"$name\\"}"}]}}
EOF
    local archives_before
    archives_before=$(find "$logs/brisko" -name '*.gz' 2>/dev/null | wc -l)
    echo
    echo "== brisko.exe scan of 1500 quick records (--rotate-logs: brisko.log passes a limit of 1 MiB)"
    run_host "$demo_win\\sdk\\rotate-scenario.json" scan </dev/null >/dev/null 2>&1 || true
    for _ in $(seq 600); do
        [ "$(find "$logs/brisko" -name '*.gz' 2>/dev/null | wc -l)" -gt "$archives_before" ] && break
        sleep 0.2
    done
    find "$logs/brisko" -name '*.gz' -newer "$run/console.txt" -printf '   archived and compressed: %f\n'
}
if [ "$rotate_logs" = true ]; then
    fill_log_past_limit
fi

scan_stamp="$run/.scan-started"
clean_stamp="$run/.clean-started"
touch "$scan_stamp"
echo
echo "== brisko.exe scan (Ctrl+C cancels it)"
scan_status=0
run_host "$scenario_win" scan || scan_status=$?
scan_report=$(newest_report_since "$scan_stamp")

clean_status=skipped
clean_report=
if [ "$scan_status" -eq 0 ]; then
    touch "$clean_stamp"
    echo
    echo "== brisko.exe clean"
    clean_status=0
    run_host "$scenario_win" clean || clean_status=$?
    clean_report=$(newest_report_since "$clean_stamp")
fi

stop_console
rm -f "$scan_stamp" "$clean_stamp"
# The reports stay where the library wrote them, for the control centre;
# the run keeps copies beside its packets.
[ -z "$scan_report" ] || cp -f "$scan_report" "$run/scan-report.json"
[ -z "$clean_report" ] || cp -f "$clean_report" "$run/clean-report.json"

show() {
    local label=$1 path=$2
    if [ -z "$path" ]; then
        printf '  %-16s none\n' "$label"
        return
    fi
    printf '  %-16s %s\n  %-16s %s\n' "$label" "$(win_path "$path")" "" "$path"
}

echo
echo "== Where to look (this run: $run_win)"
show "Scan report:" "$([ -n "$scan_report" ] && echo "$run/scan-report.json")"
show "Clean report:" "$([ -n "$clean_report" ] && echo "$run/clean-report.json")"
show "Packets:" "$packets"
show "Timeline:" "$([ -s "$timeline" ] && echo "$timeline")"
show "SDK calls:" "$([ -s "$trace" ] && echo "$trace")"
show "Brisko log:" "$logs/brisko/brisko.log"
show "Console log:" "$logs/control-centre/control-centre.log"
archives=$(find "$logs" -name '*.gz' 2>/dev/null | wc -l)
printf '  %-16s %s\n' "Runs kept:" "$(find "$demo/runs" -mindepth 1 -maxdepth 1 -type d | wc -l) (C:\BriskoDemo\runs); compressed log archives: $archives"
echo
echo "== This run's log records, in UTF-8 and in time order (drop --since for every run, archives included):"
logs_command="WINEPREFIX=$(printf '%q' "$WINEPREFIX") WINEDEBUG=-all wine $(printf '%q' "$demo/bin/brisko.exe")"
logs_command+=" logs --process brisko,control-centre --since '$run_started'"
echo "  $logs_command"
echo
echo "scan exit code: $scan_status, clean exit code: $clean_status (0 success, 1 failed, 5 cancelled)"
if [ "$scan_status" -ne 0 ]; then
    exit "$scan_status"
fi
exit "$clean_status"
