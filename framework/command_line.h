// Splitting a program's command line into its arguments, by the rules Windows programs
// use (GetCommandLineW gives one string). Portable: every build tests it. Done here rather
// than with the shell library's CommandLineToArgvW, which would be the only reason for the
// program to load the shell library at start.
//
// The program's name comes first: it runs to the next space or tab, or, when it begins
// with a double quote, to the next double quote; backslashes in it are plain characters.
// After it, arguments are separated by spaces and tabs outside double quotes. A double
// quote starts or ends a quoted part and is itself dropped; inside a quoted part, two
// double quotes in a row stand for one. Backslashes count only before a double quote:
// 2n of them give n backslashes and the quote starts or ends a quoted part; 2n + 1 give
// n backslashes and a literal double quote. `""` on its own is an empty argument.
#pragma once

#include <string>
#include <vector>

namespace kestrum::fw {

// The arguments after the program's name; empty when there are none.
std::vector<std::wstring> command_line_arguments(const wchar_t* command_line);

}  // namespace kestrum::fw
