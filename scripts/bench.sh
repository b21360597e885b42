#!/usr/bin/env bash
# Builds, runs every benchmark under Wine and prints one table of ratios, each
# against its goal. Every figure compares a path with its floor measured in the
# same run, so the table reads the same on a busy machine.
#
#   bash scripts/bench.sh [BUILD_DIR]     (default: build, as the README's commands)
#
# B6 to B9 load the Brisko.dll that ships (the clang/lld build,
# build/symbols/shipped, which the suite tests too) and the GCC build
# (build/src) in turn, run for run, so that both meet the same moments of the
# machine: the table's verdicts are the shipped DLL's, its GCC column the
# GCC build's figure for the same row. A ratio compares runs made next to
# each other (B7: each largest scan between two of the smallest), and the
# spread of the runs stands beside it, so that a row misses only when the
# code is slower, not when the machine was busier for one of the runs.
#
# The record counts are settings: B6_RUNS (3), B7_RECORDS (default "1000
# 10000 100000", smallest first), B7_PAIRS (smallest and largest scans run
# next to each other, 3), B8_PROCESSES ("1 2 4"), B8_RECORDS (records per
# process, 10000), B9_RUNS (7).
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

# The shipped DLL first; without clang the GCC build is the one that ships.
gcc_dll="$build/src/Brisko.dll"
shipped_dll="$build/symbols/shipped/Brisko.dll"
[ -f "$shipped_dll" ] || shipped_dll=$gcc_dll
kinds="shipped gcc"
dll_of() { if [ "$1" = gcc ]; then echo "$gcc_dll"; else echo "$shipped_dll"; fi; }

work="$WINEPREFIX/drive_c/BriskoBench"
mkdir -p "$work"
results="$work/results.tsv"
: >"$results"
# B6 to B9: the shipped DLL's rows and the GCC build's, joined at the end.
: >"$work/rows-shipped.tsv"
: >"$work/rows-gcc.tsv"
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

# run_scan SCENARIO CHANNEL [shipped|gcc]
run_scan() {
    ZELNOR_SIM_SCENARIO="C:\\BriskoBench\\$1" wine "$(win "$build/bench/brisko_bench_e2e.exe")" \
        "$(win "$(dll_of "${3:-shipped}")")" "$2" </dev/null >/dev/null 2>"$work/$2.txt" || true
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

# Each round: the 2-record scan and the full one, for each DLL in turn.
b6_lines=
for round in $(seq "${B6_RUNS:-3}"); do
    for kind in $kinds; do
        base=$(run_scan baseline.json "bench-base-$kind-$round-$$" "$kind")
        line=$(run_scan records.json "bench-run-$kind-$round-$$" "$kind")
        # The console may still be writing the last packets out.
        got=$(wait_delivered "bench-run-$kind-$round-$$" "$records")
        b6_lines+="$kind"$'\t'"$got"$'\t'"$base"$'\t'"$line"$'\n'
    done
done
# B7 takes each DLL's first 2-record scan as its baseline.
baseline_of() {
    printf '%s' "$b6_lines" | awk -F'\t' -v kind="$1" '$1 == kind && $3 == "E2E" {
        print $3 "\t" $4 "\t" $5 "\t" $6 "\t" $7 "\t" $8 "\t" $9 "\t" $10 "\t" $11; exit }'
}

dll_stripped_size() {
    local copy="$work/Brisko.stripped.dll"
    if x86_64-w64-mingw32-strip -o "$copy" "$1" 2>/dev/null; then
        stat -c %s "$copy"
    else
        echo unknown
    fi
}

for kind in $kinds; do
    printf '%s' "$b6_lines" | awk -F'\t' -v kind="$kind" -v n="$records" \
        -v dll="$(stat -c %s "$(dll_of "$kind")")" -v stripped="$(dll_stripped_size "$(dll_of "$kind")")" '
    $1 == kind {
        ++runs
        # $3.. the 2-record scan (E2E seconds ws scanned ...), then the full scan from $12.
        if ($3 != "E2E" || $12 != "E2E") next
        per = ($13 - $4) * 1e6 / (n - 2)
        share = $2 / n * 100
        if (!k || per < lo) { lo = per; ws = $14 / 1048576; base = $4; full = $13 }
        if (!k || per > hi) hi = per
        if (!k || share < least) least = share
        ++k; text = text sprintf("%s%.2f", (k > 1 ? " " : ""), per)
        if ($2 < n || $15 != 1) bad = 1
    }
    END {
        if (!k) { print "ROW\tB6\tend to end: the scans did not run\t-\t-\t-\tall delivered\tMISSED"; exit }
        printf "ROW\tB6\tend to end: bridge time per record (Scan export, %d records), least of %d rounds\t%.2f\t-\t%.1f%% delivered (spread %.0f%%)\tall delivered\t%s\n", \
            n, k, lo, least, (hi - lo) * 100 / lo, (!bad && k == runs) ? "met" : "MISSED"
        printf "INFO\tB6\t%s: %d records in %.3f s (a 2-record scan: %.3f s), %.0f records per second through the bridge; per record in each round: %s us\n", \
            kind, n, full, base, 1e6 / lo, text
        printf "INFO\tMEM\t%s: Brisko.dll %d bytes (%s without debug information); host peak working set during B6 %.1f MiB\n", kind, dll, stripped, ws
    }' >>"$work/rows-$kind.tsv"
done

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
b7_large=$(printf '%s\n' $b7_sizes | sort -n | tail -n 1)
b7_pairs=${B7_PAIRS:-3}
echo "== B7: long scans ($b7_sizes records; $b7_pairs $b7_large-record scans, each between two $b7_small-record ones)"
# A scan of a thousand records lasts a fraction of a second and catches
# whatever the machine did in that moment, the largest one a minute or more.
# So each largest scan sits between two of the smallest, and a pair's ratio
# holds the largest against the mean of the two around it: the machine's
# load of those minutes is in both. The row holds the median pair, with the
# range of all pairs beside it. The sizes between run once, for
# their figure. Each DLL in turn, scan for scan.
b7_order=$b7_small
for pair in $(seq "$b7_pairs"); do
    b7_order+=" $b7_large $b7_small"
    if [ "$pair" -eq 1 ]; then
        for n in $b7_sizes; do
            [ "$n" = "$b7_small" ] || [ "$n" = "$b7_large" ] || b7_order+=" $n"
        done
    fi
done
b7_lines=
run=0
for n in $b7_order; do
    run=$((run + 1))
    [ -f "$work/b7-$n.json" ] || write_records "$n" "b7-$n.json"
    for kind in $kinds; do
        line=$(run_scan "b7-$n.json" "bench-b7-$kind-$run-$n-$$" "$kind")
        got=$(wait_delivered "bench-b7-$kind-$run-$n-$$" "$n")
        b7_lines+="$kind"$'\t'"$n"$'\t'"$run"$'\t'"$got"$'\t'"$line"$'\n'
    done
done
rotations=$(find "$logs_root/brisko_bench_e2e" -name '*\[*' 2>/dev/null | wc -l)
# Inside the first largest scan of the shipped DLL: its time per record over
# the first and the last tenth of its records, from the host's own log
# stamps (one line per record, "Performance-<definition>", for the
# scenario's category). The same process through the same minute: if the
# last tenth is no slower than the first, nothing in the bridge grows with
# the records already sent.
largest=$(printf '%s' "$b7_lines" | awk -F'\t' -v n="$b7_large" '$1 == "shipped" && $2 == n && $5 == "E2E" { print; exit }')
inside=
if [ -n "$largest" ]; then
    # The host's process id and the window of its Scan call, in log-stamp milliseconds.
    IFS=$'\t' read -r _ largest_n _ _ _ _ _ _ largest_pid largest_from largest_to _ <<<"$largest"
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
for kind in $kinds; do
    printf '%s' "$b7_lines" | awk -F'\t' -v kind="$kind" -v base="$(baseline_of "$kind")" -v small="$b7_small" \
        -v large="$b7_large" -v rot="$rotations" -v inside="$inside" '
    function median(a, m,   i, j, t) {
        for (i = 2; i <= m; ++i) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; --j) a[j + 1] = a[j]; a[j + 1] = t }
        return m % 2 ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
    }
    BEGIN { split(base, b, "\t"); all = 1 }
    $1 == kind {
        n = $2
        if (!(n in runs)) order[++k] = n
        i = ++runs[n]
        if ($5 != "E2E" || b[2] == "") { all = 0; next }
        per[n, i] = ($6 - b[2]) * 1e6 / (n - 2); ws[n, i] = $7 / 1048576
        all = all && $4 >= n && $8 == 1
    }
    END {
        for (j = 1; j <= k; ++j) {
            n = order[j]; m = 0; text = ""
            for (i = 1; i <= runs[n]; ++i) if ((n SUBSEP i) in per) { ++m; w[m] = ws[n, i]; text = text sprintf("%s%.0f", (m > 1 ? " " : ""), per[n, i]) }
            if (m == 0) continue
            mw[n] = median(w, m)
            printf "INFO\tB7\t%s: %d records: %s us per record (in run order), host peak working set %.1f MiB\n", kind, n, text, mw[n]
        }
        pairs = 0
        for (i = 1; i <= runs[large]; ++i) {
            if (!((large SUBSEP i) in per) || !((small SUBSEP i) in per) || !((small SUBSEP (i + 1)) in per)) continue
            ++pairs
            ratio[pairs] = per[large, i] / ((per[small, i] + per[small, i + 1]) / 2)
            pl[pairs] = per[large, i]; ps[pairs] = (per[small, i] + per[small, i + 1]) / 2
            if (pairs == 1 || ratio[pairs] < least) least = ratio[pairs]
            if (pairs == 1 || ratio[pairs] > most) most = ratio[pairs]
        }
        if (!pairs) { print "ROW\tB7\tlong scan: no largest scan between two smallest ran\t-\t-\t-\t<= 1.1x\tMISSED"; exit }
        for (i = 1; i <= pairs; ++i) sorted[i] = ratio[i]
        r = median(sorted, pairs)
        near = -1
        for (i = 1; i <= pairs; ++i) if (near < 0 || (ratio[i] - r) ^ 2 < near) { near = (ratio[i] - r) ^ 2; bl = pl[i]; bs = ps[i] }
        printf "ROW\tB7\tlong scan: bridge time per record at %d records vs at %d around it, median of %d pairs (all delivered: %s)\t%.2f\t%.2f\t%.3fx (pairs %.3f-%.3f)\t<= 1.1x\t%s\n", \
            large, small, pairs, all ? "yes" : "no", bl, bs, r, least, most, (r <= 1.1 && all) ? "met" : "MISSED"
        d = mw[large] - mw[small]
        printf "ROW\tB7\tlong scan: host peak working set at %d records above that at %d, MiB (medians)\t%.1f\t%.1f\t%+.1f MiB\t<= +2 MiB\t%s\n", \
            large, small, mw[large], mw[small], d, d <= 2 ? "met" : "MISSED"
        if (kind != "shipped") exit
        if (split(inside, t, "\t") == 2)
            printf "INFO\tB7\tinside the first %d-record scan: %.2f us per record over its first tenth, %.2f over its last (%.3fx); the hosts\047 log rotated %d times so far\n", \
                large, t[1], t[2], t[2] / t[1], rot
        else
            printf "INFO\tB7\tthe %d-record scan left no log stamps to split it by; the hosts\047 log rotated %d times so far\n", large, rot
    }' >>"$work/rows-$kind.tsv"
done

b8_records=${B8_RECORDS:-10000}
echo "== B8: processes scanning at once (${B8_PROCESSES:-1 2 4} processes, $b8_records records each)"
write_records "$b8_records" b8.json
b8_lines=
for p in ${B8_PROCESSES:-1 2 4}; do
  for kind in $kinds; do
    gate="Global\\BriskoBenchGate-$$-$kind-$p"
    pids=()
    for i in $(seq "$p"); do
        rm -f "$work/b8-$p-$i.txt"
        ZELNOR_SIM_SCENARIO='C:\BriskoBench\b8.json' wine "$(win "$build/bench/brisko_bench_e2e.exe")" \
            "$(win "$(dll_of "$kind")")" "bench-b8-$$-$kind-$p-$i" "$gate" </dev/null >/dev/null 2>"$work/b8-$p-$i.txt" &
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
        got=$(wait_delivered "bench-b8-$$-$kind-$p-$i" "$b8_records")
        closed=$(closings "bench-b8-$$-$kind-$p-$i")
        line=$(tr -d '\r' <"$work/b8-$p-$i.txt" | grep '^E2E' | head -n 1)
        b8_lines+="$kind"$'\t'"$p"$'\t'"$got"$'\t'"$closed"$'\t'"$line"$'\n'
    done
  done
done
for kind in $kinds; do
printf '%s' "$b8_lines" | awk -F'\t' -v kind="$kind" '$1 == kind' | cut -f2- | awk -F'\t' -v n="$b8_records" '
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
}' >>"$work/rows-$kind.tsv"
done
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
  for kind in $kinds; do
    line=$(run_scan b9.json "bench-b9-$kind-$i-$$" "$kind")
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
    b9_lines+="$kind"$'\t'"$line"$'\t'"$stamps"$'\n'
  done
done
for kind in $kinds; do
printf '%s' "$b9_lines" | awk -F'\t' -v kind="$kind" '$1 == kind' | cut -f2- | awk -F'\t' '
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
}' >>"$work/rows-$kind.tsv"
done

stop_console
trap - EXIT

# The shipped DLL's rows, each with the GCC build's figure for the same row
# (its ratio, or its path figure where the row has no ratio) in a last column.
awk -F'\t' -v OFS='\t' '
FNR == NR { if ($1 == "ROW") { key = $2 SUBSEP (++seen[$2]); gcc[key] = ($6 ~ /x( |$)|MiB/ ? $6 : $4) } else if ($1 == "INFO") {
        info[++ni] = $1 OFS $2 OFS ($3 ~ /^gcc: / ? $3 : "GCC build: " $3) } ; next }
$1 == "ROW" { key = $2 SUBSEP (++mine[$2]); print $0, (key in gcc ? gcc[key] : "-"); next }
{ print }
END { for (i = 1; i <= ni; ++i) print info[i] }' "$work/rows-gcc.tsv" "$work/rows-shipped.tsv" >>"$results"
if [ "$shipped_dll" = "$gcc_dll" ]; then
    printf 'INFO\tDLL\tno clang build: the GCC build ships, and both columns measure it\n' >>"$results"
else
    printf 'INFO\tDLL\tB6-B9 load the shipped %s; GCC column: %s, measured run for run beside it\n' \
        "${shipped_dll#"$build/"}" "${gcc_dll#"$build/"}" >>"$results"
fi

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
printf '%-3s  %-95s %10s %10s %26s %14s  %-7s %s\n' ID Measure "path us" "floor us" Ratio Goal Status GCC
grep '^ROW' "$results" | while IFS=$'\t' read -r _ id what path floor ratio goal status gcc; do
    printf '%-3s  %-95s %10s %10s %26s %14s  %-7s %s\n' "$id" "$what" "$path" "$floor" "$ratio" "$goal" "$status" \
        "${gcc:--}"
done
echo
grep '^INFO' "$results" | while IFS=$'\t' read -r _ id text; do
    printf '%-4s %s\n' "$id" "$text"
done

if grep '^ROW' "$results" | cut -f8 | grep -q '^MISSED$' || [ "$path_status" -ne 0 ]; then
    echo
    echo "bench: some goals were missed"
    exit 1
fi
