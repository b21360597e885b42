#!/usr/bin/env bash
# Installs a build into a scratch folder and checks that the folder is what a
# host developer needs: the layout, the DLL's sixteen exports, and a C host
# that includes only the installed header and links only an installed import
# library, built once against each of the two import libraries.
#
#   check-install.sh BUILD_DIR SOURCE_DIR C_COMPILER OBJDUMP
set -euo pipefail

build_dir=${1:?usage: check-install.sh BUILD_DIR SOURCE_DIR C_COMPILER OBJDUMP}
source_dir=${2:?}
cc=${3:?}
objdump=${4:?}

scratch=$(mktemp -d "$build_dir/install-check.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
prefix="$scratch/prefix"
failures=0

fail()
{
    echo "FAILED: $*"
    failures=$((failures + 1))
}

cmake --install "$build_dir" --prefix "$prefix" >"$scratch/install.log" || {
    cat "$scratch/install.log"
    exit 1
}

expected=(
    bin/Brisko.dll
    lib/libBrisko.dll.a
    lib/Brisko.lib
    include/Brisko.h
    lib/cmake/Brisko/BriskoConfig.cmake
    lib/cmake/Brisko/BriskoConfigVersion.cmake
    toolchain/mingw-w64-x86_64.cmake
    README.md
    bin/control-centre.exe
    bin/LogCompressor.exe
    bin/zelnor_api64.dll
    bin/recorder/zelnor_api64.dll
    docs/tools/sdk-recorder.md
    docs/architecture.md
    docs/operations.md
    docs/protocol.md
    docs/simulator.md
)
if [ -f "$source_dir/tools/host/CMakeLists.txt" ]; then
    expected+=(bin/brisko.exe)
fi
if [ -d "$source_dir/data" ]; then
    while IFS= read -r file; do
        expected+=("data/${file#"$source_dir/data/"}")
    done < <(find "$source_dir/data" -type f)
fi
for file in "${expected[@]}"; do
    [ -f "$prefix/$file" ] || fail "missing $file"
done
[ ! -e "$prefix/bin/partial" ] || fail "the test-only partial SDK simulator was installed"

# The exports are exactly the names of the .def file.
def_names=$(awk '/^EXPORTS/ { listing = 1; next } listing && NF { print $1 }' "$source_dir/src/api/Brisko.def" | sort)
"$objdump" -p "$prefix/bin/Brisko.dll" >"$scratch/dll.txt"
dll_names=$(awk '/^\[Ordinal\/Name Pointer\] Table/ { listing = 1; next }
    listing && /^[ \t]*\[/ { print $NF; next }
    { listing = 0 }' "$scratch/dll.txt" | sort)
[ "$(echo "$def_names" | wc -l)" -eq 16 ] || fail "Brisko.def does not list sixteen exports"
[ "$def_names" = "$dll_names" ] || fail "Brisko.dll exports differ from Brisko.def: $(echo $dll_names)"

# A host built from the installed folder alone imports every export from
# Brisko.dll, whichever import library it was linked with.
for library in libBrisko.dll.a Brisko.lib; do
    host="$scratch/host-$library.exe"
    if ! "$cc" -std=c11 -pedantic-errors -Wall -Wextra -Werror -I"$prefix/include" \
        "$source_dir/tests/header/host_c.c" "$prefix/lib/$library" -o "$host" 2>"$scratch/cc.log"; then
        cat "$scratch/cc.log"
        fail "a C host does not build against include/Brisko.h and lib/$library"
        continue
    fi
    "$objdump" -p "$host" >"$scratch/host.txt"
    imported=$(awk '/DLL Name:/ { inside = ($3 == "Brisko.dll"); next }
        NF == 0 { inside = 0 }
        inside && NF == 3 && $1 ~ /^[0-9a-f]+$/ && $2 ~ /^[0-9]+$/ { print $3 }' "$scratch/host.txt" | sort)
    [ "$imported" = "$def_names" ] || fail "a host linked with $library imports from Brisko.dll: $(echo $imported)"
done

if [ "$failures" -ne 0 ]; then
    echo "Installed files:"
    (cd "$prefix" && find . -type f | sort)
    exit 1
fi
echo "install layout: all checks passed ($(cd "$prefix" && find . -type f | wc -l) files)"
