// What Kestrum.exe's command line asks for, and the texts the program shows about it.
// Portable: every build tests it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrum {

struct ProgramRequest {
    enum class Kind {
        RealDevices,  // no options: the modules attached to this computer
        Simulate,     // --simulate[=LIST]: product_ids
        Version,      // --version
        Help,         // --help
        Refused,      // anything else: problem says what was wrong
    };
    Kind kind = Kind::RealDevices;
    std::vector<std::uint16_t> product_ids;
    std::wstring problem;
};

// The arguments after the program's name.
ProgramRequest read_program_arguments(const std::vector<std::wstring>& arguments);

// Widths the texts are laid out for: a message box's text (narrow enough that the box
// never breaks a line of its own accord, in its font on Windows and under Wine), and a
// console.
inline constexpr std::size_t kMessageBoxColumns = 46;
inline constexpr std::size_t kConsoleColumns = 79;

// The usage, laid out for `columns`.
std::wstring program_usage(std::size_t columns);

// "Kestrum 1.0.0.1": the program's name and version.
std::wstring program_version_text();

// `text` with each line longer than `columns` broken at spaces into lines of at most
// `columns` characters; the continuation lines keep the line's indentation. A word is
// never broken: one longer than `columns` stands alone on its line.
std::wstring wrap_words(const std::wstring& text, std::size_t columns);

}  // namespace kestrum
