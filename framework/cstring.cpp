/*
 * Implements wide text on top of one std::wstring, m_text. Null pointers are caught before they
 * reach it, since std::wstring must not be given one. Formatting goes from FormatArgs to FormatV,
 * which measures, writes into a separate buffer and swaps the result in; a failed format leaves
 * empty text.
 */
#include "cstring.h"

#include <cstdarg>
#include <cwchar>
#include <stdio.h>

CString::CString(LPCTSTR text) {
    if (text != nullptr) m_text = text;
}

CString::CString(LPCTSTR text, int length) {
    if (text != nullptr && length > 0) m_text.assign(text, static_cast<std::size_t>(length));
}

CString& CString::operator=(LPCTSTR text) {
    if (text == nullptr) {
        m_text.clear();
    } else {
        m_text = std::wstring(text);  // a copy first: `text` may point into this string
    }
    return *this;
}

void CString::FormatArgs(LPCTSTR format, ...) {
    va_list args;
    va_start(args, format);
    FormatV(format, args);
    va_end(args);
}

void CString::FormatV(LPCTSTR format, va_list args) {
    if (format == nullptr) {
        m_text.clear();
        return;
    }
    va_list measure;
    // Measuring uses up a va_list, so it gets a copy and `args` stays fresh for the real pass.
    va_copy(measure, args);
    const int needed = _vscwprintf(format, measure);
    va_end(measure);
    if (needed < 0) {
        m_text.clear();
        return;
    }
    // Format into a buffer of its own: `format` may point into this string.
    std::wstring text(static_cast<std::size_t>(needed) + 1, L'\0');
    const int written = _vsnwprintf(&text[0], text.size(), format, args);
    if (written < 0) {
        m_text.clear();
        return;
    }
    text.resize(static_cast<std::size_t>(written < needed ? written : needed));
    // Swapped in last, so an argument that points into this string is still readable while
    // formatting.
    m_text.swap(text);
}

int CString::Compare(LPCTSTR text) const { return m_text.compare(text != nullptr ? text : L""); }

CString& CString::operator+=(const CString& other) {
    m_text += other.m_text;
    return *this;
}

CString& CString::operator+=(LPCTSTR text) {
    if (text != nullptr) m_text += std::wstring(text);
    return *this;
}

CString& CString::operator+=(wchar_t c) {
    m_text += c;
    return *this;
}
