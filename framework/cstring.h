// CString: the framework's wide text (UTF-16 on Windows).
#pragma once

#include <windows.h>

#include <string>
#include <type_traits>

#ifndef UNICODE
#error "the framework is built for wide text: define UNICODE and _UNICODE"
#endif

class CString {
public:
    CString() = default;
    CString(LPCTSTR text);              // nullptr reads as empty
    CString(LPCTSTR text, int length);  // the first `length` characters (text holds them)
    CString(const CString&) = default;
    CString(CString&&) noexcept = default;
    CString& operator=(const CString&) = default;
    CString& operator=(CString&&) noexcept = default;
    CString& operator=(LPCTSTR text);

    int GetLength() const { return static_cast<int>(m_text.size()); }
    bool IsEmpty() const { return m_text.empty(); }
    void Empty() { m_text.clear(); }
    LPCTSTR GetString() const { return m_text.c_str(); }
    operator LPCTSTR() const { return m_text.c_str(); }

    // printf-style formatting with the system's wide conventions (%s takes a wide text).
    // Any length: the text is measured first, then formatted into a buffer of that size.
    // Arguments must be numbers or pointers; pass a CString as GetString(). An invalid
    // format leaves the text empty.
    template <class... Args>
    void Format(LPCTSTR format, Args... args) {
        static_assert(((std::is_arithmetic_v<Args> || std::is_enum_v<Args> || std::is_pointer_v<Args> ||
                        std::is_null_pointer_v<Args>)&&...),
                      "CString::Format takes numbers and pointers; pass a CString as GetString()");
        FormatArgs(format, args...);
    }
    void FormatV(LPCTSTR format, va_list args);

    int Compare(LPCTSTR text) const;  // <0, 0, >0, ordinal

    CString& operator+=(const CString& other);
    CString& operator+=(LPCTSTR text);
    CString& operator+=(wchar_t c);

    friend CString operator+(CString left, const CString& right) { return left += right; }
    friend bool operator==(const CString& a, const CString& b) { return a.m_text == b.m_text; }
    friend bool operator==(const CString& a, LPCTSTR b) { return a.Compare(b) == 0; }
    friend bool operator==(LPCTSTR a, const CString& b) { return b.Compare(a) == 0; }
    friend bool operator!=(const CString& a, const CString& b) { return !(a == b); }
    friend bool operator!=(const CString& a, LPCTSTR b) { return !(a == b); }
    friend bool operator!=(LPCTSTR a, const CString& b) { return !(a == b); }
    friend bool operator<(const CString& a, const CString& b) { return a.m_text < b.m_text; }

private:
    void FormatArgs(LPCTSTR format, ...);

    std::wstring m_text;
};
