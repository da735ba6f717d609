// The virtual module's window beside the main dialog, in one process: lamps that follow
// the module's own state, input switches that make it report at once, the plug and fault
// controls against the module commands' recovery, the log of received reports, and
// keyboard navigation while the main dialog runs modally.
#include <windows.h>

#include <commctrl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <iterator>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "input/usb_in.h"
#include "module/usb_io_internal.h"
#include "sim/hid_virtual.h"
#include "sim/simulate_option.h"
#include "sim/raw_input_virtual.h"
#include "sim/module_window.h"
#include "platform/forwarding_hid.h"
#include "sim/virtual_module.h"
#include "tests/app/dialog_fixture.h"

CWinApp theTestApp;

namespace {

// Forwards to the virtual module's seam and counts the searches (one interface list each).
class CountingHid final : public kestrum::ForwardingHid {
public:
    using ForwardingHid::ForwardingHid;
    bool open_interface_set(kestrum::HidInterfaceSet* set) override {
        ++searches;
        return ForwardingHid::open_interface_set(set);
    }

    int searches = 0;
};

// Serves this thread's messages until `done` holds or `limit_ms` have passed.
bool pump_until(const std::function<bool()>& done, DWORD limit_ms = 3000) {
    const ULONGLONG start = ::GetTickCount64();
    for (;;) {
        pump();
        if (done()) return true;
        if (::GetTickCount64() - start > limit_ms) return false;
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
}

// Serves this thread's messages for `ms` (long enough for a few refresh ticks).
void pump_for(DWORD ms) {
    pump_until([] { return false; }, ms);
}

std::vector<std::wstring> list_lines(HWND list) {
    std::vector<std::wstring> lines;
    const LRESULT count = ::SendMessageW(list, LB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        const LRESULT length = ::SendMessageW(list, LB_GETTEXTLEN, static_cast<WPARAM>(i), 0);
        std::wstring line(static_cast<std::size_t>(length) + 1, L'\0');
        ::SendMessageW(list, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&line[0]));
        line.resize(static_cast<std::size_t>(length));
        lines.push_back(line);
    }
    return lines;
}

std::wstring widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// What a lamp shows on the screen: its colour in the upper half of the disc, clear of the
// output's number in the middle.
enum class Lamp { Off, Lit, Other };

Lamp lamp_as_shown(HWND lamp) {
    ::UpdateWindow(lamp);
    RECT r{};
    ::GetClientRect(lamp, &r);
    HDC dc = ::GetDC(lamp);
    const COLORREF colour = ::GetPixel(dc, (r.left + r.right) / 2, r.top + (r.bottom - r.top) / 4);
    ::ReleaseDC(lamp, dc);
    if (colour == RGB(60, 230, 80)) return Lamp::Lit;
    if (colour == RGB(40, 64, 44)) return Lamp::Off;
    return Lamp::Other;
}

const char* name(Lamp lamp) {
    switch (lamp) {
    case Lamp::Off:
        return "off";
    case Lamp::Lit:
        return "lit";
    case Lamp::Other:
        break;
    }
    return "neither lit nor off";
}

void PrintTo(Lamp lamp, std::ostream* os) { *os << name(lamp); }

// Module 261 on a bench whose clock the test drives, the module commands and raw input
// going to it, and its window. The main dialog is opened by each test (modeless or modal).
class ModuleWindowBench : public testing::Test {
protected:
    void SetUp() override {
        kestrum::populate_bench(bench_, {0x0261});
        kestrum::usb_io_clear_state();
        kestrum::hid_platform_select(&counting_);
        kestrum::raw_input_platform_select(&raw_input_);
        saved_count_ = usb_in_count;
        // As the program does: the module's window first, then the main dialog.
        icon_ = ::LoadIconW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDR_MAINFRAME));
        ASSERT_NE(icon_, nullptr);
        ASSERT_TRUE(windows_.create(::GetModuleHandleW(nullptr), icon_));
        module_ = static_cast<HWND>(windows_.window(0));
        ASSERT_NE(module_, nullptr);
    }
    void TearDown() override {
        windows_.destroy();
        pump();
        kestrum::hid_platform_select(nullptr);
        kestrum::raw_input_platform_select(nullptr);
        kestrum::usb_io_clear_state();
        usb_in_count = saved_count_;
    }

    HWND vm(int id) { return ::GetDlgItem(module_, id); }

    std::atomic<std::uint64_t> now_{100000};
    kestrum::sim::VirtualBench bench_{[this] { return now_.load(); }};
    kestrum::VirtualHid hid_{bench_, /*real_pauses=*/false};
    CountingHid counting_{hid_};
    kestrum::VirtualRawInput raw_input_{bench_};
    kestrum::sim::ModuleWindows windows_{bench_};
    HICON icon_ = nullptr;
    HWND module_ = nullptr;
    std::int32_t saved_count_ = 0;
};

// The main dialog modeless beside the module window, product 261 selected.
class ModuleWindow : public ModuleWindowBench {
protected:
    void SetUp() override {
        ModuleWindowBench::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(dlg_.Create(CKestrumDlg::IDD));
        const LRESULT index = ::SendMessageW(item(IDC_COMBO_PRODUCT_ID), CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                             reinterpret_cast<LPARAM>(L"261"));
        ASSERT_NE(index, CB_ERR);
        ::SendMessageW(item(IDC_COMBO_PRODUCT_ID), CB_SETCURSEL, static_cast<WPARAM>(index), 0);
        // The window shows itself once the main dialog is on the screen.
        windows_.place_beside([this]() -> void* { return dlg_.m_hWnd; });
        ASSERT_TRUE(pump_until([this] { return ::IsWindowVisible(module_) != FALSE; }));
    }
    void TearDown() override {
        if (dlg_.m_hWnd != nullptr) dlg_.DestroyWindow();
        ModuleWindowBench::TearDown();
    }

    HWND item(int id) { return ::GetDlgItem(dlg_.m_hWnd, id); }
    static void click(HWND button) { ::SendMessageW(button, BM_CLICK, 0, 0); }
    std::wstring result() { return window_text(item(IDC_RETURN_VALUE)); }
    std::wstring input_line() { return status_text(dlg_.m_statusBar.m_hWnd, 1); }

    // Pumps until a window shows `text`; returns what it shows then.
    std::wstring eventually_text(HWND window, const std::wstring& text) {
        pump_until([&] { return window_text(window) == text; });
        return window_text(window);
    }
    // Pumps until lamp `output` (0..3) shows `lamp`; returns what it shows then.
    Lamp eventually_lamp(int output, Lamp lamp) {
        HWND l = vm(IDC_VM_LAMP1 + output);
        pump_until([&] { return lamp_as_shown(l) == lamp; });
        return lamp_as_shown(l);
    }

    CTestableDlg dlg_;
};

TEST_F(ModuleWindow, SitsBesideTheMainDialogWithTheDialogsFont) {
    EXPECT_EQ(window_text(module_), L"Kestrum virtual module 261");

    RECT main{};
    RECT own{};
    ::GetWindowRect(dlg_.m_hWnd, &main);
    ::GetWindowRect(module_, &own);
    RECT overlap{};
    EXPECT_FALSE(::IntersectRect(&overlap, &main, &own)) << "the module window covers the main dialog";

    LOGFONTW dialog_font{};
    LOGFONTW own_font{};
    HFONT dialog_handle = reinterpret_cast<HFONT>(::SendMessageW(item(IDC_HIGH1), WM_GETFONT, 0, 0));
    HFONT own_handle = reinterpret_cast<HFONT>(::SendMessageW(vm(IDC_VM_ATTACHED), WM_GETFONT, 0, 0));
    ASSERT_NE(dialog_handle, nullptr);
    ASSERT_NE(own_handle, nullptr);
    ASSERT_NE(::GetObjectW(dialog_handle, sizeof dialog_font, &dialog_font), 0);
    ASSERT_NE(::GetObjectW(own_handle, sizeof own_font, &own_font), 0);
    EXPECT_EQ(std::wstring(own_font.lfFaceName), std::wstring(dialog_font.lfFaceName));
    EXPECT_EQ(own_font.lfHeight, dialog_font.lfHeight);
}

// The window waits for the program to say where the main dialog is; it looks for no
// window of its own accord, and shows the icon it was given.
TEST_F(ModuleWindowBench, ShowsItselfOnlyBesideTheDialogTheProgramNames) {
    CTestableDlg dlg;
    ASSERT_TRUE(dlg.Create(CKestrumDlg::IDD));
    ::ShowWindow(dlg.m_hWnd, SW_SHOW);
    pump_for(200);
    EXPECT_FALSE(::IsWindowVisible(module_)) << "the window placed itself without being asked";

    windows_.place_beside([&dlg]() -> void* { return dlg.m_hWnd; });
    EXPECT_TRUE(pump_until([this] { return ::IsWindowVisible(module_) != FALSE; }));
    RECT main{};
    RECT own{};
    ::GetWindowRect(dlg.m_hWnd, &main);
    ::GetWindowRect(module_, &own);
    EXPECT_GE(own.left, main.right) << "beside the named dialog, to its right";
    EXPECT_EQ(own.top, main.top);
    EXPECT_EQ(reinterpret_cast<HICON>(::SendMessageW(module_, WM_GETICON, ICON_BIG, 0)), icon_);
    EXPECT_EQ(reinterpret_cast<HICON>(::SendMessageW(module_, WM_GETICON, ICON_SMALL, 0)), icon_);
    dlg.DestroyWindow();
}

// Two virtual modules: each window beside the main dialog, neither covering the other nor
// the dialog, both on the work area.
TEST_F(ModuleWindowBench, TwoModulesWindowsCoverNeitherEachOtherNorTheDialog) {
    kestrum::sim::VirtualBench two;
    kestrum::populate_bench(two, {0x0261, 0x0289});
    kestrum::sim::ModuleWindows windows(two);
    ASSERT_TRUE(windows.create(::GetModuleHandleW(nullptr), icon_));
    CTestableDlg dlg;
    ASSERT_TRUE(dlg.Create(CKestrumDlg::IDD));
    ::ShowWindow(dlg.m_hWnd, SW_SHOW);
    windows.place_beside([&dlg]() -> void* { return dlg.m_hWnd; });
    HWND first = static_cast<HWND>(windows.window(0));
    HWND second = static_cast<HWND>(windows.window(1));
    ASSERT_TRUE(pump_until([&] { return ::IsWindowVisible(first) && ::IsWindowVisible(second); }));
    EXPECT_EQ(window_text(second), L"Kestrum virtual module 289");

    RECT work{};
    ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    RECT rects[3]{};
    ::GetWindowRect(dlg.m_hWnd, &rects[0]);
    ::GetWindowRect(first, &rects[1]);
    ::GetWindowRect(second, &rects[2]);
    const char* names[3] = {"the main dialog", "module 261's window", "module 289's window"};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < i; ++j) {
            RECT overlap{};
            EXPECT_FALSE(::IntersectRect(&overlap, &rects[i], &rects[j])) << names[i] << " covers " << names[j];
        }
    }
    for (int i = 1; i < 3; ++i) {
        RECT within{};
        ::IntersectRect(&within, &rects[i], &work);
        EXPECT_TRUE(::EqualRect(&within, &rects[i])) << names[i] << " is not on the work area";
    }
    windows.destroy();
    dlg.DestroyWindow();
}

TEST_F(ModuleWindow, LampsFollowTheModulesOwnState) {
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(window_text(vm(IDC_VM_STATE1 + i)), L"low") << i;
        EXPECT_EQ(lamp_as_shown(vm(IDC_VM_LAMP1 + i)), Lamp::Off) << i;
    }

    click(item(IDC_HIGH1));
    ASSERT_EQ(result(), L"True");
    EXPECT_EQ(eventually_text(vm(IDC_VM_STATE1), L"high"), L"high");
    EXPECT_EQ(eventually_lamp(0, Lamp::Lit), Lamp::Lit);
    EXPECT_EQ(lamp_as_shown(vm(IDC_VM_LAMP2)), Lamp::Off);
    EXPECT_EQ(window_text(vm(IDC_VM_STATE2)), L"low");

    // Output 2 blinks 0.5 s high, 0.5 s low (the dialog's default times), on the bench's
    // clock: its lamp goes with the module's level, phase by phase.
    click(item(IDC_BLINK2));
    ASSERT_EQ(result(), L"True");
    EXPECT_EQ(eventually_text(vm(IDC_VM_STATE2), L"blink 0.5/0.5 s"), L"blink 0.5/0.5 s");
    EXPECT_TRUE(bench_.output_level(0, 1));
    EXPECT_EQ(eventually_lamp(1, Lamp::Lit), Lamp::Lit);
    now_ += 500;
    ASSERT_FALSE(bench_.output_level(0, 1));
    EXPECT_EQ(eventually_lamp(1, Lamp::Off), Lamp::Off) << "the lamp did not follow the low phase";
    EXPECT_EQ(window_text(vm(IDC_VM_STATE2)), L"blink 0.5/0.5 s");
    EXPECT_EQ(lamp_as_shown(vm(IDC_VM_LAMP1)), Lamp::Lit);
    now_ += 500;
    ASSERT_TRUE(bench_.output_level(0, 1));
    EXPECT_EQ(eventually_lamp(1, Lamp::Lit), Lamp::Lit) << "the lamp did not follow the next high phase";

    // A reset reaches every lamp.
    click(item(IDC_OUTPUT_RESET));
    ASSERT_EQ(result(), L"True");
    EXPECT_EQ(eventually_lamp(0, Lamp::Off), Lamp::Off);
    EXPECT_EQ(eventually_lamp(1, Lamp::Off), Lamp::Off);
    EXPECT_EQ(eventually_text(vm(IDC_VM_STATE2), L"low"), L"low");
}

TEST_F(ModuleWindow, EachInputSwitchSendsExactlyOneReportWithTheLines) {
    click(item(IDC_HIGH1));
    click(item(IDC_HIGH2));  // the reports carry the outputs' levels: status 03
    ASSERT_EQ(result(), L"True");

    struct Case {
        int line;               // switch clicked
        std::uint8_t lines;     // the module's input lines afterwards
        const wchar_t* button;  // "Button:" in the input line
    } cases[] = {
        {3, 0x08, L"08"},
        {0, 0x09, L"09"},
        {3, 0x01, L"01"},  // off again
        {7, 0x81, L"81"},
    };
    for (const Case& c : cases) {
        const std::int32_t count = usb_in_count;
        const std::uint64_t posted = raw_input_.posted();
        click(vm(IDC_VM_INPUT0 + c.line));
        pump_for(200);  // a few refresh ticks: nothing more may be sent
        EXPECT_EQ(raw_input_.posted() - posted, 1u) << "switch " << c.line;
        EXPECT_EQ(usb_in_count, count + 1) << "switch " << c.line;
        EXPECT_EQ(bench_.input_lines(0), c.lines) << "switch " << c.line;
        EXPECT_EQ(input_line(), L" pID:261, Status:03, Button:" + std::wstring(c.button) + L", Mask:FF, Count:" +
                                    std::to_wstring(count) + L" ");
        for (int n = 0; n < 8; ++n) {
            EXPECT_EQ(::SendMessageW(vm(IDC_VM_INPUT0 + n), BM_GETCHECK, 0, 0),
                      ((c.lines >> n) & 1) ? BST_CHECKED : BST_UNCHECKED)
                << "switch " << n << " after switch " << c.line;
        }
    }
    // An input request reports the same lines again.
    const std::int32_t count = usb_in_count;
    click(item(IDC_INPUT_REQUEST));
    pump();
    EXPECT_EQ(input_line(), L" pID:261, Status:03, Button:81, Mask:FF, Count:" + std::to_wstring(count) + L" ");
}

TEST_F(ModuleWindow, PlugAndFailControlsGiveTheCommandsRecoverySequence) {
    struct Step {
        const char* what;
        int toggle;             // module window control clicked first, or 0
        int button;             // main dialog button pressed
        const wchar_t* result;  // Return Value box
        bool written;           // the module received the report
        int searches;           // searches the command ran
        int open_handles;       // handles open on the bench afterwards
    } steps[] = {
        {"first command opens the module", 0, IDC_HIGH1, L"True", true, 1, 1},
        {"fail writes: the write fails", IDC_VM_FAIL_WRITES, IDC_HIGH1, L"False", false, 0, 1},
        {"searches again, writes still fail", 0, IDC_HIGH1, L"False", false, 1, 1},
        {"writes pass: searches again and writes", IDC_VM_FAIL_WRITES, IDC_HIGH1, L"True", true, 1, 1},
        {"the open module takes the next report", 0, IDC_LOW1, L"True", true, 0, 1},
        {"unplugged: the write to the old handle fails", IDC_VM_ATTACHED, IDC_LOW1, L"False", false, 0, 1},
        {"unplugged: the search finds nothing", 0, IDC_LOW1, L"False", false, 1, 0},
        {"still unplugged: every command searches", 0, IDC_HIGH1, L"False", false, 1, 0},
        {"plugged back: the next command opens it", IDC_VM_ATTACHED, IDC_HIGH1, L"True", true, 1, 1},
    };
    std::vector<std::wstring> written;  // meanings of the reports the module took
    for (const Step& s : steps) {
        if (s.toggle != 0) click(vm(s.toggle));
        const std::uint64_t received = bench_.reports_received(0);
        const int searches = counting_.searches;
        click(item(s.button));
        EXPECT_EQ(result(), s.result) << s.what;
        EXPECT_EQ(bench_.reports_received(0) - received, s.written ? 1u : 0u) << s.what;
        EXPECT_EQ(counting_.searches - searches, s.searches) << s.what;
        EXPECT_EQ(bench_.open_handles(), s.open_handles) << s.what;
        if (s.written) written.push_back(s.button == IDC_HIGH1 ? L"output 1 high" : L"output 1 low");
    }
    EXPECT_TRUE(bench_.attached(0));
    EXPECT_FALSE(bench_.fail_writes(0));
    EXPECT_EQ(::SendMessageW(vm(IDC_VM_ATTACHED), BM_GETCHECK, 0, 0), BST_CHECKED);
    EXPECT_EQ(::SendMessageW(vm(IDC_VM_FAIL_WRITES), BM_GETCHECK, 0, 0), BST_UNCHECKED);

    // The log holds exactly the reports that got through, newest last.
    HWND log = vm(IDC_VM_LOG);
    ASSERT_TRUE(pump_until([&] { return list_lines(log).size() == written.size(); }));
    const std::vector<std::wstring> lines = list_lines(log);
    const auto received = bench_.log(0);
    ASSERT_EQ(received.size(), written.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i], widen(kestrum::sim::format_log_line(received[i]))) << i;
        const std::wstring& meaning = written[i];
        EXPECT_EQ(lines[i].substr(lines[i].size() - meaning.size()), meaning) << i;
    }
    const std::vector<std::uint8_t> last(received.back().bytes, received.back().bytes + 9);
    EXPECT_EQ(last, (std::vector<std::uint8_t>{0x00, 0x55, 0xAA, 0x45, 0x00, 0x01, 0x00, 0x00, 0x00}));
}

TEST_F(ModuleWindow, EachReceivedReportIsOneLogLineWithItsTime) {
    click(item(IDC_HIGH1));
    click(item(IDC_INPUT_REQUEST));
    click(item(IDC_LOW4));
    ASSERT_EQ(result(), L"True");
    HWND log = vm(IDC_VM_LOG);
    ASSERT_TRUE(pump_until([&] { return list_lines(log).size() == 3; }));
    const std::vector<std::wstring> lines = list_lines(log);

    const std::wregex expected[] = {
        std::wregex(LR"(^(\d\d):(\d\d):(\d\d)\.\d\d\d  00 55 AA 45 00 01 00 00 00  output 1 high$)"),
        std::wregex(LR"(^(\d\d):(\d\d):(\d\d)\.\d\d\d  00 55 AA 47 01 00 00 00 00  input request$)"),
        std::wregex(LR"(^(\d\d):(\d\d):(\d\d)\.\d\d\d  00 55 AA 45 00 FC 00 00 00  output 4 low$)"),
    };
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    const int now_s = now.wHour * 3600 + now.wMinute * 60 + now.wSecond;
    for (std::size_t i = 0; i < 3; ++i) {
        std::wsmatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, expected[i])) << testing::PrintToString(lines[i]);
        // The local time of day the report arrived (allowing for a slow machine and midnight).
        const int at = std::stoi(m[1].str()) * 3600 + std::stoi(m[2].str()) * 60 + std::stoi(m[3].str());
        const int apart = (now_s - at + 86400) % 86400;
        EXPECT_LE(apart, 60) << testing::PrintToString(lines[i]);
    }
}

// --- Keyboard, with the main dialog running modally -------------------------------------
//
// The main dialog's modal loop is the only message loop; the module window's keys reach
// it through the message filter it installs. The script runs one step per timer tick, so
// every posted key has been served before the next step looks at the focus.

struct KeyboardScript {
    CTestableDlg* dlg = nullptr;
    UINT_PTR timer = 0;
    int tick = 0;
    std::vector<std::function<bool()>> steps;  // false: run this step again next tick
    std::size_t next = 0;
};
KeyboardScript* g_script = nullptr;

void CALLBACK run_script_step(HWND, UINT, UINT_PTR, DWORD) {
    KeyboardScript& s = *g_script;
    ++s.tick;
    if (s.next < s.steps.size() && s.tick < 500) {
        if (s.steps[s.next]()) ++s.next;
        return;
    }
    ::KillTimer(nullptr, s.timer);
    s.dlg->EndDialog(IDCANCEL);
}

void post_key(HWND to, WPARAM key, UINT scan) {
    ::PostMessageW(to, WM_KEYDOWN, key, static_cast<LPARAM>(1u | (scan << 16)));
    ::PostMessageW(to, WM_KEYUP, key, static_cast<LPARAM>(1u | (scan << 16) | 0xC0000000u));
}

int focused_id(HWND top) {
    HWND focus = ::GetFocus();
    if (focus == nullptr || ::GetAncestor(focus, GA_ROOT) != top) return 0;
    return ::GetDlgCtrlID(focus);
}

TEST_F(ModuleWindowBench, TabAndSpaceWorkInTheModuleWindowWhileTheMainDialogIsModal) {
    CTestableDlg dlg;
    KeyboardScript script;
    script.dlg = &dlg;
    g_script = &script;

    const int expected_order[] = {IDC_VM_INPUT0 + 1,  IDC_VM_INPUT0 + 2, IDC_VM_INPUT0 + 3, IDC_VM_INPUT0 + 4,
                                  IDC_VM_INPUT0 + 5,  IDC_VM_INPUT0 + 6, IDC_VM_INPUT7,     IDC_VM_ATTACHED,
                                  IDC_VM_FAIL_WRITES, IDC_VM_LOG,        IDC_VM_INPUT0};
    std::vector<int> visited;
    std::wstring line_after_space;
    int main_focus_after_tab = 0;
    int focus_on_return = 0;
    int focus_after_return_tab = 0;

    auto& steps = script.steps;
    // The module window shows itself beside the dialog.
    steps.push_back([&] { return ::IsWindowVisible(module_) != FALSE; });
    const auto once = [](std::function<void()> step) {
        return [step] {
            step();
            return true;
        };
    };
    steps.push_back(once([&] { ::SetFocus(::GetDlgItem(module_, IDC_VM_INPUT0)); }));
    for (std::size_t i = 0; i < std::size(expected_order); ++i) {
        steps.push_back(once([&] { post_key(::GetFocus(), VK_TAB, 0x0F); }));
        steps.push_back(once([&] { visited.push_back(focused_id(module_)); }));
    }
    // Space flips the focused switch (input 0) and the module reports at once.
    steps.push_back(once([&] { post_key(::GetFocus(), VK_SPACE, 0x39); }));
    steps.push_back(once([&] { line_after_space = status_text(dlg.m_statusBar.m_hWnd, 1); }));
    // The main dialog's own keys still work.
    steps.push_back(once([&] { ::SetFocus(::GetDlgItem(dlg.m_hWnd, IDC_HIGH1)); }));
    steps.push_back(once([&] { post_key(::GetFocus(), VK_TAB, 0x0F); }));
    steps.push_back(once([&] { main_focus_after_tab = focused_id(dlg.m_hWnd); }));
    // Back in the module window, the keys go on where they left off.
    steps.push_back(once([&] { ::SetActiveWindow(module_); }));
    steps.push_back(once([&] {
        focus_on_return = focused_id(module_);
        post_key(::GetFocus(), VK_TAB, 0x0F);
    }));
    steps.push_back(once([&] { focus_after_return_tab = focused_id(module_); }));

    windows_.place_beside([&dlg]() -> void* { return dlg.m_hWnd; });
    dlg.after_init = [&](HWND) { script.timer = ::SetTimer(nullptr, 0, 30, &run_script_step); };
    const std::int32_t count = usb_in_count;
    const INT_PTR ended = dlg.DoModal();
    g_script = nullptr;

    ASSERT_EQ(ended, IDCANCEL);
    ASSERT_EQ(script.next, steps.size()) << "the script did not finish";
    EXPECT_EQ(visited, std::vector<int>(std::begin(expected_order), std::end(expected_order)));
    EXPECT_EQ(bench_.input_lines(0), 0x01);
    EXPECT_EQ(line_after_space, L" pID:261, Status:00, Button:01, Mask:FF, Count:" + std::to_wstring(count) + L" ");
    EXPECT_EQ(main_focus_after_tab, IDC_HIGH2);
    EXPECT_EQ(focus_on_return, IDC_VM_INPUT0);
    EXPECT_EQ(focus_after_return_tab, IDC_VM_INPUT0 + 1);
}

// The window takes keys only from a dialog's modal loop: another modal loop (a menu's,
// a scroll bar drag's) keeps its own messages.
TEST_F(ModuleWindow, TakesKeysOnlyFromADialogsLoop) {
    struct Case {
        int loop;    // the filter code the loop passes
        bool taken;  // the window handled the key itself
        int focus;   // the control focused afterwards
    } cases[] = {
        {MSGF_MENU, false, IDC_VM_ATTACHED},
        {MSGF_SCROLLBAR, false, IDC_VM_ATTACHED},
        {MSGF_DIALOGBOX, true, IDC_VM_FAIL_WRITES},
    };
    for (const Case& c : cases) {
        HWND attached = vm(IDC_VM_ATTACHED);
        ::SetFocus(attached);
        ASSERT_EQ(focused_id(module_), IDC_VM_ATTACHED);
        MSG msg{};
        msg.hwnd = attached;
        msg.message = WM_KEYDOWN;
        msg.wParam = VK_TAB;
        msg.lParam = 0x000F0001;
        EXPECT_EQ(::CallMsgFilterW(&msg, c.loop) != FALSE, c.taken) << c.loop;
        EXPECT_EQ(focused_id(module_), c.focus) << c.loop;
    }
}

}  // namespace
