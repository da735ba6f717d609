// A dialog from a template resource, modal (DoModal) or modeless (Create).
//
// When the dialog's window opens, OnInitDialog fills its list and combo boxes from the
// dialog-init resource of the same number (resource type 240) and runs DoDataExchange.
// A dialog whose template puts it at 0, 0 without a placement style of its own is centred
// on the screen before it first shows. IDOK and IDCANCEL end the dialog through OnOK and
// OnCancel unless the dialog's map handles them itself. Other messages no map handles
// get the system's default dialog handling.
#pragma once

#include <windows.h>

#include "wnd.h"

inline constexpr WORD kRtDialogInit = 240;  // resource type of the dialog-init list

class CDialog : public CWnd {
public:
    explicit CDialog(UINT nIDTemplate, CWnd* pParentWnd = nullptr);
    ~CDialog() override;  // destroys a modeless dialog's window if still open

    // Runs the dialog modally; the value given to EndDialog, or -1 when the dialog could
    // not be created (or is open already).
    virtual INT_PTR DoModal();

    // Creates the dialog modeless from template `nIDTemplate`; DestroyWindow closes it.
    BOOL Create(UINT nIDTemplate, CWnd* pParentWnd = nullptr);

    void EndDialog(int nResult);

protected:
    virtual BOOL OnInitDialog();  // TRUE: the system gives the focus to the first tab stop
    virtual void OnOK();          // UpdateData(TRUE), then EndDialog(IDOK)
    virtual void OnCancel();      // EndDialog(IDCANCEL)

    DECLARE_MESSAGE_MAP()

private:
    static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR HandleInitDialog(HWND hwnd);
    void ExecuteDialogInit();
    void CentreOnScreen();

    UINT m_nIDTemplate;
    CWnd* m_pParentWnd;
    bool m_centre = false;
};
