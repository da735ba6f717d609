// The dialog's number reader against the runtime's own conversion (_wtol) of the program's
// C runtime, on the same texts: every UTF-16 code unit as a digit, after a digit and as
// leading white space, and a table of signs, mixtures and values past the 32-bit range.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "app/readers.h"

namespace {

using kestrum::decimal_to_long;

std::string shown(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) {
        char unit[8];
        std::snprintf(unit, sizeof unit, "\\u%04X", static_cast<unsigned>(c));
        out += unit;
    }
    return out;
}

void expect_as_runtime(const std::wstring& text) {
    EXPECT_EQ(decimal_to_long(text.c_str()), ::_wtol(text.c_str())) << shown(text);
}

TEST(DecimalReaderAgainstRuntime, EveryCodeUnitAsDigitFollowerAndLeadingSpace) {
    for (unsigned unit = 1; unit <= 0xFFFF; ++unit) {
        const wchar_t c = static_cast<wchar_t>(unit);
        expect_as_runtime(std::wstring(1, c));           // a digit of its own?
        expect_as_runtime(std::wstring(L"1") + c);       // a digit that goes on a number?
        expect_as_runtime(std::wstring(1, c) + L"37");   // white space before a number?
        expect_as_runtime(std::wstring(1, c) + L"-37");  // ... and before its sign?
        if (HasFailure()) return;                        // one code unit's report is enough
    }
}

TEST(DecimalReaderAgainstRuntime, SignsMixturesAndSaturation) {
    const wchar_t* const texts[] = {
        L"",
        L"0",
        L"261",
        L"+261",
        L"-261",
        L"  \t261",
        L"\n\v\f\r7",
        L"2A1",
        L"+-5",
        L"-+5",
        L"- 5",
        L"++5",
        L"\uFF11\uFF15",
        L"\u0661\u0665",
        L"\u3000\u00A0\uFF11\uFF15",
        L"1\uFF15\u06695",
        L"-\uFF12\u0E51",
        L"\u200B15",
        L"\uFEFF15",
        L"\x0085"
        L"15",
        L"\u00B9",
        L"\u2460",
        L"\uFF1A",
        L"2147483647",
        L"2147483648",
        L"-2147483648",
        L"-2147483649",
        L"99999999999",
        L"-99999999999",
        L"4294967296",
        L"4294967301",
        L"-4294967301",
        L"9223372036854775807",
        L"9223372036854775808",
        L"18446744073709551616",
        L"18446744073709551621",
        L"-18446744073709551621",
        L"\uFF11\uFF18\uFF14\uFF14\uFF16\uFF17\uFF14\uFF14\uFF10\uFF17\uFF13\uFF17\uFF10\uFF19\uFF15\uFF15\uFF11\uFF16"
        L"\uFF12\uFF11",
        L"000000000000000000000000000000000000000000012",
        L"-0",
        L"1 2",
        L"12abc",
    };
    for (const wchar_t* text : texts) expect_as_runtime(text);
}

}  // namespace
