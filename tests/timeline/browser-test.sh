#!/usr/bin/env bash
# The timeline page as a real browser sees it. The console turns a packet file
# of a demo run (a scan and a clean through Brisko.dll, the SDK simulator and
# the console) into a page; headless Chromium renders it to a screenshot and
# dumps its DOM, which must agree with the packets: one lane per scan, each
# ending at 100, the closing result's text, the per-queue counts. The page may
# load nothing: its content policy forbids every source, and no element names
# one.
# data/demo-packets.jsonl is the packets.jsonl that scripts/demo.sh leaves
# beside the page, copied from a run.
#   browser-test.sh CONSOLE_EXE PACKETS.jsonl WORK_FOLDER
# Exit code 77 (skipped) only when no Chromium is installed.
set -euo pipefail
console=$1
packets=$2
work=$3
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

rm -rf "$work"
mkdir -p "$work"
page="$work/timeline.html"
win_path() {
    printf 'Z:%s' "${1//\//\\}"
}
wine "$console" --from-json "$(win_path "$packets")" --html "$(win_path "$page")" 2>"$work/console.txt" </dev/null
cat "$work/console.txt"

"${chromium[@]}" --dump-dom "file://$page" >"$work/dom.html"
"${chromium[@]}" --screenshot="$work/timeline.png" --window-size=1100,1300 "file://$page" >/dev/null
dom=$(cat "$work/dom.html")

# The packets, counted from the file itself.
scans=$(grep -o '"key":"ScanID","value":"[^"]*"' "$packets" | sort -u | wc -l)
high=$(grep -c '"queue":"CntrlCtrShrMemHighQueue"' "$packets")
low=$(grep -c '"queue":"CntrlCtrShrMemLowQueue"' "$packets")
result_message=$(grep '"key":"Status","value":"Completed"' "$packets" | head -n 1 |
    grep -o '"key":"DisplayMsg","value":"[^"]*"' | sed 's/.*"value":"\(.*\)"/\1/')

check "the demo file holds two scans" 2 "$scans"
check "one lane per scan" "$scans" "$(grep -o '<section class="lane"' <<<"$dom" | wc -l)"
check "every lane reaches 100" "$scans" "$(grep -o 'data-progress-reached="100"' <<<"$dom" | wc -l)"
check "every lane succeeded" "$scans" "$(grep -o 'data-result="Succeeded"' <<<"$dom" | wc -l)"
check "the result text is shown" "$scans" \
    "$(grep -oF "<td class=\"message\">$result_message</td>" <<<"$dom" | wc -l)"
queue_count() {
    grep -o "<tr data-queue=\"$1\"><th>$1</th><td class=\"count\">[0-9]*</td>" <<<"$dom" | head -n 1 |
        sed 's/.*count">\([0-9]*\)<.*/\1/'
}
check "high-queue packets of the run" "$high" "$(queue_count CntrlCtrShrMemHighQueue)"
check "low-queue packets of the run" "$low" "$(queue_count CntrlCtrShrMemLowQueue)"
lane_sum=0
for lane_packets in $(grep -o 'data-packets="[0-9]*"' <<<"$dom" | grep -o '[0-9]*'); do
    lane_sum=$((lane_sum + lane_packets))
done
outside=$(grep -o '<tr data-outside="[^"]*"><th>[^<]*</th><td class="count">[0-9]*' <<<"$dom" | grep -o '[0-9]*$')
check "lanes and the rest hold every packet" "$((high + low))" "$((lane_sum + outside))"
check "every lane is drawn" "$scans" "$(grep -o '<polyline class="line"' <<<"$dom" | wc -l)"

check "content policy forbids every source" 1 \
    "$(grep -oF "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">" \
        <<<"$dom" | wc -l)"
check "no element names a source" 0 "$(grep -oiE '(src|href|srcset|action|data|poster)=|url\(|@import' <<<"$dom" | wc -l)"
check "no script" 0 "$(grep -oi '<script' <<<"$dom" | wc -l)"

# A PNG of the page's width, with more in it than a blank page.
signature=$(head -c 8 "$work/timeline.png" | od -An -tx1 | tr -d ' \n')
check "the screenshot is a PNG" 89504e470d0a1a0a "$signature"
width=$((16#$(od -An -tx1 -j16 -N4 "$work/timeline.png" | tr -d ' \n')))
check "the screenshot is the window's width" 1100 "$width"
size=$(stat -c %s "$work/timeline.png")
if [ "$size" -lt 20000 ]; then
    echo "FAILED: the screenshot has only $size bytes: the page did not render"
    failures=$((failures + 1))
fi
echo "screenshot: $work/timeline.png ($size bytes)"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed; the DOM is in $work/dom.html"
    exit 1
fi
echo "PASSED"
