#!/usr/bin/env bash
# Keeps the Wine prefixes of a build tree, one per test lane: the suite runs
# its lanes side by side, each lane in a prefix of its own with its own
# wineserver, so the lanes share no named object, registry key or file of the
# Windows side. Lane 1 is build/wineprefix, lane K build/wineprefix-K; a
# named lane (scripts/soak.sh uses "soak") is build/wineprefix-NAME.
#
#   wine-prefix.sh start BUILD_DIR [LANE [LANES]]
#       creates the lane's prefix once (the first start creates every lane up
#       to LANES: one wineboot, then copies), keeps its wineserver alive for
#       the test run, installs what the tests expect on the machine and
#       clears the logs earlier runs left in it
#   wine-prefix.sh stop BUILD_DIR [LANE]     ends the lane's wineserver
#   wine-prefix.sh prefix BUILD_DIR [LANE]   prints the lane's prefix
#   wine-prefix.sh clear-logs FOLDER         clears the logs below one data
#                                            folder (for the test of that step)
set -euo pipefail

usage="usage: wine-prefix.sh start|stop|prefix BUILD_DIR [LANE [LANES]] | clear-logs FOLDER"
action=${1:?$usage}
build_dir=$(cd "${2:?$usage}" && pwd)
lane=${3:-1}
lanes=${4:-$lane}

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

prefix_of() {
    if [ "$1" = 1 ]; then
        echo "$build_dir/wineprefix"
    else
        echo "$build_dir/wineprefix-$1"
    fi
}

export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64

# A new prefix takes a wineboot (30 to 40 s on a busy machine); a copy of a
# prefix that has just been made, with no wineserver running in it, takes a
# few seconds and is as good. Lanes added later (more lanes than before) get
# a wineboot of their own, since the first lane may be in use by then.
create_prefixes() {
    local first k
    first=$(prefix_of 1)
    exec 9>"$build_dir/.wineprefix.lock"
    flock 9
    if [ "$lanes" -eq 0 ]; then
        first=$(prefix_of "$lane") # a named prefix alone: no lanes to copy
    fi
    if [ ! -f "$first/system.reg" ]; then
        echo "Creating the Wine prefix $first (once per build tree)"
        rm -rf "$first"
        WINEPREFIX="$first" wineboot --init </dev/null >/dev/null 2>&1
        WINEPREFIX="$first" wineserver -w
        for k in $(seq 2 "$lanes"); do
            rm -rf "$(prefix_of "$k")"
            cp -a "$first" "$(prefix_of "$k")"
        done
    fi
    for k in $(seq 2 "$lanes") "$lane"; do
        if [ ! -f "$(prefix_of "$k")/system.reg" ]; then
            echo "Creating the Wine prefix $(prefix_of "$k")"
            rm -rf "$(prefix_of "$k")"
            WINEPREFIX="$(prefix_of "$k")" wineboot --init </dev/null >/dev/null 2>&1
            WINEPREFIX="$(prefix_of "$k")" wineserver -w
        fi
    done
    flock -u 9
}

case "$action" in
clear-logs)
    clear_logs "$build_dir"
    ;;
prefix)
    prefix_of "$lane"
    ;;
start)
    case "$lane" in
    *[!0-9]*) lanes=0 ;; # a named prefix (the soak's), made on its own
    *) if [ "$lanes" -lt "$lane" ]; then lanes=$lane; fi ;;
    esac
    create_prefixes
    export WINEPREFIX
    WINEPREFIX=$(prefix_of "$lane")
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
    WINEPREFIX=$(prefix_of "$lane") wineserver -k 2>/dev/null || true
    ;;
*)
    echo "unknown action: $action" >&2
    exit 2
    ;;
esac
