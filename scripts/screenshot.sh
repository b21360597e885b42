#!/usr/bin/env bash
# Photographs the timeline page of a fresh demo run: runs the demo (a scan and
# a clean through Brisko.dll, the SDK simulator and the console, which writes
# the page when it stops) and has headless Chromium take the picture, beside
# the page in the run's folder. Only when asked does it replace the README's
# picture, docs/images/timeline.png, which git tracks.
#   bash scripts/screenshot.sh [--update-docs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

update_docs=false
case "${1:-}" in
"") ;;
--update-docs) update_docs=true ;;
*)
    echo "usage: bash scripts/screenshot.sh [--update-docs]" >&2
    exit 2
    ;;
esac

bash scripts/demo.sh
# The demo's run folders are named by their start: the last one is this run's.
runs="$root/build/demo-prefix/drive_c/BriskoDemo/runs"
run=$(find "$runs" -mindepth 1 -maxdepth 1 -type d | sort | tail -n 1)
page="$run/timeline.html"
if [ ! -s "$page" ]; then
    echo "screenshot: the demo wrote no timeline page at $page" >&2
    exit 1
fi
picture="$run/timeline.png"
if [ "$update_docs" = true ]; then
    mkdir -p docs/images
    picture="$root/docs/images/timeline.png"
fi
# Tall enough for both lanes of the demo's scan and clean.
bash scripts/headless-chromium.sh --screenshot="$picture" --window-size=1100,1700 "file://$page" >/dev/null
echo "screenshot: $picture from $page"
