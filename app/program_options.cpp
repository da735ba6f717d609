#include "program_options.h"

#include <algorithm>
#include <string>

#include "sim/simulate_option.h"

namespace kestrum {
namespace {

// One paragraph a line; wrap_words() lays them out.
constexpr wchar_t kUsage[] =
    L"Usage: Kestrum.exe [--simulate[=261,289,...]]\n"
    L"\n"
    L"Without options Kestrum talks to the modules attached to this computer.\n"
    L"\n"
    L"--simulate runs it against one virtual module 261; --simulate=261,289 against the listed ones "
    L"(at most 256, none twice), each written as the product list writes it (or in hexadecimal, 0x261).\n"
    L"\n"
    L"Kestrum.exe --version shows the program's version, Kestrum.exe --help this text.";

std::string narrow(const std::wstring& w) {
    std::string s;
    for (wchar_t c : w) s.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return s;
}

std::size_t indentation(const std::wstring& line) {
    const std::size_t first = line.find_first_not_of(L' ');
    return first == std::wstring::npos ? line.size() : first;
}

// One line of wrap_words().
std::wstring wrap_line(const std::wstring& line, std::size_t columns) {
    if (line.size() <= columns) return line;
    const std::wstring indent(indentation(line), L' ');
    std::wstring out;
    std::wstring current = indent;
    std::size_t pos = indent.size();
    while (pos < line.size()) {
        const std::size_t end = std::min(line.find(L' ', pos), line.size());
        const std::wstring word = line.substr(pos, end - pos);
        pos = end + 1;
        if (word.empty()) continue;
        if (current.size() > indent.size() && current.size() + 1 + word.size() > columns) {
            out += current + L"\n";
            current = indent;
        }
        current += (current.size() > indent.size() ? L" " : L"") + word;
    }
    return out + current;
}

}  // namespace

ProgramRequest read_program_arguments(const std::vector<std::wstring>& arguments) {
    ProgramRequest request;
    if (arguments.empty()) return request;
    const std::wstring& first = arguments[0];
    if (arguments.size() > 1) {
        request.kind = ProgramRequest::Kind::Refused;
        request.problem = L"Too many arguments.";
        return request;
    }
    if (first == L"--version" || first == L"--help") {
        request.kind = first == L"--version" ? ProgramRequest::Kind::Version : ProgramRequest::Kind::Help;
        return request;
    }
    std::string error;
    switch (parse_simulate_argument(narrow(first), &request.product_ids, &error)) {
    case SimulateArgument::Accepted:
        request.kind = ProgramRequest::Kind::Simulate;
        return request;
    case SimulateArgument::Refused:
        request.kind = ProgramRequest::Kind::Refused;
        request.problem.assign(error.begin(), error.end());
        return request;
    case SimulateArgument::Other:
        break;
    }
    request.kind = ProgramRequest::Kind::Refused;
    request.problem = L"Unknown option: " + first;
    return request;
}

std::wstring program_usage(std::size_t columns) { return wrap_words(kUsage, columns); }

std::wstring program_version_text() {
    const std::string version = KESTRUM_PROGRAM_VERSION;  // project() in CMakeLists.txt, given by the build
    return L"Kestrum " + std::wstring(version.begin(), version.end());
}

std::wstring wrap_words(const std::wstring& text, std::size_t columns) {
    std::wstring out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(L'\n', start);
        out += wrap_line(text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start), columns);
        if (end == std::wstring::npos) return out;
        out += L"\n";
        start = end + 1;
    }
}

}  // namespace kestrum
