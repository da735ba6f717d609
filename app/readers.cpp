#include "readers.h"

#include <cstring>

namespace kestrum {
namespace {

// The white space the runtime's conversion skips: the C blanks, the no-break space, the
// ogham space mark, the typographic spaces, the line and paragraph separators, the narrow
// no-break space, the medium mathematical space and the ideographic space.
bool is_space(wchar_t c) {
    return (c >= L'\t' && c <= L'\r') || c == L' ' || c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The zeros of the decimal digit sets the runtime reads, in order: ASCII, Arabic-Indic,
// extended Arabic-Indic, Devanagari, Bengali, Gurmukhi, Gujarati, Oriya, Telugu, Kannada,
// Malayalam, Thai, Lao, Tibetan, Myanmar, Khmer, Mongolian and full-width. Each set is
// ten consecutive code points.
constexpr wchar_t kDigitZeros[] = {0x0030, 0x0660, 0x06F0, 0x0966, 0x09E6, 0x0A66, 0x0AE6, 0x0B66, 0x0C66,
                                   0x0CE6, 0x0D66, 0x0E50, 0x0ED0, 0x0F20, 0x1040, 0x17E0, 0x1810, 0xFF10};

// The value of a decimal digit of any of those sets, or -1.
int digit_value(wchar_t c) {
    for (const wchar_t zero : kDigitZeros) {
        if (c >= zero && c <= zero + 9) return static_cast<int>(c - zero);
    }
    return -1;
}

// Two's-complement view of an unsigned 32-bit value, without implementation-defined casts.
std::int32_t as_signed(std::uint32_t v) {
    std::int32_t s;
    std::memcpy(&s, &v, sizeof s);
    return s;
}

}  // namespace

std::int32_t decimal_to_long(const wchar_t* text) {
    if (text == nullptr) return 0;
    while (is_space(*text)) ++text;
    bool negative = false;
    if (*text == L'+' || *text == L'-') {
        negative = *text == L'-';
        ++text;
    }
    // Accumulate the magnitude, stopping the growth once it passes the range.
    const std::uint64_t limit = negative ? 2147483648ull : 2147483647ull;
    std::uint64_t magnitude = 0;
    for (int digit = digit_value(*text); digit >= 0; digit = digit_value(*++text)) {
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(digit);
        if (magnitude > limit) magnitude = limit + 1;  // saturated; keep reading digits
    }
    if (magnitude > limit) magnitude = limit;
    const std::uint32_t bits = static_cast<std::uint32_t>(magnitude);
    return negative ? as_signed(0u - bits) : as_signed(bits);
}

std::int32_t product_id_from_number(std::int32_t n) {
    const std::int32_t hundreds = n / 100;  // truncates toward zero
    const std::int32_t rest = n % 100;      // takes the sign of n
    const std::uint32_t value = static_cast<std::uint32_t>(hundreds) * 256u +
                                static_cast<std::uint32_t>(rest / 10) * 16u + static_cast<std::uint32_t>(rest % 10);
    return as_signed(value);
}

}  // namespace kestrum
