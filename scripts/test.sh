#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/build.sh
# The reliability tests leave one line of figures per area here.
summary="$root/build/reliability-summary.txt"
: > "$summary"
status=0
ctest --preset mingw "$@" || status=$?
cat "$summary"
exit "$status"
