#!/usr/bin/env bash
# README.md shows some tested files whole, between marker lines:
#
#   <!-- file: tests/consumer/host.c -->
#   ```c
#   ...the file...
#   ```
#   <!-- end of file -->
#
# --write copies the files into their blocks; --check (the tests run it)
# fails when a block differs from its file, so the README cannot rot.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
readme="$root/README.md"
mode=${1:---check}

fence_language()
{
    case "$1" in
    *.c | *.h) echo c ;;
    *CMakeLists.txt | *.cmake) echo cmake ;;
    *) echo "" ;;
    esac
}

rendered=$(mktemp)
trap 'rm -f "$rendered"' EXIT
inside=
blocks=0
while IFS= read -r line || [ -n "$line" ]; do
    if [ -n "$inside" ]; then
        if [ "$line" = "<!-- end of file -->" ]; then
            printf '%s\n' "$line" >>"$rendered"
            inside=
        fi
        continue
    fi
    printf '%s\n' "$line" >>"$rendered"
    if [[ $line =~ ^\<!--\ file:\ (.+)\ --\>$ ]]; then
        file=${BASH_REMATCH[1]}
        [ -f "$root/$file" ] || { echo "README.md names $file, which does not exist" >&2; exit 1; }
        {
            printf '```%s\n' "$(fence_language "$file")"
            cat "$root/$file"
            printf '```\n'
        } >>"$rendered"
        inside=1
        blocks=$((blocks + 1))
    fi
done <"$readme"
[ -z "$inside" ] || { echo "README.md: a file block has no end marker" >&2; exit 1; }
[ "$blocks" -gt 0 ] || { echo "README.md shows no file block" >&2; exit 1; }

case "$mode" in
--write)
    cmp -s "$rendered" "$readme" || cp "$rendered" "$readme"
    ;;
--check)
    if ! diff -u "$readme" "$rendered"; then
        echo "README.md differs from the files it shows; run scripts/readme-blocks.sh --write" >&2
        exit 1
    fi
    echo "README.md: $blocks file blocks match their files"
    ;;
*)
    echo "usage: readme-blocks.sh --check|--write" >&2
    exit 2
    ;;
esac
