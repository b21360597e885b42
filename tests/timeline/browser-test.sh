#!/usr/bin/env bash
# The timeline page as a real browser sees it. The console turns packet files
# of real runs into pages; headless Chromium renders each to a screenshot and
# dumps its DOM, which must agree with the packets: one lane per scan, each
# named scan or clean with its wall-clock start, host and channel, the closing
# result in brisko.exe's words, statistics as a table, the per-queue counts.
# A cancelled scan must not look finished: its lane ends where the optimiser
# stopped, with the cancel marked, and the protocol's closing 100 is no
# progress. The page may load nothing: its content policy forbids every
# source, and no element names one.
#
# data/demo-packets.jsonl is the packets.jsonl of a demo run (a scan and a
# clean through Brisko.dll, the SDK simulator and the console);
# data/cancelled-packets.jsonl that of a slow scan that brisko.exe's
# --timeout cancelled.
#   browser-test.sh CONSOLE_EXE WORK_FOLDER DEMO.jsonl CANCELLED.jsonl
# Exit code 77 (skipped) only when no Chromium is installed.
set -euo pipefail
console=$1
work=$2
demo_packets=$3
cancelled_packets=$4
here=$(cd "$(dirname "$0")" && pwd)
chromium=(bash "$here/../../scripts/headless-chromium.sh")

if [ ! -x "${BRISKO_CHROMIUM:-/usr/bin/chromium}" ]; then
    echo "SKIPPED: Chromium is not installed (bash scripts/setup.sh installs it); the page was not rendered"
    exit 77
fi

failures=0
check() {
    local what=$1 expected=$2 actual=$3
    if [ "$expected" == "$actual" ]; then
        echo "ok: $what ($actual)"
    else
        echo "FAILED: $what: expected '$expected', found '$actual'"
        failures=$((failures + 1))
    fi
}
count() {
    grep -oF -- "$1" <<<"$dom" | wc -l
}

rm -rf "$work"
mkdir -p "$work"
win_path() {
    printf 'Z:%s' "${1//\//\\}"
}

# Renders PACKETS into $work/NAME.html and .png and reads the DOM into $dom.
render() {
    local packets=$1 name=$2
    page="$work/$name.html"
    wine "$console" --from-json "$(win_path "$packets")" --html "$(win_path "$page")" 2>"$work/$name-console.txt" \
        </dev/null
    cat "$work/$name-console.txt"
    "${chromium[@]}" --dump-dom "file://$page" >"$work/$name-dom.html"
    "${chromium[@]}" --screenshot="$work/$name.png" --window-size=1100,1300 "file://$page" >/dev/null
    dom=$(cat "$work/$name-dom.html")
}

# The value of KEY in the packets of FILE that match FILTER, one per line.
values() {
    local file=$1 filter=$2 key=$3
    grep -F -- "$filter" "$file" | grep -o "\"key\":\"$key\",\"value\":\"[^\"]*\"" | sed 's/.*"value":"\(.*\)"/\1/'
}

# What every page must hold, whatever its packets.
check_common() {
    local packets=$1 name=$2
    local scans high low lane_sum outside
    scans=$(grep -o '"key":"ScanID","value":"[^"]*"' "$packets" | sort -u | wc -l)
    high=$(grep -c '"queue":"CntrlCtrShrMemHighQueue"' "$packets")
    low=$(grep -c '"queue":"CntrlCtrShrMemLowQueue"' "$packets" || true)
    check "$name: one lane per scan" "$scans" "$(count '<section class="lane"')"
    queue_count() {
        grep -o "<tr data-queue=\"$1\"><th>$1</th><td class=\"count\">[0-9]*</td>" <<<"$dom" | head -n 1 |
            sed 's/.*count">\([0-9]*\)<.*/\1/'
    }
    check "$name: high-queue packets of the run" "$high" "$(queue_count CntrlCtrShrMemHighQueue)"
    if [ "$low" -gt 0 ]; then
        check "$name: low-queue packets of the run" "$low" "$(queue_count CntrlCtrShrMemLowQueue)"
    fi
    lane_sum=0
    for lane_packets in $(grep -o 'data-packets="[0-9]*"' <<<"$dom" | grep -o '[0-9]*'); do
        lane_sum=$((lane_sum + lane_packets))
    done
    outside=$(grep -o '<tr data-outside="[^"]*"><th>[^<]*</th><td class="count">[0-9]*' <<<"$dom" | grep -o '[0-9]*$')
    check "$name: lanes and the rest hold every packet" "$((high + low))" "$((lane_sum + outside))"
    check "$name: every lane is drawn" "$scans" "$(count '<polyline class="line"')"
    # The first packet's CreationTime, as a date and time in UTC.
    local first started
    first=$(values "$packets" '"ScanID"' CreationTime | head -n 1)
    started=$(date -u -d "@$first" '+%Y-%m-%d %H:%M:%S UTC')
    check "$name: the first lane's start is a date and time" 1 \
        "$(grep -oF "<td class=\"started\">$started</td>" <<<"$dom" | head -n 1 | wc -l)"
    local channel pid
    channel=$(grep -o '"channel":"brisko-[0-9]*-[0-9]*"' "$packets" | head -n 1 | sed 's/.*"brisko-\([0-9]*\)-.*/\1/')
    check "$name: the host process is named" 1 \
        "$(grep -oF "<td class=\"host\">brisko.exe, process $channel " <<<"$dom" | head -n 1 | wc -l)"
    check "$name: statistics are a table, not JSON text" "$scans" "$(count '<table class="stats">')"
    check "$name: no epoch figure of the statistics is shown" 0 "$(count '&quot;stLastScanTime')"

    check "$name: content policy forbids every source" 1 \
        "$(count "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">")"
    check "$name: no element names a source" 0 \
        "$(grep -oiE '(src|href|srcset|action|data|poster)=|url\(|@import' <<<"$dom" | wc -l)"
    check "$name: no script" 0 "$(grep -oi '<script' <<<"$dom" | wc -l)"

    # A PNG of the page's width, with more in it than a blank page.
    local png="$work/$name.png" signature width size
    signature=$(head -c 8 "$png" | od -An -tx1 | tr -d ' \n')
    check "$name: the screenshot is a PNG" 89504e470d0a1a0a "$signature"
    width=$((16#$(od -An -tx1 -j16 -N4 "$png" | tr -d ' \n')))
    check "$name: the screenshot is the window's width" 1100 "$width"
    size=$(stat -c %s "$png")
    if [ "$size" -lt 20000 ]; then
        echo "FAILED: $name: the screenshot has only $size bytes: the page did not render"
        failures=$((failures + 1))
    fi
    echo "screenshot: $png ($size bytes)"
}

render "$demo_packets" demo
check "demo: the file holds a scan and a clean" "1 2" "$(values "$demo_packets" '"Running"' ScanMode | sort -u | xargs)"
check "demo: the scan's lane is titled scan" 1 "$(count '<span class="operation">Scan</span>')"
check "demo: the clean's lane is titled clean" 1 "$(count '<span class="operation">Clean</span>')"
check "demo: the scan's issues were found" 1 "$(count '<th>Issues found</th>')"
check "demo: the clean's issues were fixed" 1 "$(count '<th>Issues fixed</th>')"
check "demo: every lane reaches 100" 2 "$(count 'data-progress-reached="100"')"
check "demo: every lane succeeded" 2 "$(count 'data-outcome="Succeeded"')"
result_message=$(values "$demo_packets" '"Completed"' DisplayMsg | head -n 1)
check "demo: the result text is shown" 2 "$(count "<td class=\"message\">$result_message</td>")"
check "demo: each chase is drawn apart from the progress" 2 "$(count '<polyline class="chase"')"
check "demo: nothing is marked cancelled" 0 "$(count '<line class="cancel"')"
check_common "$demo_packets" demo

render "$cancelled_packets" cancelled
# With no chase after a cancel, the low queue's highest figure is the last
# one the optimiser reached.
stopped_at=$(grep '"queue":"CntrlCtrShrMemLowQueue"' "$cancelled_packets" | grep -o '"key":"Progress","value":"[0-9]*"' |
    grep -o '[0-9]*' | sort -n | tail -n 1)
check "cancelled: the file holds a cancelled scan" true "$(values "$cancelled_packets" '"Completed"' Aborted)"
check "cancelled: the outcome is brisko.exe's word" 1 "$(count '<td class="result Aborted">Aborted</td>')"
check "cancelled: the page does not say Failed" 0 "$(count '<td class="result Failed">')"
check "cancelled: the lane ends at the optimiser's last figure" 1 \
    "$(count "data-outcome=\"Aborted\" data-progress-real=\"$stopped_at\"")"
check "cancelled: the cancel is marked" 1 "$(count '<line class="cancel"')"
check "cancelled: the mark names the last figure" 1 "$(count ">cancelled at $stopped_at%</text>")"
check "cancelled: the page does not say it reached 100" 0 "$(count 'progress reached 100%')"
check "cancelled: the closing 100 is drawn apart from the progress" 1 "$(count '<polyline class="chase"')"
check_common "$cancelled_packets" cancelled

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed; the DOMs are in $work"
    exit 1
fi
echo "PASSED"
