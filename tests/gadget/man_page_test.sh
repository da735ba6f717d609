#!/bin/sh
# man_page_test.sh KESTRUM_GADGET MAN_PAGE
# The manual page describes what `kestrum-gadget --help` offers: every option and control
# line of the help is in the page, and the page names no option the help does not know.
set -eu
# shellcheck source=../dist/help_words.sh
. "$(dirname "$0")/../dist/help_words.sh"
help=$("$1" --help)
page=$(sed 's/\\-/-/g; s/\\f[BIRP]//g' "$2")
status=0
help_options=$(echo "$help" | help_options)
page_options=$(echo "$page" | page_options)
[ -n "$help_options" ] || { echo "no options found in --help" >&2; exit 1; }
same_options "$help_options" "$page_options" || status=1
verbs=$(echo "$help" | sed -n '/^Control lines/,/^$/p' | sed -n 's/^  \([a-z-]*\).*/\1/p')
[ -n "$verbs" ] || { echo "no control lines found in --help" >&2; exit 1; }
for v in $verbs; do
    echo "$page" | grep -Eq "^\.(B|BI|BR) $v( |$)" || { echo "man page lacks the control line $v" >&2; status=1; }
done
[ $status -eq 0 ] && echo "man page covers $(echo $help_options | wc -w) options and $(echo $verbs | wc -w) control lines"
exit $status
