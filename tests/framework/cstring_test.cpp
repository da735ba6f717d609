/*
 * Checks a wide string class: printf-style formatting, comparison, appending and construction. The
 * helper w rebuilds a std::wstring from the pointer and the reported length, so a comparison
 * through it checks the text and GetLength together. The tests share no state, and several pass a
 * string its own text as an argument.
 */
#include "framework/cstring.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::wstring w(const CString& s) { return std::wstring(s.GetString(), static_cast<std::size_t>(s.GetLength())); }

}  // namespace

TEST(CString, FormatsTheDialogsFormats) {
    CString a, b, c, d, e, f;
    a.Format(L"usb_io_output(0x%X,0,1,0,0,0);", 0x261);
    b.Format(L"usb_io_output(0x%X,0x%02X,1,0,0,0);", 0x261, 0x5);
    c.Format(L"0x%x", 0x289);
    d.Format(L"usb_io_init(0x%X);", 0);
    e.Format(L" pID:%X, Status:%02X, Button:%02X, Mask:%02X, Count:%d ", 0xABCD, 0x0A, 0, 0xFF, -1);
    f.Format(L"%s|%c|%5d|%-3d|%%", L"wide", L'k', 42, 7);
    EXPECT_EQ(w(a), L"usb_io_output(0x261,0,1,0,0,0);");
    EXPECT_EQ(w(b), L"usb_io_output(0x261,0x05,1,0,0,0);");
    EXPECT_EQ(w(c), L"0x289");
    EXPECT_EQ(w(d), L"usb_io_init(0x0);");
    EXPECT_EQ(w(e), L" pID:ABCD, Status:0A, Button:00, Mask:FF, Count:-1 ");
    EXPECT_EQ(w(f), L"wide|k|   42|7  |%");
}

TEST(CString, FormatsTextsOfAnyLength) {
    const std::wstring long_arg(10000, L'x');
    CString s;
    s.Format(L"[%s]", long_arg.c_str());
    EXPECT_EQ(s.GetLength(), 10002);
    EXPECT_EQ(w(s), L"[" + long_arg + L"]");

    // One small argument gives 10000 characters, so room for the result can't be judged from the
    // lengths of the arguments.
    s.Format(L"%10000d", 7);  // the width alone makes the text long
    ASSERT_EQ(s.GetLength(), 10000);
    EXPECT_EQ(w(s), std::wstring(9999, L' ') + L"7");

    // Conversions around and between long texts; a %-sequence inside an argument is text.
    const std::wstring percent(5000, L'%');
    s.Format(L"%s:%d:%s:%X", long_arg.c_str(), 261, percent.c_str(), 0x289);
    EXPECT_EQ(w(s), long_arg + L":261:" + percent + L":289");

    s.Format(L"");
    EXPECT_TRUE(s.IsEmpty());
}

TEST(CString, FormatMayReadItsOwnText) {
    CString s(L"%d-%d");
    // The format points into the buffer being replaced, so the result must be complete before the
    // old text is released.
    s.Format(s.GetString(), 1, 2);
    EXPECT_EQ(w(s), L"1-2");

    CString t(L"abc");
    // Both arguments read the target too; clearing it first would give an empty text.
    t.Format(L"%s%s", t.GetString(), t.GetString());
    EXPECT_EQ(w(t), L"abcabc");
}

TEST(CString, ComparesAndAppends) {
    CString s(L"261");
    EXPECT_TRUE(s == L"261");
    EXPECT_TRUE(L"261" == s);
    EXPECT_TRUE(s != L"262");
    EXPECT_TRUE(s == CString(L"261"));
    EXPECT_TRUE(CString(L"261") < CString(L"262"));
    EXPECT_LT(s.Compare(L"262"), 0);
    // A null pointer compares as smaller than any non-empty text.
    EXPECT_GT(s.Compare(nullptr), 0);

    s += L" ";
    s += CString(L"INPUT");
    s += L'!';
    EXPECT_EQ(w(s), L"261 INPUT!");
    EXPECT_EQ(w(CString(L"a") + CString(L"b")), L"ab");

    // Growing the buffer must keep the source readable until it is copied: 10 characters become
    // 20.
    s += s.GetString();  // appending its own text
    EXPECT_EQ(w(s), L"261 INPUT!261 INPUT!");

    const CString empty(nullptr);
    EXPECT_TRUE(empty.IsEmpty());
    EXPECT_EQ(empty.GetLength(), 0);
    EXPECT_STREQ(static_cast<LPCTSTR>(empty), L"");
    EXPECT_EQ(w(CString(L"abcdef", 3)), L"abc");
}
