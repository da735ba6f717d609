#!/bin/bash
# complete.sh SCRIPT COMMAND WORD...
# What the bash completion SCRIPT offers for the last WORD of "COMMAND WORD...", one per
# line: it is sourced, and the function that `complete -p COMMAND` names is called as bash
# calls it at a Tab (words split as bash splits them: --vcd=F is --vcd, =, F).
set -eu
script=$1
shift
# shellcheck disable=SC1090
. "$script"
function=$(complete -p "$1" | sed -n 's/.* -F \([^ ]*\) .*/\1/p')
[ -n "$function" ] || { echo "complete.sh: $script sets no completion function for $1" >&2; exit 1; }
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
COMP_LINE="$*"
COMP_POINT=${#COMP_LINE}
COMPREPLY=()
"$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
[ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}"
