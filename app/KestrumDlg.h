// The main dialog: product list, output buttons, time edits, the call echo and the
// status bar that shows the module's input reports.
#pragma once

#include "framework/framework.h"
#include "res/resource.h"

class CKestrumDlg : public CDialog {
public:
    explicit CKestrumDlg(CWnd* pParent = nullptr);

    enum { IDD = IDD_KESTRUM_DIALOG };

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;

    afx_msg void OnPaint();
    afx_msg HCURSOR OnQueryDragIcon();
    afx_msg LRESULT OnRawInput(WPARAM wParam, LPARAM lParam);

    DECLARE_MESSAGE_MAP()

    CStatusBarCtrl m_statusBar;
    HICON m_hIcon;
    CComboBox m_comboProductId;
};
