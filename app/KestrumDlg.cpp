#include "KestrumDlg.h"

#include <chrono>
#include <string>

#include "icon_position.h"
#include "input/usb_in.h"
#include "module/usb_io.h"
#include "module/usb_io_calls.h"
#include "readers.h"

namespace {

// How long `paint` took, in microseconds.
template <class Paint>
std::uint64_t microseconds_taken(Paint paint) {
    const auto start = std::chrono::steady_clock::now();
    paint();
    const auto taken = std::chrono::steady_clock::now() - start;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(taken).count());
}

}  // namespace

BEGIN_MESSAGE_MAP(CKestrumDlg, CDialog)
    ON_WM_PAINT()
    ON_MESSAGE(WM_INPUT, &CKestrumDlg::OnRawInput)
    ON_WM_QUERYDRAGICON()
    ON_WM_TIMER()
    ON_WM_DESTROY()
    ON_BN_CLICKED(IDC_HIGH1, &CKestrumDlg::OnBnClickedHigh1)
    ON_BN_CLICKED(IDC_HIGH2, &CKestrumDlg::OnBnClickedHigh2)
    ON_BN_CLICKED(IDC_HIGH3, &CKestrumDlg::OnBnClickedHigh3)
    ON_BN_CLICKED(IDC_HIGH4, &CKestrumDlg::OnBnClickedHigh4)
    ON_BN_CLICKED(IDC_LOW1, &CKestrumDlg::OnBnClickedLow1)
    ON_BN_CLICKED(IDC_BLINK1, &CKestrumDlg::OnBnClickedBlink1)
    ON_BN_CLICKED(IDC_SEARCH, &CKestrumDlg::OnBnClickedSearch)
    ON_BN_CLICKED(IDC_LOW2, &CKestrumDlg::OnBnClickedLow2)
    ON_BN_CLICKED(IDC_LOW3, &CKestrumDlg::OnBnClickedLow3)
    ON_BN_CLICKED(IDC_LOW4, &CKestrumDlg::OnBnClickedLow4)
    ON_BN_CLICKED(IDC_BLINK2, &CKestrumDlg::OnBnClickedBlink2)
    ON_BN_CLICKED(IDC_BLINK3, &CKestrumDlg::OnBnClickedBlink3)
    ON_BN_CLICKED(IDC_BLINK4, &CKestrumDlg::OnBnClickedBlink4)
    ON_BN_CLICKED(IDC_INPUT_REQUEST, &CKestrumDlg::OnBnClickedInputRequest)
    ON_BN_CLICKED(IDC_OUTPUT_RESET, &CKestrumDlg::OnBnClickedOutputReset)
END_MESSAGE_MAP()

CKestrumDlg::CKestrumDlg(CWnd* pParent) : CDialog(IDD, pParent) { m_hIcon = AfxGetApp()->LoadIcon(IDR_MAINFRAME); }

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
    // Every report is read and counted, but while more input already waits in the queue
    // its line would be replaced before anyone could see it: only the last report of a
    // burst sets the text. Waiting input always arrives here in turn, so the bar's text
    // ends on the latest line.
    MSG waiting;
    if (::PeekMessageW(&waiting, m_hWnd, WM_INPUT, WM_INPUT, PM_NOREMOVE | PM_NOYIELD)) return 0;
    ShowInputLine(line);
    return 0;
}

void CKestrumDlg::ShowInputLine(const std::wstring& line) {
    switch (m_inputLinePacing.line()) {
    case kestrum::InputLinePacing::Line::PaintNow:
        m_inputLinePacing.painted(microseconds_taken([&] { m_statusBar.SetText(line.c_str(), 1, 0); }));
        SetTimer(kInputLineTimer, m_inputLinePacing.period_ms());
        return;
    case kestrum::InputLinePacing::Line::StartHolding:
        // A paint waits for the display server (about 1 ms on an idle one, far longer on
        // a busy one): the text changes now, the next tick paints it.
        m_statusBar.SetRedraw(FALSE);
        break;
    case kestrum::InputLinePacing::Line::Hold:
        break;
    }
    m_statusBar.SetText(line.c_str(), 1, 0);
}

void CKestrumDlg::OnTimer(UINT_PTR nIDEvent) {
    if (nIDEvent != kInputLineTimer) return;
    if (m_inputLinePacing.tick() == kestrum::InputLinePacing::Tick::Stop) {
        KillTimer(kInputLineTimer);
        return;
    }
    const std::uint32_t period = m_inputLinePacing.period_ms();
    // The whole bar: while its painting was stopped, whatever else it had to paint waited
    // too.
    m_inputLinePacing.painted(microseconds_taken([&] {
        m_statusBar.SetRedraw(TRUE);
        m_statusBar.RedrawWindow(nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
    }));
    if (m_inputLinePacing.period_ms() != period) SetTimer(kInputLineTimer, m_inputLinePacing.period_ms());
}

void CKestrumDlg::OnDestroy() {
    KillTimer(kInputLineTimer);
    m_inputLinePacing.closed();
}

// --- Commands ----------------------------------------------------------------------------
// Every button reads the controls afresh, shows the call in box 1026 before making it, and
// its result in box 1027 after.

void CKestrumDlg::OnBnClickedHigh1() { RunOutput(1); }
void CKestrumDlg::OnBnClickedHigh2() { RunOutput(2); }
void CKestrumDlg::OnBnClickedHigh3() { RunOutput(3); }
void CKestrumDlg::OnBnClickedHigh4() { RunOutput(4); }
void CKestrumDlg::OnBnClickedLow1() { RunOutput(-1); }
void CKestrumDlg::OnBnClickedLow2() { RunOutput(-2); }
void CKestrumDlg::OnBnClickedLow3() { RunOutput(-3); }
void CKestrumDlg::OnBnClickedLow4() { RunOutput(-4); }
void CKestrumDlg::OnBnClickedBlink1() { RunBlink(1); }
void CKestrumDlg::OnBnClickedBlink2() { RunBlink(2); }
void CKestrumDlg::OnBnClickedBlink3() { RunBlink(3); }
void CKestrumDlg::OnBnClickedBlink4() { RunBlink(4); }
void CKestrumDlg::OnBnClickedInputRequest() { RunCommand(kestrum::usb_in_request_text, usb_in_request); }
void CKestrumDlg::OnBnClickedOutputReset() { RunCommand(kestrum::usb_io_reset_text, usb_io_reset); }

void CKestrumDlg::OnBnClickedSearch() {
    const kestrum::ProductId productId = GetProductId();
    ShowCall(kestrum::usb_io_init_text(productId));
    ShowResult(kestrum::usb_io_init_result_text(usb_io_init(productId)));
}

void CKestrumDlg::RunOutput(signed char code) {
    const kestrum::ProductId productId = GetProductId();
    ShowCall(kestrum::usb_io_output_text(productId, code));
    ShowResult(kestrum::usb_io_result_word(usb_io_output(productId, 0, code, 0, 0, 0)));
}

void CKestrumDlg::RunBlink(BYTE output) {
    const kestrum::ProductId productId = GetProductId();
    const BYTE blinkTime = GetBlinkTime(output);
    ShowCall(kestrum::usb_io_blink_text(productId, blinkTime, output));
    ShowResult(
        kestrum::usb_io_result_word(usb_io_output(productId, blinkTime, static_cast<signed char>(output), 0, 0, 0)));
}

void CKestrumDlg::RunCommand(std::string (*callText)(kestrum::ProductId), int (*operation)(kestrum::ProductId)) {
    const kestrum::ProductId productId = GetProductId();
    ShowCall(callText(productId));
    ShowResult(kestrum::usb_io_result_word(operation(productId)));
}

void CKestrumDlg::ShowCall(const std::string& call) {
    const CString text(kestrum::usb_io_wide_text(call).c_str());
    if (CWnd* box = GetDlgItem(IDC_FUNCTION_CALL)) box->SetWindowText(text);
}

void CKestrumDlg::ShowResult(const std::string& result) {
    const CString text(kestrum::usb_io_wide_text(result).c_str());
    if (CWnd* box = GetDlgItem(IDC_RETURN_VALUE)) box->SetWindowText(text);
}

// --- Readers -----------------------------------------------------------------------------

kestrum::ProductId CKestrumDlg::GetProductId() {
    const int index = m_comboProductId.GetCurSel();
    if (index < 0) return 0;  // nothing selected; the typed text is never read
    CString text;
    m_comboProductId.GetLBText(index, text);
    return static_cast<kestrum::ProductId>(kestrum::product_id_from_number(kestrum::decimal_to_long(text.GetString())));
}

BYTE CKestrumDlg::GetBlinkTime(BYTE output) {
    if (output < 1 || output > 4) return 0;
    CString high;
    CString low;
    if (CWnd* edit = GetDlgItem(IDC_HIGH_TIME1 + output - 1)) edit->GetWindowText(high);
    if (CWnd* edit = GetDlgItem(IDC_LOW_TIME1 + output - 1)) edit->GetWindowText(low);
    const std::int32_t highTime = kestrum::decimal_to_long(high.GetString());
    const std::int32_t lowTime = kestrum::decimal_to_long(low.GetString());
    return kestrum::blink_time_from(highTime, lowTime);
}
