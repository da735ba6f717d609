#!/bin/sh
# completion_test.sh KESTRUMCTL COMPLETION_SCRIPT
# The bash completion offers what `kestrumctl --help` offers, so the two cannot drift: for
# the first word exactly the commands of the help; for an option before a command exactly
# the options of the help, and after each command exactly those of `kestrumctl COMMAND
# --help` (--simulate= counts as --simulate); `kestrumctl mo` completes to monitor; and
# after --edges the kinds of edge.
set -eu
here=$(dirname "$0")
# shellcheck source=help_words.sh
. "$here/help_words.sh"
kestrumctl=$1
script=$2
status=0

offered() { bash "$here/complete.sh" "$script" kestrumctl "$@"; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# check WHAT WANTED WORD...: the completions of "kestrumctl WORD..." are the words of WANTED.
check() {
    what=$1
    echo "$2" | sort -u >"$work/wanted"
    shift 2
    offered "$@" | sed 's/=$//' | sort -u >"$work/offered"
    missing=$(comm -23 "$work/wanted" "$work/offered" | tr '\n' ' ')
    extra=$(comm -13 "$work/wanted" "$work/offered" | tr '\n' ' ')
    [ -z "$missing" ] || { echo "$what: the completion lacks $missing" >&2; status=1; }
    [ -z "$extra" ] || { echo "$what: the completion offers ${extra}which the help does not name" >&2; status=1; }
}

help=$("$kestrumctl" --help)
commands=$(echo "$help" | help_commands)
[ -n "$commands" ] || { echo "no commands found in --help" >&2; exit 1; }
check "kestrumctl <Tab>" "$commands" ""
check "kestrumctl -<Tab>" "$(echo "$help" | help_options)" -
for c in $commands; do
    check "kestrumctl $c -<Tab>" "$("$kestrumctl" "$c" --help | help_options)" "$c" -
done
check "kestrumctl mo<Tab>" monitor mo
# The kinds of edge, the words monitor --edges takes.
check "kestrumctl monitor --edges <Tab>" "$(printf "%s\n" rising falling both)" monitor --edges ""
check "kestrumctl monitor --edges=r<Tab>" "--edges=rising" monitor --edges=r
check "kestrumctl monitor -e <Tab>" "$(printf "%s\n" rising falling both)" monitor -e ""

[ $status -eq 0 ] && echo "the completion offers the $(echo $commands | wc -w) commands and the options of each help"
exit $status
