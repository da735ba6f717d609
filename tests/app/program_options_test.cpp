// Kestrum.exe's command line, read and explained: what each argument asks for, and the
// usage laid out so that no line breaks inside a word.
#include "app/program_options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kestrum::ProgramRequest;
using Kind = ProgramRequest::Kind;

// Splits at newlines only. A blank line inside the text comes back as an empty string, but a
// newline at the very end adds no further line.
std::vector<std::wstring> lines_of(const std::wstring& text) {
    std::vector<std::wstring> lines;
    std::wstringstream in(text);
    for (std::wstring line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Any run of blanks or newlines separates words, so two layouts of one text give equal lists when
// they differ only in breaks and indentation.
std::vector<std::wstring> words_of(const std::wstring& text) {
    std::vector<std::wstring> words;
    std::wstringstream in(text);
    for (std::wstring word; in >> word;) words.push_back(word);
    return words;
}

TEST(ProgramOptions, EachArgumentAsksForItsOwnRun) {
    const struct {
        std::vector<std::wstring> arguments;
        Kind kind;
        std::vector<std::uint16_t> ids;
        std::wstring problem;  // the beginning of it
    } cases[] = {
        {{}, Kind::RealDevices, {}, L""},
        {{L"--simulate"}, Kind::Simulate, {0x261}, L""},
        {{L"--simulate=261,0x289"}, Kind::Simulate, {0x261, 0x289}, L""},
        {{L"--version"}, Kind::Version, {}, L""},
        {{L"--help"}, Kind::Help, {}, L""},
        {{L"--no-such-option"}, Kind::Refused, {}, L"Unknown option: --no-such-option"},
        {{L"-version"}, Kind::Refused, {}, L"Unknown option: -version"},
        {{L"--simulate=261,261"}, Kind::Refused, {}, L"--simulate: '261' is listed twice"},
        {{L"--version", L"--help"}, Kind::Refused, {}, L"Too many arguments."},
    };
    for (const auto& c : cases) {
        // Labels failures with the first argument only, so the two-argument case also reports as
        // --version.
        const std::wstring what = c.arguments.empty() ? L"(none)" : c.arguments[0];
        const ProgramRequest request = kestrum::read_program_arguments(c.arguments);
        EXPECT_EQ(request.kind, c.kind) << what;
        EXPECT_EQ(request.product_ids, c.ids) << what;
        // Only the beginning is compared, and an empty expectation matches any problem; the next
        // check is what holds accepted requests to an empty problem and refused ones to a
        // non-empty one.
        EXPECT_EQ(request.problem.substr(0, c.problem.size()), c.problem) << what << ": " << request.problem;
        EXPECT_EQ(request.problem.empty(), c.kind != Kind::Refused) << what;
    }
}

// At 9 columns "one two" takes 7 and adding " three" would make 13, so the line breaks there;
// "three four" is 10, one too many. "  indented" fills its 10 columns exactly, and the lines that
// continue it repeat its two-space indent. In "a  b" the break swallows both spaces.
TEST(ProgramOptions, WrapsAtSpacesOnlyAndKeepsEveryWord) {
    const struct {
        std::wstring text;
        std::size_t columns;
        std::wstring laid_out;
    } cases[] = {
        {L"short line\n\nanother", 20, L"short line\n\nanother"},
        {L"one two three four", 9, L"one two\nthree\nfour"},
        {L"--simulate=261,289 against the listed", 12, L"--simulate=261,289\nagainst the\nlisted"},
        {L"  indented words go on", 10, L"  indented\n  words go\n  on"},
        {L"a  b", 2, L"a\nb"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kestrum::wrap_words(c.text, c.columns), c.laid_out) << c.text;
    }
}

// The usage in a message box and on a console: each line within its width (a word longer
// than the width would stand alone), every word of the text kept whole and in order.
TEST(ProgramOptions, UsageFitsItsWidthWithEveryWordWhole) {
    const std::wstring console = kestrum::program_usage(kestrum::kConsoleColumns);
    for (const std::size_t columns : {kestrum::kMessageBoxColumns, kestrum::kConsoleColumns}) {
        const std::wstring usage = kestrum::program_usage(columns);
        for (const std::wstring& line : lines_of(usage)) {
            EXPECT_TRUE(line.size() <= columns || words_of(line).size() == 1) << columns << ": " << line;
            // A break after a hyphen would pass the width check above, so it is looked for
            // separately.
            EXPECT_NE(line.back(), L'-') << "a line ends inside an option: " << line;
        }
        // Catches a word split, lost or reordered at the message box width; at the console width
        // the text is compared with itself.
        EXPECT_EQ(words_of(usage), words_of(console)) << columns;
        EXPECT_NE(usage.find(L"--simulate=261,289"), std::wstring::npos) << usage;
        EXPECT_NE(usage.find(L"--version"), std::wstring::npos) << usage;
    }
    // Fails if the width is ignored, since both layouts would then have the same number of lines.
    EXPECT_GT(lines_of(kestrum::program_usage(kestrum::kMessageBoxColumns)).size(), lines_of(console).size());
}

}  // namespace
