#!/usr/bin/env bash
# A log that an earlier, failing run left with a whole token in it must not
# fail the next run: the run's first step clears the logs, and the token check
# then answers for the run's own lines only. Played on a scratch data folder:
# the stale log fails the check, the run-start step clears it, and a fresh
# clean log passes.
set -euo pipefail
build_dir=${1:?usage: stale-log.sh BUILD_DIR SOURCE_DIR}
source_dir=${2:?usage: stale-log.sh BUILD_DIR SOURCE_DIR}
checker="$build_dir/tests/reliability_tests.exe"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
data="$scratch/ArdentisKvr"
mkdir -p "$data/Logs/client_tests" "$data/Logs/host_tests"

stale="$data/Logs/client_tests/client_tests.log"
{ printf '\xff\xfe'; printf '%s\r\n' \
    '01/12/26 10:00:00:001 [P:  100][T:  101] [INFO ] - BriskoServer::GetSessionToken2 - 0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0' \
    '01/12/26 10:00:00:002 [P:  100][T:  101] [INFO ] - packet "tok-SECRET-7f3e9a1c-5b2d"' | iconv -f UTF-8 -t UTF-16LE; } > "$stale"

check() {
    BRISKO_SECRETS_SOURCES="$(winepath -w "$source_dir" 2>/dev/null)" \
        BRISKO_SECRETS_LOGS="$(winepath -w "$data" 2>/dev/null)" \
        wine "$checker" --gtest_filter=Secrets.NoLogHoldsAWholeSessionToken > "$scratch/check.txt" 2>&1
}

if check; then
    echo "FAIL: the stale log's tokens were not found by the check"
    cat "$scratch/check.txt"
    exit 1
fi
grep -q "whole token in" "$scratch/check.txt" || { echo "FAIL: the check failed for another reason"; cat "$scratch/check.txt"; exit 1; }

bash "$source_dir/../scripts/wine-prefix.sh" clear-logs "$data"
[ ! -e "$stale" ] || { echo "FAIL: the run-start step left the stale log"; exit 1; }

fresh="$data/Logs/host_tests/host_tests.log"
{ printf '\xff\xfe'; printf '%s\r\n' \
    '13/12/26 05:00:00:001 [P:  200][T:  201] [INFO ] - BriskoServer::GetSessionToken - retCode=0, Token=tok-'$'\xe2\x80\xa6''(24)' | iconv -f UTF-8 -t UTF-16LE; } > "$fresh"
if ! check; then
    echo "FAIL: a fresh run's clean log failed the check"
    cat "$scratch/check.txt"
    exit 1
fi
echo "stale log: failed the check before the run-start step, cleared by it; the fresh log passed"
