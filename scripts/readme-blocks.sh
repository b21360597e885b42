#!/usr/bin/env bash
# README.md and the release zip's README (cmake/README-host.md.in) show some
# tested files whole, between marker lines:
#
#   <!-- file: tests/consumer/host.c -->
#   ```c
#   ...the file...
#   ```
#   <!-- end of file -->
#
# --write copies the files into their blocks; --check (the tests run it)
# fails when a block differs from its file, so the READMEs cannot rot: the
# tests build and run those very files.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:---check}

fence_language()
{
    case "$1" in
    *.c | *.h) echo c ;;
    *CMakeLists.txt | *.cmake) echo cmake ;;
    *.sh) echo sh ;;
    *) echo "" ;;
    esac
}

rendered=$(mktemp)
trap 'rm -f "$rendered"' EXIT

# Renders one document with its blocks filled from their files, into $rendered.
render()
{
    local readme=$1 name=$2 line file inside= blocks=0
    : >"$rendered"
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
            [ -f "$root/$file" ] || { echo "$name names $file, which does not exist" >&2; return 1; }
            {
                printf '```%s\n' "$(fence_language "$file")"
                cat "$root/$file"
                printf '```\n'
            } >>"$rendered"
            inside=1
            blocks=$((blocks + 1))
        fi
    done <"$readme"
    [ -z "$inside" ] || { echo "$name: a file block has no end marker" >&2; return 1; }
    [ "$blocks" -gt 0 ] || { echo "$name shows no file block" >&2; return 1; }
    block_count=$blocks
}

case "$mode" in
--write | --check) ;;
*)
    echo "usage: readme-blocks.sh --check|--write" >&2
    exit 2
    ;;
esac
status=0
for name in README.md cmake/README-host.md.in; do
    readme="$root/$name"
    render "$readme" "$name" || exit 1
    if [ "$mode" = --write ]; then
        cmp -s "$rendered" "$readme" || cp "$rendered" "$readme"
    elif ! diff -u "$readme" "$rendered"; then
        echo "$name differs from the files it shows; run scripts/readme-blocks.sh --write" >&2
        status=1
    else
        echo "$name: $block_count file blocks match their files"
    fi
done
exit "$status"
