// Wrappers of two controls. They attach to an existing control (DDX_Control) or create
// one (CStatusBarCtrl::Create); each method checks the window, then sends one message.
#pragma once

#include <windows.h>

#include "wnd.h"

class CComboBox : public CWnd {
public:
    int GetCurSel() const;                               // CB_GETCURSEL; CB_ERR when none
    int SetCurSel(int nSelect);                          // CB_SETCURSEL
    int GetCount() const;                                // CB_GETCOUNT
    int AddString(LPCTSTR lpszString);                   // CB_ADDSTRING
    void GetLBText(int nIndex, CString& rString) const;  // CB_GETLBTEXTLEN, CB_GETLBTEXT
};

class CStatusBarCtrl : public CWnd {
public:
    // Creates the status bar as a child of `pParentWnd`; the bar places itself along
    // the parent's bottom edge whatever `rect` says.
    BOOL Create(DWORD dwStyle, const RECT& rect, CWnd* pParentWnd, UINT nID);
    BOOL SetParts(int nParts, int* pWidths);      // SB_SETPARTS
    int GetParts(int nParts, int* pParts) const;  // SB_GETPARTS
    // `nType` is the drawing type (0: the sunken border), or'ed into the part number.
    BOOL SetText(LPCTSTR lpszText, int nPane, int nType);    // SB_SETTEXT
    CString GetText(int nPane, int* pType = nullptr) const;  // SB_GETTEXTLENGTH, SB_GETTEXT
};
