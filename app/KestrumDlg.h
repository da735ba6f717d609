// The main dialog: product list, output buttons, time edits, the call echo and the
// status bar that shows the module's input reports.
#pragma once

#include <string>

#include "framework/framework.h"
#include "input_line_pacing.h"
#include "protocol/identity.h"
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
    afx_msg void OnTimer(UINT_PTR nIDEvent);
    afx_msg void OnDestroy();

    afx_msg void OnBnClickedHigh1();
    afx_msg void OnBnClickedHigh2();
    afx_msg void OnBnClickedHigh3();
    afx_msg void OnBnClickedHigh4();
    afx_msg void OnBnClickedLow1();
    afx_msg void OnBnClickedLow2();
    afx_msg void OnBnClickedLow3();
    afx_msg void OnBnClickedLow4();
    afx_msg void OnBnClickedBlink1();
    afx_msg void OnBnClickedBlink2();
    afx_msg void OnBnClickedBlink3();
    afx_msg void OnBnClickedBlink4();
    afx_msg void OnBnClickedSearch();
    afx_msg void OnBnClickedInputRequest();
    afx_msg void OnBnClickedOutputReset();

    // The product ID of the selected list item (its digits read as hexadecimal ones), or 0
    // when nothing is selected.
    kestrum::ProductId GetProductId();
    // The blink byte of output 1..4: high time in the upper nibble, low time in the lower.
    BYTE GetBlinkTime(BYTE output);

    DECLARE_MESSAGE_MAP()

    // The timer that paints the input line at display rate (see input_line_pacing.h).
    static constexpr UINT_PTR kInputLineTimer = 1;

private:
    // Sets the input line into the status bar; paints it now or leaves it to the timer.
    void ShowInputLine(const std::wstring& line);

    // One button: echo the call into the Function Call box, make it, show its result.
    void RunOutput(signed char code);
    void RunBlink(BYTE output);
    void RunCommand(std::string (*callText)(kestrum::ProductId), int (*operation)(kestrum::ProductId));
    void ShowCall(const std::string& call);
    void ShowResult(const std::string& result);

protected:
    CStatusBarCtrl m_statusBar;
    HICON m_hIcon;
    CComboBox m_comboProductId;
    kestrum::InputLinePacing m_inputLinePacing;
};
