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

if [ ! -f build/CMakeCache.txt ]; then
    bash scripts/build.sh >/dev/null
fi
cmake --build build -j2 --target soak_driver >/dev/null
bash scripts/wine-prefix.sh start build >/dev/null
trap 'bash scripts/wine-prefix.sh stop build >/dev/null' EXIT
while IFS='=' read -r name value; do
    [ -n "$name" ] && export "$name=$value"
done <build/soak.env
status=0
wine build/tests/soak/soak_driver.exe --seconds $((minutes * 60)) "${args[@]}" </dev/null || status=$?
exit "$status"
