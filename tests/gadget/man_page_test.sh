#!/bin/sh
# man_page_test.sh KESTRUM_GADGET MAN_PAGE
# The manual page describes what `kestrum-gadget --help` offers: every option and control
# line of the help is in the page, and the page names no option the help does not know.
set -eu
help=$("$1" --help)
page=$(sed 's/\\-/-/g; s/\\f[BIRP]//g' "$2")
status=0
help_options=$(echo "$help" | grep -oE -- '(^|[ ,])--?[a-z][a-z-]*' | sed 's/^[ ,]//' | sort -u)
page_options=$(echo "$page" | grep -oE -- '(^|[ ,"])--?[a-z][a-z-]*' | sed 's/^[ ,"]//' | sort -u)
[ -n "$help_options" ] || { echo "no options found in --help" >&2; exit 1; }
for o in $help_options; do
    echo "$page_options" | grep -qx -- "$o" || { echo "man page lacks the option $o" >&2; status=1; }
done
for o in $page_options; do
    echo "$help_options" | grep -qx -- "$o" || { echo "man page names $o, which --help does not know" >&2; status=1; }
done
verbs=$(echo "$help" | sed -n '/^Control lines/,/^$/p' | sed -n 's/^  \([a-z-]*\).*/\1/p')
[ -n "$verbs" ] || { echo "no control lines found in --help" >&2; exit 1; }
for v in $verbs; do
    echo "$page" | grep -Eq "^\.(B|BI|BR) $v( |$)" || { echo "man page lacks the control line $v" >&2; status=1; }
done
[ $status -eq 0 ] && echo "man page covers $(echo $help_options | wc -w) options and $(echo $verbs | wc -w) control lines"
exit $status
