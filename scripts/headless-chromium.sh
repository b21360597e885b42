#!/usr/bin/env bash
# Runs Debian's Chromium headless with a new empty profile and every
# background service it can be told to leave off, so a page is rendered the
# same way on every machine and the browser keeps no state between runs:
#   bash scripts/headless-chromium.sh --dump-dom file:///path/page.html
#   bash scripts/headless-chromium.sh --screenshot=/path/page.png --window-size=1100,1300 file:///path/page.html
# BRISKO_CHROMIUM names another binary. Exit code 77: no browser installed.
set -euo pipefail
browser=${BRISKO_CHROMIUM:-/usr/bin/chromium}
if [ ! -x "$browser" ]; then
    echo "headless-chromium: no browser at $browser (bash scripts/setup.sh installs chromium)" >&2
    exit 77
fi
profile=$(mktemp -d "${TMPDIR:-/tmp}/brisko-chromium.XXXXXX")
trap 'rm -rf "$profile"' EXIT
# The browser's own diagnostics (no D-Bus in a container, and the like) go to
# the standard error stream of the caller only when it fails.
log="$profile.log"
status=0
timeout 300 "$browser" --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync --hide-scrollbars \
    --user-data-dir="$profile" "$@" 2>"$log" || status=$?
if [ "$status" -ne 0 ]; then
    cat "$log" >&2
fi
rm -f "$log"
exit "$status"
