// Wide texts the systems hand out (UTF-16 on Windows, UTF-32 elsewhere) as UTF-8.
#pragma once

#include <cstdint>
#include <string>

namespace kestrum {

// A character that is no Unicode scalar value (a lone surrogate, past U+10FFFF) becomes
// U+FFFD.
inline std::string utf8_from_wide(const wchar_t* text) {
    std::string out;
    if (text == nullptr) return out;
    const auto put = [&out](std::uint32_t c) {
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    };
    for (; *text != L'\0'; ++text) {
        std::uint32_t c = static_cast<std::uint32_t>(*text);
        if (sizeof(wchar_t) == 2) {
            c &= 0xFFFF;
            const std::uint32_t next = static_cast<std::uint32_t>(text[1]) & 0xFFFF;
            if (c >= 0xD800 && c <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
                ++text;
            }
        }
        put(c);
    }
    return out;
}

}  // namespace kestrum
