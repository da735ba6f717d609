// Compiled by expect_compile_failures.cmake, once per KESTRUM_CASE: case 0 binds every
// kind of entry correctly and must compile; every other case binds one handler of the
// wrong signature (or of a foreign class) and must fail to compile.
#include "framework/framework.h"

class COther : public CWnd {
public:
    afx_msg void OnClicked() {}
};

class CProbe : public CDialog {
public:
    CProbe() : CDialog(1) {}

protected:
    afx_msg void OnPaint() {}
    afx_msg HCURSOR OnQueryDragIcon() { return nullptr; }
    afx_msg LRESULT OnInput(WPARAM, LPARAM) { return 0; }
    afx_msg void OnClicked() {}
    afx_msg void OnTimer(UINT_PTR) {}
    afx_msg void OnDestroy() {}

    afx_msg void OnInputWithoutResult(WPARAM, LPARAM) {}
    afx_msg LRESULT OnInputSwapped(LPARAM, WPARAM) { return 0; }
    afx_msg void OnClickedWithArgument(int) {}
    afx_msg int OnClickedWithResult() { return 0; }

    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CProbe, CDialog)
#if KESTRUM_CASE == 0
    ON_WM_PAINT()
    ON_WM_QUERYDRAGICON()
    ON_MESSAGE(WM_INPUT, &CProbe::OnInput)
    ON_BN_CLICKED(1001, &CProbe::OnClicked)
    ON_COMMAND(1002, &CWnd::OnPaint)  // a base class's member is fine
    ON_WM_TIMER()
    ON_WM_DESTROY()
#elif KESTRUM_CASE == 1
    ON_MESSAGE(WM_INPUT, &CProbe::OnInputWithoutResult)
#elif KESTRUM_CASE == 2
    ON_MESSAGE(WM_INPUT, &CProbe::OnInputSwapped)
#elif KESTRUM_CASE == 3
    ON_BN_CLICKED(1001, &CProbe::OnClickedWithArgument)
#elif KESTRUM_CASE == 4
    ON_BN_CLICKED(1001, &CProbe::OnClickedWithResult)
#elif KESTRUM_CASE == 5
    ON_COMMAND(1001, &COther::OnClicked)  // not a member of this class or its bases
#elif KESTRUM_CASE == 6
    ON_MESSAGE(WM_INPUT, &CProbe::OnClicked)
#endif
END_MESSAGE_MAP()

#if KESTRUM_CASE == 7
class CBadPaint : public CDialog {
public:
    CBadPaint() : CDialog(1) {}

protected:
    afx_msg void OnPaint(HDC) {}
    DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(CBadPaint, CDialog)
    ON_WM_PAINT()
END_MESSAGE_MAP()
#elif KESTRUM_CASE == 8
class CBadDragIcon : public CDialog {
public:
    CBadDragIcon() : CDialog(1) {}

protected:
    afx_msg int OnQueryDragIcon() { return 0; }
    DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(CBadDragIcon, CDialog)
    ON_WM_QUERYDRAGICON()
END_MESSAGE_MAP()
#elif KESTRUM_CASE == 10
class CBadTimer : public CDialog {
public:
    CBadTimer() : CDialog(1) {}

protected:
    afx_msg void OnTimer(UINT) {}  // the ID is as wide as a pointer
    DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(CBadTimer, CDialog)
    ON_WM_TIMER()
END_MESSAGE_MAP()
#elif KESTRUM_CASE == 11
class CBadDestroy : public CDialog {
public:
    CBadDestroy() : CDialog(1) {}

protected:
    afx_msg BOOL OnDestroy() { return TRUE; }
    DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(CBadDestroy, CDialog)
    ON_WM_DESTROY()
END_MESSAGE_MAP()
#elif KESTRUM_CASE == 9
class CNotDerived : public CWnd {
    DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(CNotDerived, CDialog)  // CDialog is no base of CNotDerived
END_MESSAGE_MAP()
#endif
