#!/usr/bin/env bash
# Keeps one Wine prefix per build tree: `start` creates it once, keeps its
# wineserver alive for the test run, installs what the tests expect on the
# machine and clears the logs earlier runs left; `stop` ends the wineserver.
# `clear-logs FOLDER` clears the logs below one data folder (for the test of
# that step).
set -euo pipefail

action=${1:?usage: wine-prefix.sh start|stop BUILD_DIR | clear-logs FOLDER}
build_dir=$(cd "${2:?usage: wine-prefix.sh start|stop BUILD_DIR | clear-logs FOLDER}" && pwd)

# The logs, and their archives, that the suite writes below a data folder.
# The token check at the end of a run reads exactly these, and the log files
# are appended to from run to run: only by starting empty does a run answer
# for its own lines alone (a token that a failed run once logged would fail
# every later run).
clear_logs() {
    if [ -d "$1" ]; then
        find "$1" -type f \( -iname '*.log' -o -iname '*.gz' \) -delete
    fi
}

export WINEPREFIX="$build_dir/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64

case "$action" in
clear-logs)
    clear_logs "$build_dir"
    ;;
start)
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        echo "Creating the Wine prefix $WINEPREFIX (once per build tree)"
        wineboot --init </dev/null >/dev/null 2>&1
        wineserver -w
    fi
    clear_logs "$WINEPREFIX/drive_c/ProgramData/ArdentisKvr"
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
