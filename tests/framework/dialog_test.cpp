// Dialogs from the tests' own templates (framework_test.rc), modeless and modal.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/dialog_resources.h"
#include "framework/framework.h"
#include "framework_test_ids.h"
#include "test_app.h"

namespace {

// Values from WM_APP up are left to applications, so the system's own messages can't reach these
// two handlers by accident.
constexpr UINT kEchoMessage = WM_APP + 5;
constexpr UINT kThrowMessage = WM_APP + 6;

// A dialog that records what the framework calls on it, in public members the tests compare
// afterwards. Its handlers and overrides otherwise keep the default behaviour, so the recorded
// order and counts are those of an ordinary dialog.
class CProbeDialog : public CDialog {
public:
    explicit CProbeDialog(UINT id = IDD_CENTRED) : CDialog(id) {}

    CComboBox m_combo;
    // FALSE stands for filling the controls, TRUE for saving from them. A dialog closed by OK
    // records FALSE, then TRUE.
    std::vector<BOOL> exchanges;  // the direction of each DoDataExchange
    // Called at the end of OnInitDialog, when the window exists. The modal test needs it, because
    // DoModal does not return until the dialog has ended.
    std::function<void(CProbeDialog&)> on_init;
    int ok_calls = 0;
    // A shared system cursor, which must not be destroyed, so the dialog has no cleanup for it.
    HCURSOR drag_icon = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW

    // The two parameters weigh differently so that a swap shows: 20 and 2 give 42, the other way
    // round 24.
    afx_msg LRESULT OnEcho(WPARAM w, LPARAM l) { return static_cast<LRESULT>(w) * 2 + l; }
    afx_msg LRESULT OnThrow(WPARAM, LPARAM) { throw std::runtime_error("handler failed"); }
    afx_msg HCURSOR OnQueryDragIcon() { return drag_icon; }
    afx_msg void OnTimer(UINT_PTR id) { timers.push_back(id); }
    std::vector<UINT_PTR> timers;  // the ID of each WM_TIMER

protected:
    void DoDataExchange(CDataExchange* pDX) override {
        exchanges.push_back(pDX->m_bSaveAndValidate);
        DDX_Control(pDX, IDC_TEST_COMBO, m_combo);
    }
    BOOL OnInitDialog() override {
        // The base goes first, so on_init finds a dialog whose standard initialisation is done.
        CDialog::OnInitDialog();
        if (on_init) on_init(*this);
        // TRUE lets the system set the focus to the first control that can take it.
        return TRUE;
    }
    void OnOK() override {
        ++ok_calls;
        // The base saves through DoDataExchange and ends the dialog; without this call a modal
        // dialog would stay open after OK.
        CDialog::OnOK();
    }

    DECLARE_MESSAGE_MAP()
};

// OnOK has no entry here. The command is found in the map of CDialog, and the virtual call leads
// back to the override.
BEGIN_MESSAGE_MAP(CProbeDialog, CDialog)
    ON_MESSAGE(kEchoMessage, &CProbeDialog::OnEcho)
    ON_MESSAGE(kThrowMessage, &CProbeDialog::OnThrow)
    ON_WM_QUERYDRAGICON()
    ON_WM_TIMER()
END_MESSAGE_MAP()

std::vector<std::wstring> combo_items(HWND combo) {
    std::vector<std::wstring> items;
    const int count = static_cast<int>(::SendMessageW(combo, CB_GETCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) {
        // CB_GETLBTEXT is not told the buffer's size, so items in the test templates must stay
        // shorter than 64 characters.
        wchar_t text[64] = {};
        ::SendMessageW(combo, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text));
        items.emplace_back(text);
    }
    return items;
}

RECT work_area_of(HWND window) {
    MONITORINFO info{};
    // The size has to be set before the call, or GetMonitorInfoW fails and the zeroed rectangle is
    // returned.
    info.cbSize = sizeof info;
    ::GetMonitorInfoW(::MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &info);
    return info.rcWork;
}

}  // namespace

TEST(Dialog, FillsItsListsFromTheDialogInitResource) {
    CProbeDialog dlg;
    ASSERT_TRUE(dlg.Create(IDD_CENTRED));
    ASSERT_NE(dlg.m_hWnd, nullptr);

    HWND combo = ::GetDlgItem(dlg.m_hWnd, IDC_TEST_COMBO);
    EXPECT_EQ(dlg.m_combo.m_hWnd, combo);  // bound by DDX_Control during initialisation
    // "beta" ahead of "alpha" shows that items keep the order of the resource and are not sorted.
    EXPECT_EQ(combo_items(combo), (std::vector<std::wstring>{L"beta", L"alpha", L"abc"}));
    EXPECT_EQ(dlg.m_combo.GetCurSel(), CB_ERR);

    HWND list = ::GetDlgItem(dlg.m_hWnd, IDC_TEST_LIST);
    ASSERT_EQ(::SendMessageW(list, LB_GETCOUNT, 0, 0), 1);
    wchar_t text[16] = {};
    ::SendMessageW(list, LB_GETTEXT, 0, reinterpret_cast<LPARAM>(text));
    EXPECT_STREQ(text, L"one");

    EXPECT_EQ(::GetWindowTextLengthW(::GetDlgItem(dlg.m_hWnd, IDC_TEST_EDIT)), 0);  // unknown code skipped
    // Creation runs exactly one exchange, in the filling direction.
    EXPECT_EQ(dlg.exchanges, (std::vector<BOOL>{FALSE}));

    EXPECT_TRUE(dlg.DestroyWindow());
    EXPECT_EQ(dlg.m_hWnd, nullptr);
}

TEST(Dialog, MalformedOrMissingDialogInitAddsNothing) {
    for (UINT id : {IDD_PLACED, IDD_NO_INIT}) {
        CProbeDialog dlg(id);
        ASSERT_TRUE(dlg.Create(id)) << id;
        EXPECT_EQ(::SendMessageW(::GetDlgItem(dlg.m_hWnd, IDC_TEST_COMBO), CB_GETCOUNT, 0, 0), 0) << id;
        // A wrapper without a window would answer CB_ERR, so 0 also shows that m_combo was bound
        // although no list data was applied.
        EXPECT_EQ(dlg.m_combo.GetCount(), 0) << id;
    }
}

TEST(Dialog, AtTheOriginItIsCentredOnTheScreenElsewhereItStays) {
    CProbeDialog centred;
    ASSERT_TRUE(centred.Create(IDD_CENTRED));
    RECT window{};
    ::GetWindowRect(centred.m_hWnd, &window);
    const RECT area = work_area_of(centred.m_hWnd);
    EXPECT_EQ(window.left, kestrum::fw::centred_origin(area.left, area.right - area.left, window.right - window.left));
    EXPECT_EQ(window.top, kestrum::fw::centred_origin(area.top, area.bottom - area.top, window.bottom - window.top));

    CProbeDialog placed(IDD_PLACED);
    ASSERT_TRUE(placed.Create(IDD_PLACED));
    // The template's position (dialog units) is where the client area starts.
    RECT origin{60, 40, 0, 0};
    ::MapDialogRect(placed.m_hWnd, &origin);
    // The client corner is compared, not the window rectangle, whose corner differs by the frame
    // and caption.
    POINT client{0, 0};
    ::ClientToScreen(placed.m_hWnd, &client);
    EXPECT_EQ(client.x, origin.left);
    EXPECT_EQ(client.y, origin.top);
}

TEST(Dialog, AnOpenDialogIsNotOpenedTwice) {
    CProbeDialog dlg;
    ASSERT_TRUE(dlg.Create(IDD_CENTRED));
    HWND first = dlg.m_hWnd;
    EXPECT_FALSE(dlg.Create(IDD_CENTRED));
    EXPECT_EQ(dlg.DoModal(), -1);
    EXPECT_EQ(dlg.m_hWnd, first);
    // Neither refused attempt ran the initialisation again, so there is still the one exchange
    // from the first Create.
    EXPECT_EQ(dlg.exchanges.size(), 1u);
}

TEST(Dialog, MissingTemplateCreatesNothing) {
    CProbeDialog dlg(IDD_MISSING);
    EXPECT_EQ(dlg.DoModal(), -1);
    EXPECT_FALSE(dlg.Create(IDD_MISSING));
    EXPECT_EQ(dlg.m_hWnd, nullptr);
    // Without a template there is no window, so initialisation is never reached.
    EXPECT_TRUE(dlg.exchanges.empty());
}

TEST(Dialog, ModalEndsThroughTheDefaultOkAndCancel) {
    struct Case {
        const char* name;
        // Posts the input that should end the dialog. It must be posted and not sent, so that it
        // waits in the queue for the modal loop.
        std::function<void(HWND dialog)> post;
        INT_PTR result;
        int ok_calls;
        // Only the ways that end in OK expect a second, saving exchange; cancelling leaves the
        // controls unread.
        std::vector<BOOL> exchanges;
    } cases[] = {
        {"IDOK", [](HWND d) { ::PostMessageW(d, WM_COMMAND, IDOK, 0); }, IDOK, 1, {FALSE, TRUE}},
        {"IDCANCEL", [](HWND d) { ::PostMessageW(d, WM_COMMAND, IDCANCEL, 0); }, IDCANCEL, 0, {FALSE}},
        {"close box", [](HWND d) { ::PostMessageW(d, WM_CLOSE, 0, 0); }, IDCANCEL, 0, {FALSE}},
        {"Enter in an edit",
         [](HWND d) { ::PostMessageW(::GetDlgItem(d, IDC_TEST_EDIT), WM_KEYDOWN, VK_RETURN, 1); },
         IDOK,
         1,
         {FALSE, TRUE}},
        {"Escape in an edit",
         [](HWND d) { ::PostMessageW(::GetDlgItem(d, IDC_TEST_EDIT), WM_KEYDOWN, VK_ESCAPE, 1); },
         IDCANCEL,
         0,
         {FALSE}},
    };
    for (const Case& c : cases) {
        CProbeDialog dlg;
        // Runs before the modal loop starts; the posted message is then among the first the loop
        // fetches. The key presses go to the edit control, so they end the dialog only if the loop
        // gives dialog keys their usual meaning.
        dlg.on_init = [&c](CProbeDialog& d) { c.post(d.m_hWnd); };
        EXPECT_EQ(dlg.DoModal(), c.result) << c.name;
        EXPECT_EQ(dlg.ok_calls, c.ok_calls) << c.name;  // the override, reached through the base's map
        EXPECT_EQ(dlg.exchanges, c.exchanges) << c.name;
        EXPECT_EQ(dlg.m_hWnd, nullptr) << c.name;
    }
}

TEST(Dialog, HandlersAnswerThroughTheDialogProcedure) {
    CProbeDialog dlg;
    ASSERT_TRUE(dlg.Create(IDD_CENTRED));
    // An ordinary message's result travels through DWLP_MSGRESULT...
    EXPECT_EQ(::SendMessageW(dlg.m_hWnd, kEchoMessage, 20, 2), 42);
    // ...WM_QUERYDRAGICON's is the dialog procedure's own return value.
    EXPECT_EQ(::SendMessageW(dlg.m_hWnd, WM_QUERYDRAGICON, 0, 0), reinterpret_cast<LRESULT>(dlg.drag_icon));
}

// A C++ exception must not unwind through the system's frames between SendMessageW and the
// handler. It is therefore stopped inside the framework, and the sender gets 0.
TEST(Dialog, AnExceptionInAHandlerStaysInTheDialog) {
    CProbeDialog dlg;
    ASSERT_TRUE(dlg.Create(IDD_CENTRED));
    EXPECT_EQ(::SendMessageW(dlg.m_hWnd, kThrowMessage, 0, 0), 0);
    EXPECT_EQ(::SendMessageW(dlg.m_hWnd, kEchoMessage, 1, 1), 3);  // still serving messages
}

TEST(Dialog, CommandsTheDialogDoesNotHandleReachTheApplication) {
    // The application object is shared by the tests, so the count is reset to see this test's
    // command alone.
    g_testApp.help_commands = 0;
    CProbeDialog dlg;
    ASSERT_TRUE(dlg.Create(IDD_CENTRED));
    ::SendMessageW(dlg.m_hWnd, WM_COMMAND, MAKEWPARAM(ID_HELP, 0), 0);
    EXPECT_EQ(g_testApp.help_commands, 1);
}

TEST(Dialog, ChildWindowsAndTheirTexts) {
    CProbeDialog dlg;
    ASSERT_TRUE(dlg.Create(IDD_CENTRED));
    CWnd* edit = dlg.GetDlgItem(IDC_TEST_EDIT);
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->GetSafeHwnd(), ::GetDlgItem(dlg.m_hWnd, IDC_TEST_EDIT));
    EXPECT_EQ(dlg.GetDlgItem(IDC_TEST_EDIT), edit);  // one wrapper per control
    EXPECT_EQ(dlg.GetDlgItem(999), nullptr);

    // 5000 characters don't fit a small fixed buffer, so reading must go by the control's text
    // length. The empty text in the middle checks that the old contents of the string are
    // replaced.
    const std::wstring long_text(5000, L'7');
    for (const std::wstring& text : {std::wstring(L"5"), std::wstring(), long_text}) {
        edit->SetWindowText(text.c_str());
        CString read(L"stale");
        edit->GetWindowText(read);
        EXPECT_EQ(std::wstring(read.GetString()), text);
    }

    dlg.DestroyWindow();
    EXPECT_EQ(dlg.GetDlgItem(IDC_TEST_EDIT), nullptr);
}

TEST(Controls, ComboBoxWrapper) {
    // This template's combo box starts empty, so the indexes returned by AddString begin at 0.
    CProbeDialog dlg(IDD_NO_INIT);
    ASSERT_TRUE(dlg.Create(IDD_NO_INIT));
    CComboBox& combo = dlg.m_combo;
    EXPECT_EQ(combo.AddString(L"261"), 0);
    EXPECT_EQ(combo.AddString(L"289"), 1);
    EXPECT_EQ(combo.GetCount(), 2);
    EXPECT_EQ(combo.GetCurSel(), CB_ERR);
    EXPECT_EQ(combo.SetCurSel(1), 1);
    EXPECT_EQ(combo.GetCurSel(), 1);
    CString text;
    combo.GetLBText(1, text);
    EXPECT_STREQ(text.GetString(), L"289");
    combo.GetLBText(5, text);  // out of range
    // The string held "289" until now, so a failed read must clear it and not leave the previous
    // item's text.
    EXPECT_TRUE(text.IsEmpty());
    combo.GetLBText(-1, text);
    EXPECT_TRUE(text.IsEmpty());
}

TEST(Controls, StatusBarWrapper) {
    CProbeDialog dlg;
    ASSERT_TRUE(dlg.Create(IDD_CENTRED));
    // Declared after dlg and so destroyed before it, while the parent object still exists.
    CStatusBarCtrl bar;
    ASSERT_TRUE(bar.Create(WS_CHILD | WS_VISIBLE | 0x1000, CRect(0, 0, 0, 0), &dlg, 0));
    EXPECT_EQ(::GetParent(bar.m_hWnd), dlg.m_hWnd);

    // It places itself along the bottom of the dialog's client area.
    RECT client{}, bar_rect{};
    ::GetClientRect(dlg.m_hWnd, &client);
    ::GetWindowRect(bar.m_hWnd, &bar_rect);
    ::MapWindowPoints(HWND_DESKTOP, dlg.m_hWnd, reinterpret_cast<POINT*>(&bar_rect), 2);
    EXPECT_EQ(bar_rect.bottom, client.bottom);
    EXPECT_EQ(bar_rect.left, client.left);
    EXPECT_EQ(bar_rect.right, client.right);

    // These are right edges in client coordinates, not widths: the second part runs from 50 to
    // 400.
    int parts[2] = {50, 400};
    EXPECT_TRUE(bar.SetParts(2, parts));
    int read[4] = {};
    // The result is the number of parts the bar has, not the four there is room for.
    EXPECT_EQ(bar.GetParts(4, read), 2);
    EXPECT_EQ(read[0], 50);
    EXPECT_EQ(read[1], 400);

    EXPECT_TRUE(bar.SetText(L" INPUT", 0, 0));
    EXPECT_TRUE(bar.SetText(L"popped", 1, SBT_POPOUT));
    // -1 is no drawing type, so the 0 checked below must have been written by GetText.
    int type = -1;
    EXPECT_STREQ(bar.GetText(0, &type).GetString(), L" INPUT");
    EXPECT_EQ(type, 0);
    EXPECT_STREQ(bar.GetText(1, &type).GetString(), L"popped");
    EXPECT_EQ(type, SBT_POPOUT);
}

TEST(Controls, WrappersWithoutAWindowDoNothing) {
    CComboBox combo;
    CStatusBarCtrl bar;
    CWnd window;
    CString text(L"stale");
    // The answer has to be CB_ERR, because 0 would mean the first item here and an empty list for
    // GetCount.
    EXPECT_EQ(combo.GetCurSel(), CB_ERR);
    EXPECT_EQ(combo.GetCount(), CB_ERR);
    EXPECT_EQ(combo.AddString(L"x"), CB_ERR);
    combo.GetLBText(0, text);
    EXPECT_TRUE(text.IsEmpty());
    int parts[2] = {50, 400};
    EXPECT_FALSE(bar.SetParts(2, parts));
    EXPECT_FALSE(bar.SetText(L"x", 0, 0));
    EXPECT_TRUE(bar.GetText(0).IsEmpty());
    EXPECT_EQ(window.SendMessage(WM_GETTEXTLENGTH), 0);
    EXPECT_EQ(window.GetDlgItem(1), nullptr);
    EXPECT_FALSE(window.IsIconic());
    EXPECT_FALSE(window.DestroyWindow());
    EXPECT_EQ(window.SetTimer(7, 10), 0u);
    EXPECT_FALSE(window.KillTimer(7));
    // Returns nothing to check; the call only has to come back without a window to act on.
    window.SetRedraw(FALSE);
    EXPECT_FALSE(window.RedrawWindow());
    // Starts out 2 wide and 2 high, so the zeros below show that GetClientRect overwrites the
    // rectangle even without a window.
    CRect rect(1, 2, 3, 4);
    window.GetClientRect(&rect);
    EXPECT_EQ(rect.Width(), 0);
    EXPECT_EQ(rect.Height(), 0);
}

TEST(Dialog, ATimerTicksWithItsIdUntilKilled) {
    CProbeDialog dlg;
    ASSERT_TRUE(dlg.Create(IDD_CENTRED));
    EXPECT_FALSE(dlg.KillTimer(7)) << "no such timer";
    ASSERT_EQ(dlg.SetTimer(7, 10), 7u);
    // Ticks come every 10 ms; ten seconds without one means none will.
    const DWORD start = ::GetTickCount();
    // The unsigned difference stays right when the tick count wraps round to 0 during the wait.
    while (dlg.timers.size() < 2 && ::GetTickCount() - start < 10000) {
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        // The wait only reports that messages are there, so they are fetched and dispatched here.
        // It lasts at most 50 ms, which lets the outer loop check its deadline even when nothing
        // arrives.
        MSG msg;
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
    }
    // Fewer than two ticks means that the loop ran into its time limit. More are possible, since
    // one round of dispatching may deliver several.
    EXPECT_GE(dlg.timers.size(), 2u);
    for (UINT_PTR id : dlg.timers) EXPECT_EQ(id, 7u);
    EXPECT_TRUE(dlg.KillTimer(7));
    EXPECT_FALSE(dlg.KillTimer(7)) << "killed once already";
    dlg.DestroyWindow();
}
