#include "readers.h"

#include <cstring>

namespace kestrum {
namespace {

bool is_space(wchar_t c) {
    return c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'\f' || c == L'\r';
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
    for (; *text >= L'0' && *text <= L'9'; ++text) {
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(*text - L'0');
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
                                static_cast<std::uint32_t>(rest / 10) * 16u +
                                static_cast<std::uint32_t>(rest % 10);
    return as_signed(value);
}

}  // namespace kestrum
