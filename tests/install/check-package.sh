#!/usr/bin/env bash
# The release zip: written by CPack as scripts/package.sh writes it, unpacked
# with unzip, and held to the install tree file for file. Its name, the CMake
# package's version and the DLL's version resource carry one number.
#
#   check-package.sh BUILD_DIR
set -euo pipefail

build_dir=$(cd "${1:?usage: check-package.sh BUILD_DIR}" && pwd)
command -v unzip >/dev/null || { echo "FAILED: unzip is missing (scripts/setup.sh installs it)"; exit 1; }
# The mingw binutils come with the toolchain; the native ones may not be installed.
strings_tool=$(command -v x86_64-w64-mingw32-strings || command -v strings || true)
[ -n "$strings_tool" ] || { echo "FAILED: no strings tool to read the version resource"; exit 1; }

scratch=$(mktemp -d "$build_dir/package-check.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
fail()
{
    echo "FAILED: $*"
    failures=$((failures + 1))
}

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "FAILED: no four-part project version ($version)"; exit 1; }
name="Brisko-$version-win64"

(cd "$build_dir" && cpack --config CPackConfig.cmake -B "$scratch/out") >"$scratch/cpack.log" 2>&1 || {
    cat "$scratch/cpack.log"
    exit 1
}
zips=$(cd "$scratch/out" && ls ./*.zip 2>/dev/null | sed 's|^\./||' | tr '\n' ' ')
[ "$zips" = "$name.zip " ] || { echo "FAILED: CPack wrote '$zips', expected $name.zip"; exit 1; }

unzip -q "$scratch/out/$name.zip" -d "$scratch/unpacked"
top=$(ls -A "$scratch/unpacked")
[ "$top" = "$name" ] || fail "the zip's top level is '$top', expected the one folder $name"
tree="$scratch/unpacked/$name"

cmake --install "$build_dir" --prefix "$scratch/installed" >"$scratch/install.log"
if ! diff <(cd "$scratch/installed" && find . -type f | sort) <(cd "$tree" && find . -type f | sort); then
    fail "the zip's files differ from the install tree (< installed, > zip)"
fi
for file in bin/Brisko.dll lib/Brisko.lib lib/libBrisko.dll.a include/Brisko.h lib/cmake/Brisko/BriskoConfig.cmake \
    lib/cmake/Brisko/BriskoConfigVersion.cmake README.md docs/protocol.md docs/tools/host.md bin/brisko.exe; do
    [ -f "$tree/$file" ] || fail "missing $file"
    if [ -f "$tree/$file" ] && ! cmp -s "$scratch/installed/$file" "$tree/$file"; then
        fail "$file differs from the installed one"
    fi
done

# One number everywhere a user sees a version.
package_version=$(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' "$tree/lib/cmake/Brisko/BriskoConfigVersion.cmake")
[ "$package_version" = "$version" ] || fail "the CMake package says $package_version, the zip's name $version"
for field in FileVersion ProductVersion; do
    resource=$("$strings_tool" -el "$tree/bin/Brisko.dll" | grep -A1 -x "$field" | sed -n 2p)
    [ "$resource" = "$version" ] || fail "Brisko.dll's $field is '$resource', the zip's name $version"
done
grep -q "^# Brisko $version for 64-bit Windows hosts" "$tree/README.md" || fail "README.md does not name version $version"

[ "$failures" -eq 0 ] || exit 1
echo "release zip: $name.zip holds the install tree ($(cd "$tree" && find . -type f | wc -l) files), version $version"
