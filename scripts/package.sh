#!/usr/bin/env bash
# Writes the release zip, build/release/Brisko-<version>-win64.zip: the
# install tree (DLL, import libraries, header, CMake package, tools, sample
# data, docs, a README for host developers) under one folder. Builds only
# what the zip holds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
if [ ! -f build/CMakeCache.txt ]; then
    cmake --preset mingw
fi
cmake --build build -j"$(nproc)" --target distribution
(cd build && cpack --config CPackConfig.cmake >/dev/null)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' build/CMakeCache.txt)
echo "$root/build/release/Brisko-$version-win64.zip"
