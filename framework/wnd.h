// Windows, rectangles, painting and data exchange.
//
// A CWnd wraps a window handle; it does not own the window unless it created it (see
// CDialog). Each method checks that the window exists, then sends one message.
#pragma once

#include <windows.h>

#include <memory>
#include <vector>

#include "cstring.h"
#include "message_map.h"

class CDataExchange;

class CRect : public RECT {
public:
    CRect() : RECT{0, 0, 0, 0} {}
    CRect(int l, int t, int r, int b) : RECT{l, t, r, b} {}
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    operator LPRECT() { return this; }
    operator LPCRECT() const { return this; }
};

class CWnd : public CCmdTarget {
public:
    CWnd() = default;
    ~CWnd() override;

    HWND m_hWnd = nullptr;

    HWND GetSafeHwnd() const { return m_hWnd; }

    // The child window with this ID, wrapped; nullptr when there is none. The wrapper
    // belongs to this window and stays valid while this window lives.
    CWnd* GetDlgItem(int nID) const;

    void SetWindowText(LPCTSTR lpszString);      // WM_SETTEXT
    void GetWindowText(CString& rString) const;  // WM_GETTEXTLENGTH, WM_GETTEXT
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const;
    BOOL IsIconic() const;
    void GetClientRect(LPRECT lpRect) const;
    BOOL DestroyWindow();

    // Timers: WM_TIMER with `nIDEvent` every `nElapse` ms until KillTimer (or until the
    // window is destroyed). Setting a running timer again restarts it with the new period.
    // SetTimer returns `nIDEvent`, or 0 when the window has no timer.
    UINT_PTR SetTimer(UINT_PTR nIDEvent, UINT nElapse);
    BOOL KillTimer(UINT_PTR nIDEvent);  // FALSE when no such timer was running

    // WM_SETREDRAW: FALSE holds the window's painting (and drops what was waiting to be
    // painted) until TRUE; TRUE paints nothing by itself, RedrawWindow does.
    void SetRedraw(BOOL bRedraw = TRUE);
    BOOL RedrawWindow(LPCRECT lpRectUpdate = nullptr, HRGN hrgnUpdate = nullptr,
                      UINT flags = RDW_INVALIDATE | RDW_UPDATENOW | RDW_ERASE);

    // Runs DoDataExchange in one direction: TRUE saves the controls' values.
    BOOL UpdateData(BOOL bSaveAndValidate = TRUE);

    // The default painting: begins and ends a paint, so the window is valid again.
    afx_msg void OnPaint();
    // The defaults of WM_TIMER and WM_DESTROY: nothing.
    afx_msg void OnTimer(UINT_PTR nIDEvent);
    afx_msg void OnDestroy();

protected:
    virtual void DoDataExchange(CDataExchange* pDX);

    // Forgets the wrappers GetDlgItem handed out (their windows are gone).
    void ForgetDlgItems();

private:
    mutable std::vector<std::unique_ptr<CWnd>> m_dlgItems;
};

class CDataExchange {
public:
    CDataExchange(CWnd* pDlgWnd, BOOL bSaveAndValidate) : m_bSaveAndValidate(bSaveAndValidate), m_pDlgWnd(pDlgWnd) {}
    BOOL m_bSaveAndValidate;  // TRUE: from the controls into the members
    CWnd* m_pDlgWnd;
};

// Attaches `rControl` to the dialog's control `nIDC` (in either direction of the exchange).
void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl);

// A paint in progress on one window: BeginPaint when made, EndPaint when destroyed.
class CPaintDC {
public:
    explicit CPaintDC(CWnd* pWnd);
    ~CPaintDC();
    CPaintDC(const CPaintDC&) = delete;
    CPaintDC& operator=(const CPaintDC&) = delete;

    HDC GetSafeHdc() const { return m_hDC; }
    BOOL DrawIcon(int x, int y, HICON hIcon);

    HDC m_hDC = nullptr;
    PAINTSTRUCT m_ps{};

private:
    HWND m_hWnd = nullptr;
};
