# Sourced by the install checks that run a host under Wine: lays out the
# suite's registry values for a scratch folder and puts back what was there
# before when the check ends. Needs WINEPREFIX.

brisko_saved_values=()

# The Windows form of a Linux path: Wine maps the root to Z:.
win_path()
{
    local path
    path=$(cd "$1" && pwd)
    printf 'Z:%s' "${path//\//\\}"
}

# The current data of a REG_SZ value, or nothing; status 1 when it is absent.
reg_get()
{
    wine reg query "$1" /v "$2" </dev/null 2>/dev/null | tr -d '\r' |
        awk -v name="$2" '$1 == name && $2 == "REG_SZ" { sub(/^[ \t]*[^ \t]+[ \t]+REG_SZ[ \t]+/, ""); print; found = 1 }
                          END { exit !found }'
}

reg_set()
{
    local old
    if old=$(reg_get "$1" "$2"); then
        brisko_saved_values+=("$1|$2|1|$old")
    else
        brisko_saved_values+=("$1|$2|0|")
    fi
    wine reg add "$1" /v "$2" /t REG_SZ /d "$3" /f </dev/null >/dev/null 2>&1
}

restore_registry()
{
    local entry key name had old
    for entry in "${brisko_saved_values[@]}"; do
        IFS='|' read -r key name had old <<<"$entry"
        if [ "$had" = 1 ]; then
            wine reg add "$key" /v "$name" /t REG_SZ /d "$old" /f </dev/null >/dev/null 2>&1 || true
        else
            wine reg delete "$key" /v "$name" /f </dev/null >/dev/null 2>&1 || true
        fi
    done
    brisko_saved_values=()
}

# An installed suite in `folder`: the sample language files from the install
# tree `prefix`, and its SDK simulator as the optimiser.
lay_out_suite()
{
    local prefix=$1 folder=$2
    mkdir -p "$folder/Suite" "$folder/Brisko/en"
    cp "$prefix/data/sample/en/resource.json" "$prefix/data/sample/en/Definitions.json" "$folder/Brisko/en/"
    reg_set 'HKLM\SOFTWARE\Ardentis' InstallPath "$(win_path "$folder/Suite")"
    reg_set 'HKLM\SOFTWARE\Ardentis' Lang en
    reg_set 'HKLM\SOFTWARE\Ardentis\Brisko' InstallPath "$(win_path "$folder/Brisko")"
    reg_set 'HKLM\SOFTWARE\WOW6432Node\Helvane\PC Brisko' AppDir "$(win_path "$prefix/bin")"
}
