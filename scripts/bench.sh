#!/usr/bin/env bash
# Builds, runs every benchmark under Wine and prints one table of ratios, each
# against its goal. Every figure compares a path with its floor measured in the
# same run, so the table reads the same on a busy machine.
#
#   bash scripts/bench.sh [BUILD_DIR]     (default: build, as the README's commands)
#
# B6 lays out the same installed suite as scripts/demo.sh (C:\BriskoDemo in the
# build's Wine prefix) and runs a control-centre console of its own; it stops
# only that console. Exit code 0 when every goal holds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

build_arg=${1:-${BRISKO_BENCH_BUILD:-build}}
if [ "$build_arg" = build ]; then
    bash scripts/build.sh
else
    cmake --build "$build_arg" -j"$(nproc)" --target Brisko brisko_bench brisko_bench_e2e control-centre zelnor_api64 \
        brisko_bench_recorder zelnor_recorder
fi
bash scripts/wine-prefix.sh start "$build_arg"
build=$(cd "$build_arg" && pwd)

export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64

win() { printf 'Z:%s' "${1//\//\\}"; }

work="$WINEPREFIX/drive_c/BriskoBench"
mkdir -p "$work"
results="$work/results.tsv"
: >"$results"
# A fresh bench log each run, so that no rotation falls inside a measurement.
rm -rf "$WINEPREFIX/drive_c/ProgramData/ArdentisKvr/Logs/brisko_bench"

echo "== B1-B5: paths against their floors (about a minute)"
path_status=0
wine "$(win "$build/bench/brisko_bench.exe")" "$(win "$root/data/sample/en/resource.json")" \
    </dev/null >/dev/null 2>"$work/paths.txt" || path_status=$?
# The CRT writes its text-mode lines with CR LF.
tr -d '\r' <"$work/paths.txt" | grep -E '^(ROW|INFO)' >>"$results" || true

echo "== B6: 10,000 records through the Scan export to a control-centre console"
demo="$WINEPREFIX/drive_c/BriskoDemo"
demo_win='C:\BriskoDemo'
install_file() {
    mkdir -p "$2"
    cmp -s "$1" "$2/$(basename "$1")" || cp -f "$1" "$2/"
}
install_file "$build/tools/sdk-simulator/zelnor_api64.dll" "$demo/sdk"
install_file "$root/data/sample/en/resource.json" "$demo/Brisko/en"
install_file "$root/data/sample/en/Definitions.json" "$demo/Brisko/en"
mkdir -p "$demo/Suite"
set_value() { wine reg add "$1" /v "$2" /t REG_SZ /d "$3" /f </dev/null >/dev/null; }
set_value 'HKLM\SOFTWARE\Ardentis' InstallPath "$demo_win\\Suite"
set_value 'HKLM\SOFTWARE\Ardentis' Lang en
set_value 'HKLM\SOFTWARE\Ardentis\Brisko' InstallPath "$demo_win\\Brisko"
set_value 'HKLM\SOFTWARE\WOW6432Node\Helvane\PC Brisko' AppDir "$demo_win\\sdk"

records=10000
# Stage 0 is complete from the first record, so the overall figure ends above
# 100 and the scan skips the paced chase to 100: the scenario has no delays.
first='{"category":2,"itemId":301,"current":1,"total":1,"stage":0,"stageCount":1}'
cat >"$work/records.json" <<EOF
{"scan":{"progress":[$first,
 {"category":2,"itemId":301,"current":1,"total":$records,"stage":1,"stageCount":1,"repeat":$((records - 1))}]}}
EOF
cat >"$work/baseline.json" <<EOF
{"scan":{"progress":[$first,
 {"category":2,"itemId":301,"current":1,"total":1,"stage":1,"stageCount":1}]}}
EOF

packets="$work/packets.jsonl"
stop_event='Global\BriskoBenchConsoleStop'
console_pid=
stop_console() {
    [ -n "$console_pid" ] || return 0
    wine "$(win "$build/bench/brisko_bench_e2e.exe")" --stop "$stop_event" </dev/null >/dev/null 2>&1 || true
    for _ in $(seq 100); do
        kill -0 "$console_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$console_pid" 2>/dev/null && kill -INT "$console_pid" 2>/dev/null || true
    console_pid=
}
trap stop_console EXIT
rm -f "$packets"
setsid wine "$(win "$build/tools/control-centre/control-centre.exe")" --json --out 'C:\BriskoBench\packets.jsonl' \
    --stop-event "$stop_event" </dev/null >/dev/null 2>"$work/console.txt" &
console_pid=$!
for _ in $(seq 200); do
    grep -q serving "$work/console.txt" 2>/dev/null && break
    kill -0 "$console_pid" 2>/dev/null || break
    sleep 0.1
done
if ! grep -q serving "$work/console.txt" 2>/dev/null; then
    echo "bench: the console did not start (is another control centre running?):" >&2
    cat "$work/console.txt" >&2
    exit 1
fi

run_scan() {
    ZELNOR_SIM_SCENARIO="C:\\BriskoBench\\$1" wine "$(win "$build/bench/brisko_bench_e2e.exe")" \
        "$(win "$build/src/Brisko.dll")" "$2" </dev/null >/dev/null 2>"$work/$2.txt" || true
    tr -d '\r' <"$work/$2.txt" | grep '^E2E' | head -n 1
}
delivered() { grep -c "\"queue\":\"CntrlCtrShrMemLowQueue\",\"channel\":\"$1\"" "$packets" 2>/dev/null || true; }

baseline=$(run_scan baseline.json bench-base-$$)
measured=$(run_scan records.json bench-run-$$)
# The console may still be writing the last packets out.
last=-1
for _ in $(seq 100); do
    count=$(delivered "bench-run-$$")
    [ "$count" -ge "$records" ] || [ "$count" = "$last" ] && break
    last=$count
    sleep 0.2
done
count=$(delivered "bench-run-$$")
stop_console
trap - EXIT

dll_stripped_size() {
    local copy="$work/Brisko.stripped.dll"
    if x86_64-w64-mingw32-strip -o "$copy" "$build/src/Brisko.dll" 2>/dev/null; then
        stat -c %s "$copy"
    else
        echo unknown
    fi
}

awk -F'\t' -v base="$baseline" -v run="$measured" -v n="$records" -v got="$count" \
    -v dll="$(stat -c %s "$build/src/Brisko.dll")" -v stripped="$(dll_stripped_size)" '
BEGIN {
    split(base, b, "\t"); split(run, r, "\t")
    if (r[2] == "" || b[2] == "") { print "ROW\tB6\tend to end: the scans did not run\t-\t-\t-\tall delivered\tMISSED"; exit }
    per = (r[2] - b[2]) * 1e6 / (n - 2)
    share = got / n * 100
    printf "ROW\tB6\tend to end: bridge time per record (Scan export, %d records)\t%.2f\t-\t%.1f%% delivered\tall delivered\t%s\n", \
        n, per, share, (got >= n && r[4] == 1) ? "met" : "MISSED"
    printf "INFO\tB6\t%d records in %.3f s (a 2-record scan: %.3f s), %.0f records per second through the bridge\n", \
        n, r[2], b[2], 1e6 / per
    printf "INFO\tMEM\tBrisko.dll %d bytes (%s without debug information); host peak working set during B6 %.1f MiB\n", dll, stripped, r[3] / 1048576
}' >>"$results"

echo "== B10: what the SDK recorder adds to each progress record"
wine "$(win "$build/bench/brisko_bench_recorder.exe")" "$(win "$build/tools/sdk-simulator/zelnor_api64.dll")" \
    "$(win "$build/tools/sdk-recorder/zelnor_api64.dll")" </dev/null >/dev/null 2>"$work/recorder.txt" || true
# The recorder's added time is held against the bridge's own per-record work (B4).
tr -d '\r' <"$work/recorder.txt" | awk -F'\t' -v b4="$(awk -F'\t' '$1 == "ROW" && $2 == "B4" { print $4; exit }' "$results")" '
$1 == "REC" {
    added = $2 - $3; if (added < 0) added = 0
    if (b4 > 0) {
        ratio = added / b4
        printf "ROW\tB7\trecorder: time it adds per progress record vs ScanCallback per record (B4)\t%.2f\t%.2f\t%.3fx\t<= 0.1x\t%s\n", \
            added, b4, ratio, ratio <= 0.1 ? "met" : "MISSED"
    } else {
        printf "ROW\tB7\trecorder: time it adds per progress record (B4 missing)\t%.2f\t-\t-\t<= 0.1x\tMISSED\n", added
    }
    printf "INFO\tB7\tbetween two records: %.2f us through the recorder, %.2f us from the simulator alone; writing the recording after the call adds %.2f us per record (%d records)\n", \
        $2, $3, $4, $5
    found = 1
}
END { if (!found) print "ROW\tB7\trecorder: the benchmark did not run\t-\t-\t-\t<= 0.1x\tMISSED" }' >>"$results"

echo
printf '%-3s  %-95s %10s %10s %16s %14s  %s\n' ID Measure "path us" "floor us" Ratio Goal Status
grep '^ROW' "$results" | while IFS=$'\t' read -r _ id what path floor ratio goal status; do
    printf '%-3s  %-95s %10s %10s %16s %14s  %s\n' "$id" "$what" "$path" "$floor" "$ratio" "$goal" "$status"
done
echo
grep '^INFO' "$results" | while IFS=$'\t' read -r _ id text; do
    printf '%-4s %s\n' "$id" "$text"
done

if grep -q $'\tMISSED$' "$results" || [ "$path_status" -ne 0 ]; then
    echo
    echo "bench: some goals were missed"
    exit 1
fi
