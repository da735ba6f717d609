/*
 * Routes window messages to handlers and wraps the window calls the rest of the framework uses.
 * RouteMessage walks the chain of message maps from the object's own class towards the root and
 * asks entry_matches about each entry until one fits. The CWnd methods work on m_hWnd and fall
 * back to a harmless result when no window stands behind it. UpdateData, DoDataExchange and
 * DDX_Control together bind member objects to a dialog's controls.
 */
#include "wnd.h"

#include <string>

#include "app.h"

bool kestrum::fw::entry_matches(const MessageMapEntry& entry, UINT message, WPARAM wParam, LPARAM lParam) {
    if (entry.message != message) return false;
    if (message != WM_COMMAND) return true;
    if (entry.id != LOWORD(wParam)) return false;
    const UINT code = HIWORD(wParam);
    // Menus and button clicks send code 0, accelerators code 1 with no window in lParam. A
    // control's own notification with code 1 carries its handle there, so it does not pass for a
    // command.
    if (entry.code == kAnyCommand) return code == 0 || (code == 1 && lParam == 0);
    return entry.code == code;
}

const kestrum::fw::MessageMap* CCmdTarget::GetThisMessageMap() {
    // Holds the terminator alone, so a search that reaches the root finds nothing and stops at the
    // null base.
    static const kestrum::fw::MessageMapEntry entries[] = {kestrum::fw::MessageMapEntry{}};
    static const kestrum::fw::MessageMap map{nullptr, entries};
    return &map;
}

const kestrum::fw::MessageMap* CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

bool CCmdTarget::RouteMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    for (const kestrum::fw::MessageMap* map = GetMessageMap(); map != nullptr;
         map = map->base != nullptr ? map->base() : nullptr) {
        for (const kestrum::fw::MessageMapEntry* entry = map->entries; entry->thunk != nullptr; ++entry) {
            if (kestrum::fw::entry_matches(*entry, message, wParam, lParam)) {
                const LRESULT value = entry->thunk(*this, wParam, lParam);
                if (result != nullptr) *result = value;
                return true;
            }
        }
    }
    return false;
}

// Clears the application's pointer to this object so that it does not dangle; the window itself is
// not destroyed here.
CWnd::~CWnd() {
    CWinApp* app = AfxGetApp();
    if (app != nullptr && app->m_pMainWnd == this) app->m_pMainWnd = nullptr;
}

CWnd* CWnd::GetDlgItem(int nID) const {
    if (!::IsWindow(m_hWnd)) return nullptr;
    HWND child = ::GetDlgItem(m_hWnd, nID);
    if (child == nullptr) return nullptr;
    for (const auto& item : m_dlgItems) {
        if (item->m_hWnd == child) return item.get();
    }
    // Each wrapper is a separate heap object, so pointers handed out earlier survive when the
    // vector grows.
    m_dlgItems.push_back(std::make_unique<CWnd>());
    m_dlgItems.back()->m_hWnd = child;
    return m_dlgItems.back().get();
}

// Deletes the wrappers, so every pointer GetDlgItem returned before becomes invalid.
void CWnd::ForgetDlgItems() { m_dlgItems.clear(); }

void CWnd::SetWindowText(LPCTSTR lpszString) {
    if (!::IsWindow(m_hWnd)) return;
    ::SetWindowTextW(m_hWnd, lpszString != nullptr ? lpszString : L"");  // WM_SETTEXT
}

void CWnd::GetWindowText(CString& rString) const {
    rString.Empty();
    if (!::IsWindow(m_hWnd)) return;
    const int length = ::GetWindowTextLengthW(m_hWnd);  // WM_GETTEXTLENGTH
    if (length <= 0) return;
    std::wstring buffer(static_cast<std::size_t>(length) + 1, L'\0');
    const int copied = ::GetWindowTextW(m_hWnd, &buffer[0], length + 1);  // WM_GETTEXT
    // Uses the count actually copied, since the length asked for earlier may be larger than the
    // text.
    rString = CString(buffer.c_str(), copied);
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) const {
    if (!::IsWindow(m_hWnd)) return 0;
    return ::SendMessageW(m_hWnd, message, wParam, lParam);
}

BOOL CWnd::IsIconic() const { return ::IsWindow(m_hWnd) && ::IsIconic(m_hWnd); }

void CWnd::GetClientRect(LPRECT lpRect) const {
    if (lpRect == nullptr) return;
    if (!::IsWindow(m_hWnd) || !::GetClientRect(m_hWnd, lpRect)) ::SetRectEmpty(lpRect);
}

BOOL CWnd::DestroyWindow() {
    // Kept in a local because destroying the window runs its message handlers before the call
    // returns, and they may change m_hWnd.
    HWND window = m_hWnd;
    if (!::IsWindow(window)) {
        m_hWnd = nullptr;
        return FALSE;
    }
    const BOOL destroyed = ::DestroyWindow(window);
    if (destroyed) m_hWnd = nullptr;
    return destroyed;
}

UINT_PTR CWnd::SetTimer(UINT_PTR nIDEvent, UINT nElapse) {
    if (!::IsWindow(m_hWnd)) return 0;
    return ::SetTimer(m_hWnd, nIDEvent, nElapse, nullptr);
}

BOOL CWnd::KillTimer(UINT_PTR nIDEvent) {
    if (!::IsWindow(m_hWnd)) return FALSE;
    return ::KillTimer(m_hWnd, nIDEvent);
}

void CWnd::SetRedraw(BOOL bRedraw) {
    if (::IsWindow(m_hWnd)) ::SendMessageW(m_hWnd, WM_SETREDRAW, static_cast<WPARAM>(bRedraw), 0);
}

BOOL CWnd::RedrawWindow(LPCRECT lpRectUpdate, HRGN hrgnUpdate, UINT flags) {
    if (!::IsWindow(m_hWnd)) return FALSE;
    return ::RedrawWindow(m_hWnd, lpRectUpdate, hrgnUpdate, flags);
}

BOOL CWnd::UpdateData(BOOL bSaveAndValidate) {
    CDataExchange dx(this, bSaveAndValidate);
    DoDataExchange(&dx);
    return TRUE;
}

// The constructor and destructor do the work; without a BeginPaint, Windows would keep sending
// WM_PAINT.
void CWnd::OnPaint() { CPaintDC dc(this); }

void CWnd::OnTimer(UINT_PTR) {}

void CWnd::OnDestroy() {}

void CWnd::DoDataExchange(CDataExchange*) {}

// Copies the handle only; a missing control leaves rControl as it was.
void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl) {
    if (pDX == nullptr || pDX->m_pDlgWnd == nullptr) return;
    HWND control = ::GetDlgItem(pDX->m_pDlgWnd->m_hWnd, nIDC);
    if (control != nullptr) rControl.m_hWnd = control;
}

CPaintDC::CPaintDC(CWnd* pWnd) : m_hWnd(pWnd != nullptr ? pWnd->m_hWnd : nullptr) {
    if (::IsWindow(m_hWnd)) m_hDC = ::BeginPaint(m_hWnd, &m_ps);
}

CPaintDC::~CPaintDC() {
    // m_hDC stays null unless BeginPaint succeeded, which keeps the two calls paired.
    if (m_hDC != nullptr) ::EndPaint(m_hWnd, &m_ps);
}

BOOL CPaintDC::DrawIcon(int x, int y, HICON hIcon) {
    if (m_hDC == nullptr) return FALSE;
    return ::DrawIcon(m_hDC, x, y, hIcon);
}
