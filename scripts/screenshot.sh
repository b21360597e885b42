#!/usr/bin/env bash
# Refreshes docs/images/timeline.png, the README's picture of the timeline
# page: runs the demo (a scan and a clean through Brisko.dll, the SDK
# simulator and the console, which writes the page when it stops) and has
# headless Chromium photograph that page.
#   bash scripts/screenshot.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/demo.sh
page="$root/build/wineprefix/drive_c/BriskoDemo/out/timeline.html"
if [ ! -s "$page" ]; then
    echo "screenshot: the demo wrote no timeline page at $page" >&2
    exit 1
fi
mkdir -p docs/images
# Tall enough for both lanes of the demo's scan and clean.
bash scripts/headless-chromium.sh --screenshot="$root/docs/images/timeline.png" --window-size=1100,1500 \
    "file://$page" >/dev/null
echo "screenshot: docs/images/timeline.png from $page"
