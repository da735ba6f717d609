// The dialog's readers: list item text to product ID, time edits to blink byte.
#include <gtest/gtest.h>

#include <climits>

#include "app/readers.h"

namespace {

using kestrum::blink_time_from;
using kestrum::decimal_to_long;
using kestrum::product_id_from_number;

std::int32_t product_id_from_text(const wchar_t* text) { return product_id_from_number(decimal_to_long(text)); }

struct ProductCase {
    const wchar_t* text;
    std::int32_t expected;
};

TEST(ProductIdReader, ReadsDecimalDigitsAsHexadecimalDigits) {
    const ProductCase cases[] = {
        {L"261", 0x261},  {L"289", 0x289},   {L"269", 0x269},
        {L"281", 0x281},  {L"1234", 0xC34},                        // hundreds above 9 go on in steps of 0x100
        {L"2A1", 0x2},                                             // stops at the first non-digit
        {L"", 0},         {L"abc", 0},       {L"  \t261", 0x261},  // leading white space skipped
        {L"+261", 0x261}, {L"-261", -0x261},                       // a negative number: the negative of its magnitude
        {L"0", 0},        {L"7", 0x7},       {L"45", 0x45},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(product_id_from_text(c.text), c.expected)
            << "text \"" << testing::PrintToString(std::wstring(c.text)) << "\"";
    }
}

TEST(ProductIdReader, SaturatesBeyondTheRangeAndWrapsTheFormula) {
    EXPECT_EQ(decimal_to_long(L"99999999999"), INT_MAX);
    EXPECT_EQ(decimal_to_long(L"-99999999999"), INT_MIN);
    EXPECT_EQ(decimal_to_long(L"2147483647"), INT_MAX);
    EXPECT_EQ(decimal_to_long(L"-2147483648"), INT_MIN);
    EXPECT_EQ(decimal_to_long(L"2147483648"), INT_MAX);
    EXPECT_EQ(decimal_to_long(nullptr), 0);
    // 2147483647 = 21474836 hundreds, 47: 21474836 * 256 wraps in 32 bits.
    EXPECT_EQ(product_id_from_number(INT_MAX), static_cast<std::int32_t>(0x47u + 0x7Fu * 0u + 21474836u * 256u));
    EXPECT_EQ(product_id_from_text(L"99999999999"), product_id_from_number(INT_MAX));
    EXPECT_EQ(product_id_from_number(INT_MIN), static_cast<std::int32_t>(0u - (21474836u * 256u + 0x48u)));
}

struct TextCase {
    const wchar_t* text;
    std::int32_t expected;
};

// What the runtime's conversion reads beyond ASCII blanks and digits, and where it stops.
TEST(DecimalReader, ReadsAsTheRuntimeDoes) {
    const TextCase cases[] = {
        // every C blank leads, alone or mixed
        {L"\n7", 7},
        {L"\v7", 7},
        {L"\f7", 7},
        {L"\r7", 7},
        {L"\t7", 7},
        {L" \r\n\v\f\t-7", -7},
        // Unicode spaces: no-break, ideographic, em, narrow no-break, line separator
        {L"\u00A015", 15},
        {L"\u300015", 15},
        {L"\u200315", 15},
        {L"\u202F15", 15},
        {L"\u202815", 15},
        {L"\u3000-15", -15},
        // spaces the runtime does not skip: zero width, next line
        {L"\u200B15", 0},
        {L"\x0085"
         L"15",
         0},
        // decimal digits of other sets, mixed with ASCII ones
        {L"\uFF11\uFF15", 15},
        {L"\u0661\u0665", 15},
        {L"\u06F1\u06F5", 15},
        {L"\u0967\u096B", 15},
        {L"\u0E51\u0E55", 15},
        {L"\u1811\u1815", 15},
        {L"1\uFF15", 15},
        {L"-\uFF12\u0661", -21},
        {L"\uFF19\u0669\u06F9\u096F\u09EF\u0A6F\u0AEF\u0B6F\u0C6F", 999999999},
        // digits the runtime does not read: superscript, circled, Roman numeral, the next set's neighbours
        {L"\u00B9", 0},
        {L"\u2460", 0},
        {L"\u2160", 0},
        {L"\uFF1A", 0},
        {L"1\u066A", 1},
        {L"1\x065F", 1},
        // saturation whatever the digits past the range: 2^64 + 5 is not 5
        {L"18446744073709551621", 2147483647},
        {L"-18446744073709551621", -2147483647 - 1},
        {L"4294967301", 2147483647},
        {L"\uFF11\uFF18\uFF14\uFF14\uFF16\uFF17\uFF14\uFF14\uFF10\uFF17\uFF13\uFF17"
         L"\uFF10\uFF19\uFF15\uFF15\uFF11\uFF16\uFF12\uFF11",
         2147483647},
        {L"2147483647999", 2147483647},
        {L"-2147483649", -2147483647 - 1},
        // one sign, right before the digits
        {L"+-5", 0},
        {L"- 5", 0},
        {L"++5", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decimal_to_long(c.text), c.expected) << testing::PrintToString(std::wstring(c.text));
    }
}

struct BlinkCase {
    const wchar_t* high;
    const wchar_t* low;
    std::uint8_t expected;
};

TEST(BlinkTimeReader, PacksHighAndLowTimesWithoutClamping) {
    const BlinkCase cases[] = {
        {L"5", L"5", 0x55},
        {L"15", L"15", 0xFF},
        {L"8", L"0", 0x80},
        {L"1", L"20", 0x24},
        {L"16", L"0", 0x00},
        {L"", L"", 0x00},
        {L"1", L"", 0x10},
        {L"", L"3", 0x03},
        {L"\uFF11\uFF15", L"\u00A0\uFF10", 0xF0},  // pasted full-width, behind a no-break space
        {L"99999999999", L"99999999999", static_cast<std::uint8_t>((0x7FFFFFFFu * 16u + 0x7FFFFFFFu) & 0xFF)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(blink_time_from(decimal_to_long(c.high), decimal_to_long(c.low)), c.expected)
            << testing::PrintToString(std::wstring(c.high)) << " / " << testing::PrintToString(std::wstring(c.low));
    }
}

}  // namespace
