#include "KestrumDlg.h"

#include <string>

#include "icon_position.h"
#include "input/usb_in.h"

BEGIN_MESSAGE_MAP(CKestrumDlg, CDialog)
    ON_WM_PAINT()
    ON_MESSAGE(WM_INPUT, &CKestrumDlg::OnRawInput)
    ON_WM_QUERYDRAGICON()
END_MESSAGE_MAP()

CKestrumDlg::CKestrumDlg(CWnd* pParent) : CDialog(IDD, pParent) {
    m_hIcon = AfxGetApp()->LoadIcon(IDR_MAINFRAME);
}

void CKestrumDlg::DoDataExchange(CDataExchange* pDX) {
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_COMBO_PRODUCT_ID, m_comboProductId);
}

BOOL CKestrumDlg::OnInitDialog() {
    CDialog::OnInitDialog();  // fills the product list, binds the combo box

    SendMessage(WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
    SendMessage(WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));

    // 0x1000 is none of the status bar's own styles: no size grip, no tooltips.
    m_statusBar.Create(WS_CHILD | WS_VISIBLE | 0x1000, CRect(0, 0, 0, 0), this, 0);
    int parts[2] = {50, 400};
    m_statusBar.SetParts(2, parts);
    m_statusBar.SetText(L" INPUT", 0, 0);

    for (int id = IDC_HIGH_TIME1; id <= IDC_LOW_TIME4; ++id) {
        if (CWnd* edit = GetDlgItem(id)) edit->SetWindowText(L"5");
    }

    usb_in_register(reinterpret_cast<kestrum::WindowHandle>(m_hWnd));
    return TRUE;
}

void CKestrumDlg::OnPaint() {
    if (IsIconic()) {
        CPaintDC dc(this);
        SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);

        const int cxIcon = GetSystemMetrics(SM_CXICON);
        const int cyIcon = GetSystemMetrics(SM_CYICON);
        CRect rect;
        GetClientRect(&rect);
        const int x = kestrum::icon_origin(rect.Width(), cxIcon);
        const int y = kestrum::icon_origin(rect.Height(), cyIcon);
        dc.DrawIcon(x, y, m_hIcon);
    } else {
        CDialog::OnPaint();
    }
}

HCURSOR CKestrumDlg::OnQueryDragIcon() { return static_cast<HCURSOR>(m_hIcon); }

LRESULT CKestrumDlg::OnRawInput(WPARAM, LPARAM lParam) {
    usb_in_report report{};  // all zero when the input is not a HID report
    usb_in_decode(static_cast<kestrum::RawInputHandle>(lParam), &report);
    const std::wstring line = kestrum::usb_in_line_wide(report, kestrum::usb_in_take_count());
    m_statusBar.SetText(line.c_str(), 1, 0);
    return 0;
}
