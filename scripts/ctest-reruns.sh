#!/bin/sh
# ctest-reruns.sh CTEST_ARGS...
# Runs ctest and ends with one line that counts the reruns. The win64 test preset runs a
# failing test again, up to three times in all (a Wine process has been seen to die at
# start-up now and then; the cause is not known). ctest prints each failed attempt with
# its output; this line makes sure a rerun is never lost in a passing summary.
set -u
log=$(mktemp)
status_file=$(mktemp)
trap 'rm -f "$log" "$status_file"' EXIT INT TERM

{ ctest "$@" 2>&1; echo $? >"$status_file"; } | tee "$log"
status=$(cat "$status_file")

# A first attempt is numbered "N/M Test #K: name"; a rerun is "    Test #K: name".
reruns=$(grep -cE '^ +Test +#[0-9]+: ' "$log" || true)
if [ "$reruns" -eq 0 ]; then
    echo "ctest: no test was run again"
else
    echo "ctest: $reruns rerun(s) of failed tests:"
    grep -E '^ +Test +#[0-9]+: ' "$log" | sed -E 's/^ +/  /; s/ \.+ */ /; s/\*+//g; s/ +/ /g'
fi
exit "$status"
