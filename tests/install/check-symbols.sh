#!/usr/bin/env bash
# The shipped Brisko.dll and its symbols, as a Windows team gets them in the
# install tree: the DLL has no debug section and no symbol table, its debug
# directory names Brisko.pdb (by name, not by a path of the build machine)
# with the PDB's own GUID and age, and addresses in the DLL resolve to
# function names and source lines through that PDB alone, as a debugger
# resolves the frames of a crash dump. The PDB names the library's sources
# relative to the repository (src\api\ClientExports.cpp), none by a path of
# the build machine.
#
#   check-symbols.sh BUILD_DIR
set -euo pipefail

build_dir=$(cd "${1:?usage: check-symbols.sh BUILD_DIR}" && pwd)
for tool in llvm-readobj-14 llvm-pdbutil-14 llvm-symbolizer-14 llvm-objdump-14 llvm-cxxfilt-14; do
    command -v "$tool" >/dev/null || { echo "FAILED: $tool is missing (scripts/setup.sh installs llvm-14)"; exit 1; }
done

scratch=$(mktemp -d "$build_dir/symbols-check.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
fail()
{
    echo "FAILED: $*"
    failures=$((failures + 1))
}

cmake --install "$build_dir" --prefix "$scratch/prefix" >"$scratch/install.log" || {
    cat "$scratch/install.log"
    exit 1
}
bin="$scratch/prefix/bin"
dll="$bin/Brisko.dll"
[ -f "$bin/Brisko.pdb" ] || { echo "FAILED: the install tree has no bin/Brisko.pdb"; exit 1; }

# Nothing for a debugger but the debug directory: no DWARF, no symbol table.
sections=$(llvm-objdump-14 --section-headers "$dll")
if grep -qE '\.debug_' <<<"$sections"; then
    fail "Brisko.dll still has debug sections: $(grep -oE '\.debug_[a-z_]+' <<<"$sections" | tr '\n' ' ')"
fi
symbols=$(llvm-readobj-14 --file-headers "$dll" | sed -n 's/^ *SymbolCount: //p')
[ "$symbols" = 0 ] || fail "Brisko.dll still has a symbol table ($symbols symbols)"

# The debug directory names the PDB and carries the PDB's own identity.
directory=$(llvm-readobj-14 --coff-debug-directory "$dll")
pdb_name=$(sed -n 's/^ *PDBFileName: //p' <<<"$directory")
[ "$pdb_name" = "Brisko.pdb" ] || fail "the debug directory names '$pdb_name', expected Brisko.pdb"
dll_age=$(sed -n 's/^ *PDBAge: //p' <<<"$directory")
# The directory prints the GUID's bytes as stored; the PDB prints the GUID
# with its first three fields little-endian.
dll_guid=$(sed -n 's/^ *PDBGUID: (\(.*\))$/\1/p' <<<"$directory" |
    awk '{ printf "%s%s%s%s-%s%s-%s%s-%s%s-%s%s%s%s%s%s", $4,$3,$2,$1, $6,$5, $8,$7, $9,$10, $11,$12,$13,$14,$15,$16 }')
summary=$(llvm-pdbutil-14 dump -summary "$bin/Brisko.pdb")
pdb_guid=$(sed -n 's/^ *GUID: {\(.*\)}$/\1/p' <<<"$summary")
pdb_age=$(sed -n 's/^ *Age: //p' <<<"$summary")
[ -n "$dll_guid" ] && [ "${dll_guid^^}" = "${pdb_guid^^}" ] ||
    fail "the DLL asks for PDB {$dll_guid}, Brisko.pdb is {$pdb_guid}"
[ "$dll_age" = "$pdb_age" ] || fail "the DLL asks for age $dll_age, Brisko.pdb has $pdb_age"

# Resolved from the install tree: the DLL names only "Brisko.pdb", which the
# symbolizer looks for in its working folder, as a debugger beside the DLL.
symbolize()
{
    (cd "$bin" && llvm-symbolizer-14 --obj=Brisko.dll --relative-address --functions=linkage "$1")
}
check_address()
{
    local rva=$1 expected=$2
    local output function location
    output=$(symbolize "$rva")
    function=$(sed -n 1p <<<"$output")
    location=$(sed -n 2p <<<"$output")
    [ "$function" = "$expected" ] || fail "$rva resolves to '$function', expected $expected"
    # Relative to the repository, as the PDB names its sources: never a
    # path of the build machine.
    [[ $location =~ ^src\\[^:]+\.(cpp|h):[1-9][0-9]*: ]] ||
        fail "$rva ($expected) has no source line in src\\ relative to the repository: '$location'"
}

# The exports, at their entry and a few bytes in.
exports=$(llvm-readobj-14 --coff-exports "$dll")
for name in CreateServer GetSessionToken CreateClient Scan CancelScan DestroyClient; do
    rva=$(awk -v name="$name" '$1 == "Name:" { current = $2 } $1 == "RVA:" && current == name { print $2 }' <<<"$exports")
    if [ -z "$rva" ]; then
        fail "no export $name"
        continue
    fi
    check_address "$rva" "$name"
    check_address "$(printf '0x%X' $((rva + 4)))" "$name"
done

# Internal member functions, which the DLL does not name at all: their
# addresses come from the PDB's public symbols (section and offset, as the
# linker placed them), their names from its procedure records, which the
# symbolizer reads.
declare -A section_rva
while read -r number rva; do
    section_rva[$number]=$rva
done < <(llvm-readobj-14 --sections "$dll" | awk '$1 == "Number:" { n = $2 } $1 == "VirtualAddress:" { print n, $2 }')
checked=0
while read -r mangled section offset; do
    name=$(llvm-cxxfilt-14 "$mangled")
    check_address "$(printf '0x%X' $((section_rva[$((10#$section))] + 10#$offset)))" "$name"
    checked=$((checked + 1))
done < <(llvm-pdbutil-14 dump -publics "$bin/Brisko.pdb" |
    awk '/S_PUB32/ { name = $NF; gsub(/`/, "", name) }
         /flags = function, addr = / { split($NF, at, ":"); print name, at[1], at[2] }' |
    grep -E '^_ZN(12BriskoClient|12BriskoServer|8SMIPCKVR|6Logger)[0-9]' | sort -u -k1,1 | head -n 6)
[ "$checked" -ge 4 ] || fail "only $checked internal functions found in Brisko.pdb"

# No source of the repository under the build machine's path, nor a path
# that climbs out of a build folder.
machine_paths=$(llvm-pdbutil-14 dump -files "$bin/Brisko.pdb" | grep -E '^- ' | grep -vE '\) /usr/' |
    grep -E '\) (/|[A-Za-z]:)|\.\.' | head -n 3 || true)
[ -z "$machine_paths" ] || fail "Brisko.pdb names sources by the build machine's paths: $machine_paths"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "Brisko.dll: no debug sections, Brisko.pdb named and matching, $((checked + 12)) addresses resolved"
