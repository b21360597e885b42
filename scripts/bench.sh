#!/usr/bin/env bash
# Builds, runs every benchmark under Wine and prints one table of ratios, each
# against its goal. Every figure compares a path with its floor measured in the
# same run, so the table reads the same on a busy machine.
#
#   bash scripts/bench.sh [BUILD_DIR]     (default: build, as the README's commands)
#
# The record counts are settings: B7_RECORDS (default "1000 10000 100000",
# smallest first), B7_REPEATS (runs of the smallest, 5), B8_PROCESSES
# ("1 2 4"), B8_RECORDS (records per process, 10000), B9_RUNS (7).
#
# B6 to B9 lay out the same installed suite as scripts/demo.sh (C:\BriskoDemo in
# the build's Wine prefix) and share a control-centre console of their own; the
# script stops only that console. Exit code 0 when every goal holds.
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
logs_root="$WINEPREFIX/drive_c/ProgramData/ArdentisKvr/Logs"

win() { printf 'Z:%s' "${1//\//\\}"; }

work="$WINEPREFIX/drive_c/BriskoBench"
mkdir -p "$work"
results="$work/results.tsv"
: >"$results"
# A fresh bench log each run, so that no rotation falls inside a measurement.
rm -rf "$WINEPREFIX/drive_c/ProgramData/ArdentisKvr/Logs/brisko_bench" \
    "$WINEPREFIX/drive_c/ProgramData/ArdentisKvr/Logs/brisko_bench_e2e"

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
# Waits until CHANNEL has COUNT packets or stops growing; prints how many arrived.
wait_delivered() {
    local last=-1 count
    for _ in $(seq 150); do
        count=$(delivered "$1")
        [ "$count" -ge "$2" ] || [ "$count" = "$last" ] && break
        last=$count
        sleep 0.2
    done
    delivered "$1"
}

baseline=$(run_scan baseline.json bench-base-$$)
measured=$(run_scan records.json bench-run-$$)
# The console may still be writing the last packets out.
count=$(wait_delivered "bench-run-$$" "$records")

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

# A scan of N records, shaped as B6's: no delays and no chase.
write_records() {
    cat >"$work/$2" <<EOF
{"scan":{"progress":[$first,
 {"category":2,"itemId":301,"current":1,"total":$1,"stage":1,"stageCount":1,"repeat":$(($1 - 1))}]}}
EOF
}
closings() { grep "\"queue\":\"CntrlCtrShrMemHighQueue\",\"channel\":\"$1\"" "$packets" 2>/dev/null | grep -c '"ScanReport"' || true; }

b7_sizes=${B7_RECORDS:-1000 10000 100000}
b7_small=${b7_sizes%% *}
b7_repeats=${B7_REPEATS:-5}
echo "== B7: long scans ($b7_sizes records; the $b7_small-record scan $b7_repeats times, between the others)"
# A scan of a thousand records lasts a fraction of a second, so one run of it
# catches whatever the machine did in that moment: the smallest scan runs
# before, between and after the others, and its median is the reference.
b7_order=$b7_small
small_runs=1
for n in ${b7_sizes#"$b7_small"}; do
    b7_order+=" $n"
    if [ "$small_runs" -lt "$b7_repeats" ]; then
        b7_order+=" $b7_small"
        small_runs=$((small_runs + 1))
    fi
done
while [ "$small_runs" -lt "$b7_repeats" ]; do
    b7_order+=" $b7_small"
    small_runs=$((small_runs + 1))
done
b7_lines=
run=0
for n in $b7_order; do
    run=$((run + 1))
    [ -f "$work/b7-$n.json" ] || write_records "$n" "b7-$n.json"
    line=$(run_scan "b7-$n.json" "bench-b7-$run-$n-$$")
    got=$(wait_delivered "bench-b7-$run-$n-$$" "$n")
    b7_lines+="$n"$'\t'"$got"$'\t'"$line"$'\n'
done
rotations=$(find "$logs_root/brisko_bench_e2e" -name '*\[*' 2>/dev/null | wc -l)
# Inside the largest scan: its time per record over the first and the last
# tenth of its records, from the host's own log stamps (one line per record,
# "Performance-<definition>", for the scenario's category). The same process
# through the same minute: if the last tenth is no slower than the first,
# nothing in the bridge grows with the records already sent.
largest=$(printf '%s' "$b7_lines" | awk -F'\t' '$1 > n && $4 != "" { n = $1; line = $0 } END { print line }')
inside=
if [ -n "$largest" ]; then
    # The host's process id and the window of its Scan call, in log-stamp milliseconds.
    IFS=$'\t' read -r largest_n _ _ _ _ _ largest_pid largest_from largest_to _ <<<"$largest"
    inside=$(find "$logs_root/brisko_bench_e2e" -type f \( -name '*.log' -o -name '*.log.gz' \) -print0 |
        xargs -0 -r -n1 sh -c 'case "$0" in *.gz) gzip -dc "$0" ;; *) cat "$0" ;; esac' 2>/dev/null |
        iconv -f UTF-16LE -t UTF-8 2>/dev/null | tr -d '\r' |
        awk -v pid="$largest_pid" -v from="$largest_from" -v to="$largest_to" '
        BEGIN { tag = sprintf("[P:%5d]", pid) }
        index($0, tag) && index($0, "] - Performance-") {
            split($2, t, ":"); ms = ((t[1] * 60 + t[2]) * 60 + t[3]) * 1000 + t[4]
            if (ms >= from && ms <= to) print ms
        }' | sort -n | awk -v n="$largest_n" '
        { stamp[++k] = $1 }
        END {
            if (k < n || n < 20) exit
            tenth = int(n / 10)
            printf "%.2f\t%.2f", (stamp[tenth] - stamp[1]) * 1000 / (tenth - 1), (stamp[n] - stamp[n - tenth + 1]) * 1000 / (tenth - 1)
        }')
fi
printf '%s' "$b7_lines" | awk -F'\t' -v base="$baseline" -v small="$b7_small" -v rot="$rotations" -v inside="$inside" '
function median(a, m,   i, j, t) {
    for (i = 2; i <= m; ++i) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; --j) a[j + 1] = a[j]; a[j + 1] = t }
    return m % 2 ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
}
BEGIN { split(base, b, "\t"); all = 1 }
NF >= 6 {
    n = $1
    if (!(n in runs)) order[++k] = n
    i = ++runs[n]
    if ($4 == "") { all = 0; next }
    per[n, i] = ($4 - b[2]) * 1e6 / (n - 2); ws[n, i] = $5 / 1048576
    all = all && $2 >= n && $6 == 1
}
END {
    largest = 0
    for (j = 1; j <= k; ++j) {
        n = order[j]; m = 0; text = ""
        for (i = 1; i <= runs[n]; ++i) if ((n SUBSEP i) in per) { ++m; p[m] = per[n, i]; w[m] = ws[n, i]; text = text sprintf("%s%.0f", (m > 1 ? " " : ""), per[n, i]) }
        if (m == 0) continue
        mp[n] = median(p, m); mw[n] = median(w, m)
        if (n > largest) largest = n
        printf "INFO\tB7\t%d records: %.2f us per record%s, host peak working set %.1f MiB\n", n, mp[n], \
            (m > 1 ? sprintf(" (median of %d runs: %s)", m, text) : ""), mw[n]
    }
    if (!(small in mp) || largest == small) { print "ROW\tB7\tlong scan: fewer than two sizes ran\t-\t-\t-\t<= 1.1x\tMISSED"; exit }
    r = mp[largest] / mp[small]
    printf "ROW\tB7\tlong scan: bridge time per record at %d records vs at %d (all delivered: %s)\t%.2f\t%.2f\t%.3fx\t<= 1.1x\t%s\n", \
        largest, small, all ? "yes" : "no", mp[largest], mp[small], r, (r <= 1.1 && all) ? "met" : "MISSED"
    d = mw[largest] - mw[small]
    printf "ROW\tB7\tlong scan: host peak working set at %d records above that at %d, MiB\t%.1f\t%.1f\t%+.1f MiB\t<= +2 MiB\t%s\n", \
        largest, small, mw[largest], mw[small], d, d <= 2 ? "met" : "MISSED"
    if (split(inside, t, "\t") == 2)
        printf "INFO\tB7\tinside the %d-record scan: %.2f us per record over its first tenth, %.2f over its last (%.3fx); the hosts\047 log rotated %d times so far\n", \
            largest, t[1], t[2], t[2] / t[1], rot
    else
        printf "INFO\tB7\tthe %d-record scan left no log stamps to split it by; the hosts\047 log rotated %d times so far\n", largest, rot
}' >>"$results"

b8_records=${B8_RECORDS:-10000}
echo "== B8: processes scanning at once (${B8_PROCESSES:-1 2 4} processes, $b8_records records each)"
write_records "$b8_records" b8.json
b8_lines=
for p in ${B8_PROCESSES:-1 2 4}; do
    gate="Global\\BriskoBenchGate-$$-$p"
    pids=()
    for i in $(seq "$p"); do
        rm -f "$work/b8-$p-$i.txt"
        ZELNOR_SIM_SCENARIO='C:\BriskoBench\b8.json' wine "$(win "$build/bench/brisko_bench_e2e.exe")" \
            "$(win "$build/src/Brisko.dll")" "bench-b8-$$-$p-$i" "$gate" </dev/null >/dev/null 2>"$work/b8-$p-$i.txt" &
        pids+=($!)
    done
    for _ in $(seq 600); do
        ready=0
        for i in $(seq "$p"); do grep -q READY "$work/b8-$p-$i.txt" 2>/dev/null && ready=$((ready + 1)); done
        [ "$ready" -ge "$p" ] && break
        sleep 0.1
    done
    wine "$(win "$build/bench/brisko_bench_e2e.exe")" --stop "$gate" </dev/null >/dev/null 2>&1 || true
    wait "${pids[@]}" || true
    for i in $(seq "$p"); do
        got=$(wait_delivered "bench-b8-$$-$p-$i" "$b8_records")
        closed=$(closings "bench-b8-$$-$p-$i")
        line=$(tr -d '\r' <"$work/b8-$p-$i.txt" | grep '^E2E' | head -n 1)
        b8_lines+="$p"$'\t'"$got"$'\t'"$closed"$'\t'"$line"$'\n'
    done
done
printf '%s' "$b8_lines" | awk -F'\t' -v n="$b8_records" '
NF >= 12 && $5 != "" {
    p = $1; if (!(p in procs)) order[++k] = p
    procs[p]++; got[p] += $2; closed[p] += $3
    if (!(p in first) || $11 < first[p]) first[p] = $11
    if (!(p in last) || $12 > last[p]) last[p] = $12
}
END {
    if (k < 2) { print "ROW\tB8\tscans at once: fewer than two rounds ran\t-\t-\t-\t>= 0.9x\tMISSED"; exit }
    all = 1
    for (i = 1; i <= k; ++i) {
        p = order[i]; rate[p] = procs[p] * n / (last[p] - first[p])
        all = all && closed[p] == p
        printf "INFO\tB8\t%d at once: %.0f records per second together, %d refused writes (records the console never received), %d of %d closing packets received\n", \
            p, rate[p], procs[p] * n - got[p], closed[p], p
    }
    lo = order[1]; hi = order[k]; r = rate[hi] / rate[lo]
    printf "ROW\tB8\tscans at once: records per second, %d processes vs %d (closing packets all received: %s)\t%.0f\t%.0f\t%.3fx\t>= 0.9x\t%s\n", \
        hi, lo, all ? "yes" : "no", rate[hi], rate[lo], r, (r >= 0.9 && all) ? "met" : "MISSED"
}' >>"$results"
# More scanning processes than cores share the cores, so the aggregate is
# bounded by the cores free at the time as much as by the queue's mutex.
printf 'INFO	B8	%s processors on this machine, load average %s at the end of B8
' "$(nproc)"     "$(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo unknown)" >>"$results"

echo "== B9: a Scan call's own tail (${B9_RUNS:-7} short scans with a chase)"
# One record half way through the only stage: the bar ends below 100 and the
# scan chases it, so the chase gets its own figure.
cat >"$work/b9.json" <<EOF
{"scan":{"progress":[{"category":2,"itemId":301,"current":1,"total":2,"stage":0,"stageCount":1}]}}
EOF
b9_lines=
for i in $(seq "${B9_RUNS:-7}"); do
    line=$(run_scan b9.json "bench-b9-$i-$$")
    [ -n "$line" ] || continue
    pid=$(printf '%s' "$line" | cut -f5)
    # The DLL's own lines of this process, with their millisecond stamps.
    stamps=$(find "$logs_root" -name '*.log' -newer "$work/b9.json" -print0 2>/dev/null | xargs -0 -r cat |
        iconv -f UTF-16LE -t UTF-8 2>/dev/null | tr -d '\r' |
        awk -v pid="$pid" '
        index($0, sprintf("[P:%5d]", pid)) {
            split($2, t, ":"); ms = ((t[1] * 60 + t[2]) * 60 + t[3]) * 1000 + t[4]
            if (index($0, "BriskoClient::Scan - Scanning")) init = ms
            if (index($0, "BriskoClient::Scan - Completed,retCode")) sdk = ms
            if (index($0, "Will chase from")) chase = ms
            if (index($0, "BriskoClient::Scan - Scan completed.")) done = ms
        }
        END { printf "%s\t%s\t%s\t%s", init, sdk, chase, done }')
    b9_lines+="$line"$'\t'"$stamps"$'\n'
done
printf '%s' "$b9_lines" | awk -F'\t' '
function median(a, m,   i, j, t) {
    for (i = 2; i <= m; ++i) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; --j) a[j + 1] = a[j]; a[j + 1] = t }
    return m % 2 ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
}
$10 != "" && $11 != "" && $12 != "" && $13 != "" {
    ++k
    chase[k] = $13 - $12
    tail[k] = ($7 - $11) - chase[k]
    init[k] = $10 - $6
}
END {
    if (k == 0) { print "ROW\tB9\ttail: no scan left its log lines\t-\t-\t-\t<= 50 ms\tMISSED"; exit }
    mt = median(tail, k); mc = median(chase, k); mi = median(init, k)
    printf "ROW\tB9\ttail: SDK operation returned to Scan export returned, chase excluded, median of %d, ms\t%.0f\t-\t-\t<= 50 ms\t%s\n", \
        k, mt, mt <= 50 ? "met" : "MISSED"
    printf "INFO\tB9\tmedians of %d scans: the chase %.0f ms; the Scan call to its initial packet %.0f ms (log stamps, 1 ms apart at best)\n", k, mc, mi
}' >>"$results"

stop_console
trap - EXIT

echo "== B10: what the SDK recorder adds to each progress record"
wine "$(win "$build/bench/brisko_bench_recorder.exe")" "$(win "$build/tools/sdk-simulator/zelnor_api64.dll")" \
    "$(win "$build/tools/sdk-recorder/zelnor_api64.dll")" </dev/null >/dev/null 2>"$work/recorder.txt" || true
# The recorder's added time is held against the bridge's own per-record work (B4).
tr -d '\r' <"$work/recorder.txt" | awk -F'\t' -v b4="$(awk -F'\t' '$1 == "ROW" && $2 == "B4" { print $4; exit }' "$results")" '
$1 == "REC" {
    added = $2 - $3; if (added < 0) added = 0
    if (b4 > 0) {
        ratio = added / b4
        printf "ROW\tB10\trecorder: time it adds per progress record vs ScanCallback per record (B4)\t%.2f\t%.2f\t%.3fx\t<= 0.1x\t%s\n", \
            added, b4, ratio, ratio <= 0.1 ? "met" : "MISSED"
    } else {
        printf "ROW\tB10\trecorder: time it adds per progress record (B4 missing)\t%.2f\t-\t-\t<= 0.1x\tMISSED\n", added
    }
    printf "INFO\tB10\tbetween two records: %.2f us through the recorder, %.2f us from the simulator alone; writing the recording after the call adds %.2f us per record (%d records)\n", \
        $2, $3, $4, $5
    found = 1
}
END { if (!found) print "ROW\tB10\trecorder: the benchmark did not run\t-\t-\t-\t<= 0.1x\tMISSED" }' >>"$results"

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
