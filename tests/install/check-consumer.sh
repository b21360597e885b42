#!/usr/bin/env bash
# The host project of tests/consumer against an install of the tests' build:
# the package's choice of import library, the README's configure and build
# lines with the toolchain file of the install, and the host run under Wine
# against the installed SDK simulator (in the tests' prefix; the test
# first_hour runs the README's own prefix recipe from a fresh clone). Also
# holds both READMEs to the files they show.
#
#   check-consumer.sh BUILD_DIR SOURCE_DIR      (WINEPREFIX set)
set -euo pipefail

build_dir=$(cd "${1:?usage: check-consumer.sh BUILD_DIR SOURCE_DIR}" && pwd)
source_dir=$(cd "${2:?}" && pwd)
: "${WINEPREFIX:?}"
. "$source_dir/tests/install/suite-registry.sh"

bash "$source_dir/scripts/readme-blocks.sh" --check

scratch=$(mktemp -d "$build_dir/consumer-check.XXXXXX")
trap 'restore_registry; rm -rf "$scratch"' EXIT
prefix="$scratch/prefix"

cmake --install "$build_dir" --prefix "$prefix" >"$scratch/install.log" || {
    cat "$scratch/install.log"
    exit 1
}

# Which import library the package hands out, as an MSVC-style compiler
# (cl, clang-cl, clang for *-windows-msvc) and as mingw see it; and a major
# version it is not. Configure-only projects, so no compiler is needed.
probe_package()
{
    local simulate=$1 version=$2 folder="$scratch/probe-$1-$2"
    mkdir -p "$folder"
    cat >"$folder/CMakeLists.txt" <<PROBE
cmake_minimum_required(VERSION 3.20)
project(Probe NONE)
set(CMAKE_C_SIMULATE_ID "$simulate")
find_package(Brisko $version CONFIG REQUIRED)
get_target_property(implib Brisko::Brisko IMPORTED_IMPLIB)
get_target_property(dll Brisko::Brisko IMPORTED_LOCATION)
message(STATUS "probe: \${implib} \${dll}")
PROBE
    cmake -S "$folder" -B "$folder/build" -DBrisko_DIR="$prefix/lib/cmake/Brisko" 2>&1 | sed -n 's/^-- probe: //p'
}
[ "$(probe_package MSVC 1)" = "$prefix/lib/Brisko.lib $prefix/bin/Brisko.dll" ] ||
    { echo "FAILED: an MSVC-style consumer does not get lib/Brisko.lib: $(probe_package MSVC 1)"; exit 1; }
[ "$(probe_package GNU 1.0)" = "$prefix/lib/libBrisko.dll.a $prefix/bin/Brisko.dll" ] ||
    { echo "FAILED: a mingw consumer does not get lib/libBrisko.dll.a: $(probe_package GNU 1.0)"; exit 1; }
[ -z "$(probe_package GNU 2)" ] || { echo "FAILED: the package accepted a request for version 2"; exit 1; }

# The README's own lines (step 3 of "Use it from your host"), against this
# install: the toolchain file shipped in it finds the package.
mkdir -p "$scratch/my_host"
cp "$source_dir/tests/consumer/CMakeLists.txt" "$source_dir/tests/consumer/host.c" "$scratch/my_host/"
(cd "$scratch" && BRISKO=$prefix && . "$source_dir/tests/consumer/build.sh") >"$scratch/build.log" 2>&1 || {
    cat "$scratch/build.log"
    exit 1
}
grep -q "lib/libBrisko.dll.a" "$scratch/my_host/build/CMakeFiles/my_host.dir/linkLibs.rsp" ||
    { echo "FAILED: the mingw host was not linked with libBrisko.dll.a"; exit 1; }

lay_out_suite "$prefix" "$scratch/suite"
status=0
output=$(cd "$scratch/my_host/build" && wine my_host.exe </dev/null 2>"$scratch/host.err") || status=$?
output=$(printf '%s\n' "$output" | tr -d '\r' | grep -v '^Progress' || true)
echo "$output"
cat "$scratch/host.err"
[ "$status" -eq 0 ] || { echo "FAILED: my_host.exe exited with $status"; exit 1; }
echo "$output" | grep -Eq '^scan .+ of .+: [0-9]+ performance, [0-9]+ stability, [0-9]+ speed issues$' ||
    { echo "FAILED: my_host.exe printed no statistics"; exit 1; }
echo "consumer: find_package(Brisko) host built and ran its scan"
