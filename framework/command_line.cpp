/*
 * Turns one raw command line into a list of arguments in a single pass over the text. The
 * program's name is skipped first; after that each round of the outer loop skips blanks and builds
 * one argument, with `quoted` telling whether a blank ends it. A null command line gives an empty
 * list.
 */
#include "command_line.h"

namespace kestrum::fw {
namespace {

bool is_blank(wchar_t c) { return c == L' ' || c == L'\t'; }

}  // namespace

std::vector<std::wstring> command_line_arguments(const wchar_t* command_line) {
    std::vector<std::wstring> args;
    if (command_line == nullptr) return args;
    const wchar_t* p = command_line;

    // The program's name: no escapes, a quote only groups.
    if (*p == L'"') {
        ++p;
        while (*p != L'\0' && *p != L'"') ++p;
        if (*p == L'"') ++p;
    } else {
        while (*p != L'\0' && !is_blank(*p)) ++p;
    }

    for (;;) {
        while (is_blank(*p)) ++p;
        if (*p == L'\0') break;
        std::wstring arg;
        bool quoted = false;
        // The terminator ends the argument even inside an open quote, so an unclosed quote keeps
        // the text read so far.
        while (*p != L'\0' && (quoted || !is_blank(*p))) {
            if (*p == L'\\') {
                std::size_t backslashes = 0;
                while (*p == L'\\') {
                    ++backslashes;
                    ++p;
                }
                if (*p == L'"') {
                    // Three backslashes and a quote give 3 / 2 = 1 backslash plus a literal quote,
                    // as 3 is odd.
                    arg.append(backslashes / 2, L'\\');
                    if (backslashes % 2 == 1) {
                        arg.push_back(L'"');
                        ++p;
                    }
                    // An even count leaves the quote to the next round: it starts or ends
                    // a quoted part.
                } else {
                    arg.append(backslashes, L'\\');
                }
            } else if (*p == L'"') {
                if (quoted && p[1] == L'"') {
                    arg.push_back(L'"');
                    p += 2;
                } else {
                    quoted = !quoted;
                    ++p;
                }
            } else {
                arg.push_back(*p);
                ++p;
            }
        }
        args.push_back(std::move(arg));
    }
    return args;
}

}  // namespace kestrum::fw
