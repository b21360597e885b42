#!/usr/bin/env bash
# Keeps one Wine prefix per build tree: `start` creates it once, keeps its
# wineserver alive for the test run and installs what the tests expect on the
# machine; `stop` ends the wineserver.
set -euo pipefail

action=${1:?usage: wine-prefix.sh start|stop BUILD_DIR}
build_dir=$(cd "${2:?usage: wine-prefix.sh start|stop BUILD_DIR}" && pwd)

export WINEPREFIX="$build_dir/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64

case "$action" in
start)
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        echo "Creating the Wine prefix $WINEPREFIX (once per build tree)"
        wineboot --init </dev/null >/dev/null 2>&1
        wineserver -w
    fi
    wineserver -p </dev/null >/dev/null 2>&1 || true
    # Wine's service processes inherit the first process's standard streams;
    # a warm-up run with them sent to /dev/null keeps CTest's pipes free.
    wine cmd /c exit </dev/null >/dev/null 2>&1 || true

    compressor="$build_dir/tools/compressor/LogCompressor.exe"
    target="$WINEPREFIX/drive_c/ProgramData/Ardentis/Shared"
    if [ -f "$compressor" ]; then
        mkdir -p "$target"
        cp -f "$compressor" "$target/LogCompressor.exe"
    fi
    ;;
stop)
    wineserver -k 2>/dev/null || true
    ;;
*)
    echo "unknown action: $action" >&2
    exit 2
    ;;
esac
