#!/usr/bin/env bash
# Holds the READMEs and docs to the trees they speak of: every relative path
# that a code block shows (fenced, or indented by four spaces) must exist, and
# the first word of every command line in a shell block must be a command on
# this machine or an existing file.
#
# - The repository's documents (README.md, docs/, the tools' and the
#   benchmarks' READMEs) may name files of the repository or of the install
#   tree (bin/, lib/, include/, toolchain/ ...).
# - The documents of the install tree (its README.md, docs/ and docs/tools/,
#   which the release zip holds as they are) may name only files of the
#   install tree: a repository path there points the reader of the zip at
#   nothing.
#
# Paths below build/ are left out (they exist only after a build), as are
# placeholders (<dir>, $VARIABLE, {pid}).
#
#   check-docs.sh BUILD_DIR        installs BUILD_DIR into a scratch folder
#   check-docs.sh --tree PREFIX    checks against an install tree as it is
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [ "${1:-}" = --tree ]; then
    prefix=$(cd "${2:?usage: check-docs.sh BUILD_DIR | --tree PREFIX}" && pwd)
else
    build_dir=$(cd "${1:?usage: check-docs.sh BUILD_DIR | --tree PREFIX}" && pwd)
    scratch=$(mktemp -d "$build_dir/docs-check.XXXXXX")
    trap 'rm -rf "$scratch"' EXIT
    prefix="$scratch/prefix"
    cmake --install "$build_dir" --prefix "$prefix" >"$scratch/install.log" 2>&1 || {
        cat "$scratch/install.log"
        exit 1
    }
fi

# Prints "line<TAB>path<TAB>P" for every relative path that a code block
# names, and "line<TAB>command<TAB>WORD" for the first word of every command
# line of a shell block (past assignments and `export`; a line that continues
# the one before has none).
code_items()
{
    awk '
        BEGIN { top = "^(scripts|tools|docs|src|include|data|tests|bench|cmake|bin|lib|toolchain)/[A-Za-z0-9_.*/-]*$" }
        function paths(text,    count, words, i, word) {
            gsub(/[ \t"\047(),;=]+/, " ", text)
            count = split(text, words, " ")
            for (i = 1; i <= count; i++) {
                word = words[i]
                sub(/^\.\//, "", word)
                sub(/[.:]+$/, "", word)
                if (word ~ top) printf "%d\tpath\t%s\n", NR, word
            }
        }
        function command(text,    count, words, i) {
            if (continued) { continued = (text ~ /\\$/); return }
            continued = (text ~ /\\$/)
            count = split(text, words, /[ \t]+/)
            for (i = 1; i <= count; i++) {
                if (words[i] == "" || words[i] == "$" || words[i] == "export" || words[i] ~ /^[A-Za-z_][A-Za-z0-9_]*=/) continue
                printf "%d\tcommand\t%s\n", NR, words[i]
                return
            }
        }
        /^[ \t]*(```|~~~)/ {
            if (fence) { fence = 0; next }
            fence = 1; continued = 0
            shell = ($0 ~ /(```|~~~)[ \t]*(sh|bash|shell|console)[ \t]*$/)
            next
        }
        fence { paths($0); if (shell) command($0); next }
        /^    / && (blank || indented) { indented = 1; blank = 0; paths($0); next }
        /^[ \t]*$/ { blank = 1; next }
        { blank = 0; indented = 0 }
    ' "$1"
}

failures=0
report()
{
    echo "$1:$2: $3"
    failures=$((failures + 1))
}

exists_in()
{
    local tree=$1 path=$2
    if [[ $path == *'*'* ]]; then
        compgen -G "$tree/$path" >/dev/null
    else
        [ -e "$tree/$path" ]
    fi
}

command_known()
{
    local word=$1
    case "$word" in
    "" | \#* | \\ | '}' | '{' | then | else | fi | do | done | for | if | while | export | cd | set | \
        local | echo | printf | '[' | test | . | source | read | exit | return | true | false) return 0 ;;
    esac
    command -v "$word" >/dev/null 2>&1
}

# check_document FILE NAME MODE: MODE repository (repository or install
# paths) or installed (install paths only).
check_document()
{
    local file=$1 name=$2 mode=$3 number kind value
    while IFS=$'\t' read -r number kind value; do
        if [ "$kind" = command ]; then
            case "$value" in
            \$* | *'<'*) ;;
            */*) exists_in "$root" "$value" || exists_in "$prefix" "$value" ||
                report "$name" "$number" "runs $value, which does not exist" ;;
            *) command_known "$value" || report "$name" "$number" "runs $value, which is no command on this machine" ;;
            esac
        elif [ "$mode" = installed ]; then
            exists_in "$prefix" "$value" && continue
            if exists_in "$root" "$value"; then
                report "$name" "$number" "names $value, which only the repository holds: the install tree and the release zip have no such file"
            else
                report "$name" "$number" "names $value, which the install tree does not hold"
            fi
        else
            exists_in "$root" "$value" || exists_in "$prefix" "$value" ||
                report "$name" "$number" "names $value, which is neither in the repository nor in the install tree"
        fi
    done < <(code_items "$file")
}

documents=0
for file in "$root/README.md" "$root"/docs/*.md "$root"/tools/*/README.md "$root"/bench/README.md; do
    [ -f "$file" ] || continue
    check_document "$file" "${file#"$root/"}" repository
    documents=$((documents + 1))
done
while IFS= read -r file; do
    check_document "$file" "${file#"$prefix/"} (install tree)" installed
    documents=$((documents + 1))
done < <(find "$prefix" -maxdepth 1 -name '*.md'; find "$prefix/docs" -name '*.md' 2>/dev/null | sort)

if [ "$failures" -ne 0 ]; then
    echo "docs: $failures paths or commands in code blocks do not exist (fix the document, or the tree)"
    exit 1
fi
echo "docs: every path and command in the code blocks of $documents documents exists"
