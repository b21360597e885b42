#!/usr/bin/env bash
# Brisko.lib as an MSVC team uses it: a C host that sees only the installed
# Brisko.h is compiled in MSVC mode (clang, x86_64-pc-windows-msvc; mingw's C
# headers stand in for the Windows SDK's, which are not on this machine) and
# linked by lld-link, LLVM's link.exe-compatible linker, against the installed
# Brisko.lib and a kernel32.lib, with no C runtime. Then it runs under Wine.
#
#   check-msvc-link.sh BUILD_DIR SOURCE_DIR CLANG LLD_LINK LLVM_DLLTOOL OBJDUMP      (WINEPREFIX set)
set -euo pipefail

build_dir=$(cd "${1:?usage: check-msvc-link.sh BUILD_DIR SOURCE_DIR CLANG LLD_LINK LLVM_DLLTOOL OBJDUMP}" && pwd)
source_dir=$(cd "${2:?}" && pwd)
clang=${3:?}
lld_link=${4:?}
dlltool=${5:?}
objdump=${6:?}
: "${WINEPREFIX:?}"
for tool in "$clang" "$lld_link" "$dlltool"; do
    command -v "$tool" >/dev/null || { echo "FAILED: $tool is missing (scripts/setup.sh installs it)"; exit 1; }
done
. "$source_dir/tests/install/suite-registry.sh"

scratch=$(mktemp -d "$build_dir/msvc-check.XXXXXX")
trap 'restore_registry; rm -rf "$scratch"' EXIT
prefix="$scratch/prefix"
cmake --install "$build_dir" --prefix "$prefix" >"$scratch/install.log" || {
    cat "$scratch/install.log"
    exit 1
}

# The three kernel32 functions the host calls, as an MSVC-style import library.
printf 'LIBRARY KERNEL32.dll\nEXPORTS\nGetStdHandle\nWriteFile\nExitProcess\n' >"$scratch/kernel32.def"
"$dlltool" -m i386:x86-64 -d "$scratch/kernel32.def" -l "$scratch/kernel32.lib"

"$clang" --target=x86_64-pc-windows-msvc -std=c11 -Wall -Wextra -Werror -O1 -fno-builtin \
    -I"$prefix/include" -isystem /usr/x86_64-w64-mingw32/include \
    -c "$source_dir/tests/install/msvc_host.c" -o "$scratch/msvc_host.obj"
"$lld_link" /nologo /nodefaultlib /entry:HostEntry /subsystem:console /machine:x64 \
    /out:"$scratch/msvc_host.exe" "$scratch/msvc_host.obj" "$prefix/lib/Brisko.lib" "$scratch/kernel32.lib"
cp "$prefix/bin/Brisko.dll" "$scratch/"

# Nothing but Brisko.dll and kernel32: a C runtime would hide a broken Brisko.lib.
dlls=$("$objdump" -p "$scratch/msvc_host.exe" | awk '/DLL Name:/ { print $3 }' | sort | tr '\n' ' ')
[ "$dlls" = "Brisko.dll KERNEL32.dll " ] || { echo "FAILED: the host imports $dlls"; exit 1; }

lay_out_suite "$prefix" "$scratch/suite"
status=0
output=$(cd "$scratch" && wine msvc_host.exe </dev/null 2>&1 | tr -d '\r') || status=$?
echo "$output"
[ "$status" -eq 0 ] || { echo "FAILED: msvc_host.exe exited with $status"; exit 1; }
grep -q '^msvc host: server, token, client and statistics through Brisko.lib$' <<<"$output" ||
    { echo "FAILED: msvc_host.exe did not finish its calls"; exit 1; }
echo "msvc link: an lld-link host ran against Brisko.lib"
