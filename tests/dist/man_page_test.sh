#!/bin/sh
# man_page_test.sh KESTRUMCTL MAN_PAGE
# The manual page describes what `kestrumctl --help` offers: every command, every option and
# every exit status of the help appears in the page, and the page names no option that the
# help does not know.
set -eu
# shellcheck source=help_words.sh
. "$(dirname "$0")/help_words.sh"

help=$("$1" --help)
page=$(sed 's/\\-/-/g; s/\\f[BIRP]//g' "$2")
status=0

commands=$(echo "$help" | help_commands)
[ -n "$commands" ] || { echo "no commands found in --help" >&2; exit 1; }
for c in $commands; do
    echo "$page" | grep -Eq "^\.BI? $c( |$)" || { echo "man page lacks the command $c" >&2; status=1; }
done

help_options=$(echo "$help" | help_options)
page_options=$(echo "$page" | grep -oE -- '(^|[ ,"])--?[a-z][a-z-]*' | sed 's/^[ ,"]//' | sort -u)
for o in $help_options; do
    echo "$page_options" | grep -qx -- "$o" || { echo "man page lacks the option $o" >&2; status=1; }
done
for o in $page_options; do
    echo "$help_options" | grep -qx -- "$o" || { echo "man page names $o, which --help does not know" >&2; status=1; }
done

codes=$(echo "$help" | sed -n '/^Exit status:/,/^$/p' | sed -n 's/^  \([0-9]\)  .*/\1/p')
for n in $codes; do
    echo "$page" | grep -qx "\.B $n" || { echo "man page lacks the exit status $n" >&2; status=1; }
done

[ $status -eq 0 ] && echo "man page covers $(echo $commands | wc -w) commands, $(echo $help_options | wc -w) options, $(echo $codes | wc -w) exit statuses"
exit $status
