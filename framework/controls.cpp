/*
 * Turns method calls on a combo box and a status bar into window messages. Create makes the status
 * bar and stores its handle in m_hWnd; the other methods test that handle first and, without a
 * window, return an error value, zero or empty text. Texts are read in two steps: the length
 * first, then a copy into a buffer with room for it and its terminator.
 */
#include "controls.h"

#include <commctrl.h>

#include <string>

#include "app.h"

int CComboBox::GetCurSel() const {
    if (!::IsWindow(m_hWnd)) return CB_ERR;
    return static_cast<int>(::SendMessageW(m_hWnd, CB_GETCURSEL, 0, 0));
}

int CComboBox::SetCurSel(int nSelect) {
    if (!::IsWindow(m_hWnd)) return CB_ERR;
    return static_cast<int>(::SendMessageW(m_hWnd, CB_SETCURSEL, static_cast<WPARAM>(nSelect), 0));
}

int CComboBox::GetCount() const {
    if (!::IsWindow(m_hWnd)) return CB_ERR;
    return static_cast<int>(::SendMessageW(m_hWnd, CB_GETCOUNT, 0, 0));
}

int CComboBox::AddString(LPCTSTR lpszString) {
    if (!::IsWindow(m_hWnd)) return CB_ERR;
    return static_cast<int>(::SendMessageW(m_hWnd, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(lpszString)));
}

void CComboBox::GetLBText(int nIndex, CString& rString) const {
    rString.Empty();
    if (!::IsWindow(m_hWnd)) return;
    const LRESULT length = ::SendMessageW(m_hWnd, CB_GETLBTEXTLEN, static_cast<WPARAM>(nIndex), 0);
    if (length <= 0) return;  // CB_ERR for an index out of range
    std::wstring buffer(static_cast<std::size_t>(length) + 1, L'\0');
    const LRESULT copied =
        ::SendMessageW(m_hWnd, CB_GETLBTEXT, static_cast<WPARAM>(nIndex), reinterpret_cast<LPARAM>(&buffer[0]));
    if (copied <= 0) return;
    rString = CString(buffer.c_str(), static_cast<int>(copied < length ? copied : length));
}

BOOL CStatusBarCtrl::Create(DWORD dwStyle, const RECT& rect, CWnd* pParentWnd, UINT nID) {
    HWND parent = pParentWnd != nullptr ? pParentWnd->m_hWnd : nullptr;
    // For a child window the menu argument carries the control's ID, so dwStyle must include
    // WS_CHILD for nID to count.
    m_hWnd = ::CreateWindowExW(0, STATUSCLASSNAMEW, nullptr, dwStyle, rect.left, rect.top, rect.right - rect.left,
                               rect.bottom - rect.top, parent, reinterpret_cast<HMENU>(static_cast<UINT_PTR>(nID)),
                               AfxGetResourceHandle(), nullptr);
    return m_hWnd != nullptr;
}

BOOL CStatusBarCtrl::SetParts(int nParts, int* pWidths) {
    if (!::IsWindow(m_hWnd)) return FALSE;
    // Each entry is a right edge, not a width: {100, 250, -1} ends parts at 100 and 250 and runs
    // the last to the bar's right end.
    return static_cast<BOOL>(
        ::SendMessageW(m_hWnd, SB_SETPARTS, static_cast<WPARAM>(nParts), reinterpret_cast<LPARAM>(pWidths)));
}

int CStatusBarCtrl::GetParts(int nParts, int* pParts) const {
    if (!::IsWindow(m_hWnd)) return 0;
    return static_cast<int>(
        ::SendMessageW(m_hWnd, SB_GETPARTS, static_cast<WPARAM>(nParts), reinterpret_cast<LPARAM>(pParts)));
}

BOOL CStatusBarCtrl::SetText(LPCTSTR lpszText, int nPane, int nType) {
    if (!::IsWindow(m_hWnd)) return FALSE;
    // The part number sits in the low byte and the type above it: part 2 with type 0x100 sends
    // 0x102.
    return static_cast<BOOL>(
        ::SendMessageW(m_hWnd, SB_SETTEXTW, static_cast<WPARAM>(nPane | nType), reinterpret_cast<LPARAM>(lpszText)));
}

CString CStatusBarCtrl::GetText(int nPane, int* pType) const {
    if (pType != nullptr) *pType = 0;
    if (!::IsWindow(m_hWnd)) return CString();
    const LRESULT info = ::SendMessageW(m_hWnd, SB_GETTEXTLENGTHW, static_cast<WPARAM>(nPane), 0);
    // The low word is the length and the high word the drawing type: 0x01000005 means 5 characters
    // and type 0x100.
    const int length = LOWORD(info);
    if (pType != nullptr) *pType = HIWORD(info);
    std::wstring buffer(static_cast<std::size_t>(length) + 1, L'\0');
    ::SendMessageW(m_hWnd, SB_GETTEXTW, static_cast<WPARAM>(nPane), reinterpret_cast<LPARAM>(&buffer[0]));
    return CString(buffer.c_str());  // up to the terminator the bar wrote
}
