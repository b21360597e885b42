#!/usr/bin/env bash
# Configures (once) and builds the cross build in build/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
if [ ! -f build/CMakeCache.txt ]; then
    cmake --preset mingw
fi
cmake --build build -j"$(nproc)"
