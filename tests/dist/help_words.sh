# Sourced by the tests that hold something to `kestrumctl --help`: the words of a help text
# (standard input), one per line.

# The commands listed under "Commands".
help_commands() { sed -n '/^Commands/,/^$/p' | sed -n 's/^  \([a-z][a-z]*\) .*/\1/p'; }

# Every option named anywhere in the text (--simulate[=LIST] as --simulate), sorted.
help_options() { grep -oE -- '(^|[ ,])--?[a-z][a-z-]*' | sed 's/^[ ,]//' | sort -u; }
