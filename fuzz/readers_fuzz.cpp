// Fuzz target: any text in the dialog's number boxes, through the readers that turn the
// product list's text and the two blink times into call arguments.
//
// Input: byte 0 bit 0 picks the character width: 0 reads the rest as 16-bit units, as
// the dialog's wide text is on Windows; 1 reads it as 32-bit values, any wchar_t at all.
// The units are split at each 0 into the product text, the high time and the low time.
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

#include "app/readers.h"
#include "fuzz_check.h"

using namespace kestrum;

namespace {

bool ascii_space(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'\f' || c == L'\r'; }

// The C library's conversion, clamped to 32 bits, on ASCII text.
std::int32_t reference_decimal(const wchar_t* text) {
    while (ascii_space(*text)) ++text;
    if (!(*text == L'+' || *text == L'-' || (*text >= L'0' && *text <= L'9'))) return 0;
    errno = 0;
    const long long v = std::wcstoll(text, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(v);
}

// The reader's own view of one character, taken from two probes: after a "1" a digit d
// gives 10 + d; before a "7" a skipped blank gives 7. Which characters are digits and
// blanks is checked against the runtime itself under Wine; here the fuzzer checks that
// whole texts of them read as the C library reads their ASCII equivalents: signs,
// saturation and where reading stops.
wchar_t ascii_equivalent(wchar_t c) {
    if (c == L'+' || c == L'-') return c;
    const wchar_t after_one[] = {L'1', c, 0};
    const std::int32_t digit = decimal_to_long(after_one) - 10;
    if (digit >= 0 && digit <= 9) return static_cast<wchar_t>(L'0' + digit);
    const wchar_t before_seven[] = {c, L'7', 0};
    if (decimal_to_long(before_seven) == 7) return L' ';
    return L'x';
}

std::int32_t reference_for(const wchar_t* text) {
    std::vector<wchar_t> ascii;
    for (; *text != 0; ++text) ascii.push_back(ascii_equivalent(*text));
    ascii.push_back(0);
    return reference_decimal(ascii.data());
}

std::int32_t wrap32(std::int64_t v) {
    const auto bits = static_cast<std::uint32_t>(static_cast<std::uint64_t>(v));
    std::int32_t s;
    std::memcpy(&s, &bits, sizeof s);
    return s;
}

std::int32_t reference_product_id(std::int32_t n) {
    const std::int64_t rest = n % 100;
    return wrap32(static_cast<std::int64_t>(n / 100) * 256 + (rest / 10) * 16 + rest % 10);
}

std::uint8_t reference_blink(std::int32_t high, std::int32_t low) {
    return static_cast<std::uint8_t>((static_cast<std::int64_t>(high) * 16 + low) & 0xFF);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool wide_units = (data[0] & 1) != 0;
    const std::size_t unit = wide_units ? 4 : 2;

    std::vector<wchar_t> units;
    for (std::size_t at = 1; at + unit <= size; at += unit) {
        if (wide_units) {
            std::int32_t v;
            std::memcpy(&v, data + at, sizeof v);
            units.push_back(static_cast<wchar_t>(v));
        } else {
            units.push_back(static_cast<wchar_t>(data[at] | data[at + 1] << 8));
        }
    }
    units.push_back(0);

    // Up to three texts, each ending at a 0; missing ones are empty.
    const wchar_t* texts[3] = {L"", L"", L""};
    std::size_t start = 0;
    for (int t = 0; t < 3 && start < units.size(); ++t) {
        texts[t] = &units[start];
        start += std::wcslen(&units[start]) + 1;
    }

    std::int32_t values[3];
    for (int t = 0; t < 3; ++t) {
        values[t] = decimal_to_long(texts[t]);
        CHECK(values[t] == reference_for(texts[t]));
    }
    CHECK(product_id_from_number(values[0]) == reference_product_id(values[0]));
    CHECK(blink_time_from(values[1], values[2]) == reference_blink(values[1], values[2]));
    CHECK(decimal_to_long(nullptr) == 0);
    return 0;
}
