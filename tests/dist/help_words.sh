# Sourced by the tests that hold something to a program's --help: the words of a help text
# (standard input), one per line.

# The commands listed under "Commands".
help_commands() { sed -n '/^Commands/,/^$/p' | sed -n 's/^  \([a-z][a-z]*\) .*/\1/p'; }

# Every option named anywhere in the text (--simulate[=LIST] as --simulate), sorted.
help_options() { grep -oE -- '(^|[ ,])--?[a-z][a-z-]*' | sed 's/^[ ,]//' | sort -u; }

# Every option a manual page (its text, with \- and font escapes removed) names, sorted.
page_options() { grep -oE -- '(^|[ ,"])--?[a-z][a-z-]*' | sed 's/^[ ,"]//' | sort -u; }

# same_options HELP_OPTIONS PAGE_OPTIONS: says each option one list has and the other lacks;
# false when there is one.
same_options() {
    _same=0
    for _o in $1; do
        echo "$2" | grep -qx -- "$_o" || { echo "man page lacks the option $_o" >&2; _same=1; }
    done
    for _o in $2; do
        echo "$1" | grep -qx -- "$_o" || { echo "man page names $_o, which --help does not know" >&2; _same=1; }
    done
    return $_same
}
