// The program's command line split into arguments by the rules Windows programs use.
#include "framework/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Args = std::vector<std::wstring>;

struct Case {
    const wchar_t* command_line;
    Args expected;
};

class CommandLine : public testing::TestWithParam<Case> {};

TEST_P(CommandLine, SplitsAsWindowsProgramsDo) {
    EXPECT_EQ(kestrum::fw::command_line_arguments(GetParam().command_line), GetParam().expected)
        << "command line: " << testing::PrintToString(std::wstring(GetParam().command_line));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    testing::Values(
        // The program's name alone, however it is written.
        Case{L"", {}}, Case{L"Kestrum.exe", {}}, Case{L"Kestrum.exe   \t", {}},
        Case{L"\"C:\\Program Files\\Kestrum\\Kestrum.exe\"", {}},
        // Backslashes and a quote in the name are not escapes; the name ends at its quote.
        Case{L"\"C:\\dir\\\"--simulate", {L"--simulate"}}, Case{L"C:\\a\\Kestrum.exe --simulate", {L"--simulate"}},
        Case{L"\"C:\\Program Files\\Kestrum.exe\" --simulate=261,289", {L"--simulate=261,289"}},
        // Spaces and tabs separate, runs of them count once.
        Case{L"k  a \t b\t\tc ", {L"a", L"b", L"c"}},
        // Quotes group and are dropped, also in the middle of an argument.
        Case{L"k \"a b c\" d e", {L"a b c", L"d", L"e"}}, Case{L"k --simulate=\"261, 289\"", {L"--simulate=261, 289"}},
        Case{L"k a\\\\\\b d\"e f\"g h", {L"a\\\\\\b", L"de fg", L"h"}},
        // Backslashes before a quote: 2n + 1 give a literal quote, 2n a group.
        Case{L"k \"ab\\\"c\" \"\\\\\" d", {L"ab\"c", L"\\", L"d"}}, Case{L"k a\\\\\\\"b c d", {L"a\\\"b", L"c", L"d"}},
        Case{L"k a\\\\\\\\\"b c\" d e", {L"a\\\\b c", L"d", L"e"}},
        // Two quotes inside a quoted part stand for one.
        Case{L"k \"a\"\"b\"", {L"a\"b"}},
        // An empty quoted argument is an argument; an unclosed quote runs to the end.
        Case{L"k \"\" x", {L"", L"x"}}, Case{L"k \"a b", {L"a b"}},
        // Trailing backslashes stay.
        Case{L"k a\\ b\\\\", {L"a\\", L"b\\\\"}}));

TEST(CommandLine, NoCommandLineHasNoArguments) { EXPECT_TRUE(kestrum::fw::command_line_arguments(nullptr).empty()); }

}  // namespace
