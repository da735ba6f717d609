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
page_options=$(echo "$page" | page_options)
same_options "$help_options" "$page_options" || status=1

codes=$(echo "$help" | sed -n '/^Exit status:/,/^$/p' | sed -n 's/^  \([0-9]\)  .*/\1/p')
for n in $codes; do
    echo "$page" | grep -qx "\.B $n" || { echo "man page lacks the exit status $n" >&2; status=1; }
done

# The page as man shows it: every word in capitals of its text (headings, the header and the
# footer left out) is a placeholder or a word of the help, or a signal's name; a placeholder
# the formatting garbles (a font escape inside a macro's argument) shows up here.
command -v groff >/dev/null || { echo "groff is missing (Debian: groff-base, through man-db)" >&2; exit 1; }
help_words=$(echo "$help" | grep -oE '\b[A-Z][A-Z_]+\b' | sort -u)
for word in $(groff -man -Tascii -P-cbou "$2" 2>/dev/null | grep '^ ' | grep -oE '\b[A-Z][A-Z_]+\b' | sort -u); do
    case $word in SIG[A-Z]* | CI) continue ;; esac
    echo "$help_words" | grep -qx "$word" || { echo "man page shows $word, which --help does not" >&2; status=1; }
done

[ $status -eq 0 ] && echo "man page covers $(echo $commands | wc -w) commands, $(echo $help_options | wc -w) options, $(echo $codes | wc -w) exit statuses"
exit $status
