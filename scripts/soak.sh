#!/usr/bin/env bash
# The soak: Brisko.dll under random interleavings of every export, in several
# host processes, with the control-centre console started, stopped and
# stalled and faults injected, every invariant counted (tests/soak).
#
#   scripts/soak.sh [--seed N] [--minutes M] [DRIVER OPTIONS...]
#
# Without --seed a fresh seed is drawn and printed; a seed replays the same
# choices (what each thread calls, the simulator's scripts, the faults and
# console changes and their timing), not the machine's thread scheduling.
# Default 30 minutes. Other options go to the driver (--processes,
# --threads, --rounds, --round-ms, --bound-ms, and --names N: the hosts share
# N executable names, so fewer names than processes share logs). Exit status 1 on any
# violation; the output then names the seed, the generation and each host
# process's last steps.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

minutes=30
args=()
while [ $# -gt 0 ]; do
    case "$1" in
    --minutes) minutes=${2:?--minutes needs a number}; shift 2 ;;
    *) args+=("$1"); shift ;;
    esac
done

# The soak's own Wine prefix and wineserver (build/wineprefix-soak): a ctest
# run in the same build starts and stops only its lanes' prefixes.
echo "soak: build: the driver, its host process and what they load (build/)"
if [ ! -f build/CMakeCache.txt ]; then
    bash scripts/build.sh
fi
cmake --build build -j2 --target soak_driver
echo "soak: Wine prefix build/wineprefix-soak"
bash scripts/wine-prefix.sh start build soak
trap 'bash scripts/wine-prefix.sh stop build soak >/dev/null' EXIT
while IFS='=' read -r name value; do
    [ -n "$name" ] && export "$name=$value"
done <build/soak.env
WINEPREFIX=$(bash scripts/wine-prefix.sh prefix build soak)
export WINEPREFIX

# The prefix's wineserver works in a folder named after the prefix's device
# and inode: that is how this script tells its own server from the others.
server_pid() {
    local folder pid
    folder=$(printf 'server-%x-%x' "$(stat -c %d "$WINEPREFIX")" "$(stat -c %i "$WINEPREFIX")")
    for pid in $(pgrep wineserver || true); do
        if [ "$(basename "$(readlink "/proc/$pid/cwd" 2>/dev/null)")" = "$folder" ]; then
            echo "$pid"
            return
        fi
    done
}
server=$(server_pid)
if [ -z "$server" ]; then
    echo "soak: the Wine server of $WINEPREFIX did not start"
    echo "SOAK FAILED"
    exit 1
fi

echo "soak: $minutes minutes (wineserver $server)"
output="build/soak-last.txt"
wine build/tests/soak/soak_driver.exe --seconds $((minutes * 60)) "${args[@]}" </dev/null >"$output" 2>&1 &
driver=$!
tail -n +1 -f "$output" --pid "$driver" &
shown=$!
# A driver whose Wine server is gone can neither go on nor report: end it
# with a clear failure instead of waiting on it.
status=0
while kill -0 "$driver" 2>/dev/null; do
    if ! kill -0 "$server" 2>/dev/null; then
        sleep 2
        kill "$driver" 2>/dev/null || true
        wait "$driver" 2>/dev/null || true
        wait "$shown" 2>/dev/null || true
        echo "soak: the Wine server of $WINEPREFIX (pid $server) disappeared while the soak ran"
        echo "SOAK FAILED"
        exit 1
    fi
    sleep 2
done
wait "$driver" || status=$?
wait "$shown" 2>/dev/null || true
if ! grep -qE '^SOAK (PASSED|FAILED)' "$output"; then
    if ! kill -0 "$server" 2>/dev/null; then
        echo "soak: the Wine server of $WINEPREFIX (pid $server) disappeared while the soak ran"
    fi
    echo "soak: the driver ended with status $status before its verdict"
    echo "SOAK FAILED"
    status=1
fi
exit "$status"
