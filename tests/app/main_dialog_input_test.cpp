// Input reports of the virtual module reaching the main dialog's status bar.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>

#include "dialog_fixture.h"
#include "input/usb_in.h"
#include "sim/raw_input_virtual.h"
#include "sim/virtual_module.h"

namespace {

// Virtual modules whose reports reach the dialogs as raw input, the count from 0; the
// system's service and the count are put back when it goes.
struct VirtualInput {
    explicit VirtualInput(std::initializer_list<std::uint16_t> modules) : service(bench) {
        for (const std::uint16_t module : modules) bench.add_module(module);
        kestrum::raw_input_platform_select(&service);
        usb_in_count = 0;
    }
    ~VirtualInput() {
        kestrum::raw_input_platform_select(nullptr);
        usb_in_count = saved_count;
    }
    VirtualInput(const VirtualInput&) = delete;
    VirtualInput& operator=(const VirtualInput&) = delete;

    const std::int32_t saved_count = usb_in_count;
    kestrum::sim::VirtualBench bench;
    kestrum::VirtualRawInput service;
};

}  // namespace

TEST(MainDialogInput, EachReportReplacesTheLineWithARunningCount) {
    VirtualInput input({0x0261, 0x0289});
    kestrum::sim::VirtualBench& bench = input.bench;
    kestrum::VirtualRawInput& service = input.service;
    {
        CTestableDlg dlg;
        ASSERT_TRUE(dlg.Create(CKestrumDlg::IDD));
        HWND bar = dlg.m_statusBar.m_hWnd;
        EXPECT_EQ(service.target(), reinterpret_cast<kestrum::WindowHandle>(dlg.m_hWnd));

        bench.set_input_lines(0, 0x0F);
        pump();
        EXPECT_EQ(status_text(bar, 1), L" pID:261, Status:00, Button:0F, Mask:FF, Count:0 ");

        bench.set_input_lines(1, 0xA5);  // another module: nothing filters by product ID
        pump();
        EXPECT_EQ(status_text(bar, 1), L" pID:289, Status:00, Button:A5, Mask:FF, Count:1 ");
        EXPECT_EQ(status_text(bar, 0), L" INPUT");
        EXPECT_EQ(service.held(), 0u);

        // Minimised, the dialog still takes every report.
        ::ShowWindow(dlg.m_hWnd, SW_MINIMIZE);
        pump();
        bench.set_input_lines(0, 0x01);
        pump();
        EXPECT_EQ(status_text(bar, 1), L" pID:261, Status:00, Button:01, Mask:FF, Count:2 ");
        dlg.DestroyWindow();
    }
}

namespace {

// One WM_INPUT whose record cannot be read: counted and shown as a zero line all the same.
void send_unreadable_input(HWND dialog) { ::SendMessageW(dialog, WM_INPUT, RIM_INPUTSINK, 0x5A5A); }

// The paint timer's tick, as the system delivers it.
void tick(HWND dialog) { ::SendMessageW(dialog, WM_TIMER, CTestableDlg::kInputLineTimer, 0); }

std::wstring zero_line(int count) {
    return L" pID:0, Status:00, Button:00, Mask:00, Count:" + std::to_wstring(count) + L" ";
}

class InputLinePainting : public ::testing::Test {
protected:
    void SetUp() override {
        saved_count_ = usb_in_count;
        usb_in_count = 40;
        ASSERT_TRUE(dlg.Create(CKestrumDlg::IDD));
        pump();  // the dialog's first paint; no input yet, so no timer
        ASSERT_FALSE(dlg.m_inputLinePacing.timer_running());
    }
    void TearDown() override {
        dlg.DestroyWindow();
        pump();
        usb_in_count = saved_count_;
    }
    HWND bar() const { return dlg.m_statusBar.m_hWnd; }

    CTestableDlg dlg;

private:
    std::int32_t saved_count_ = 0;
};

}  // namespace

// The ticks are sent here by hand and nothing else is served, so the real timer never
// comes between.
TEST_F(InputLinePainting, LinesBetweenTicksAreCountedAndTheNextTickPaintsTheLatest) {
    send_unreadable_input(dlg.m_hWnd);
    EXPECT_EQ(status_text(bar(), 1), zero_line(40));
    EXPECT_TRUE(shown_pixels(bar()) == repainted_pixels(bar())) << "the first line after a quiet spell paints at once";

    for (int i = 0; i < 3; ++i) send_unreadable_input(dlg.m_hWnd);
    EXPECT_EQ(status_text(bar(), 1), zero_line(43)) << "the text changes at once, every report counted";
    EXPECT_EQ(usb_in_count, 44);
    const std::vector<std::uint32_t> held = shown_pixels(bar());

    tick(dlg.m_hWnd);
    const std::vector<std::uint32_t> ticked = shown_pixels(bar());
    const std::vector<std::uint32_t> fresh = repainted_pixels(bar());
    ASSERT_FALSE(fresh.empty());
    EXPECT_TRUE(held != fresh) << "lines between ticks were painted before the tick";
    EXPECT_TRUE(ticked == fresh) << "the tick did not paint the latest line";
    EXPECT_TRUE(::IsWindowVisible(bar())) << "the bar's painting stays stopped after the tick";
    EXPECT_TRUE(dlg.m_inputLinePacing.timer_running());

    tick(dlg.m_hWnd);  // nothing new: the timer stops
    EXPECT_FALSE(dlg.m_inputLinePacing.timer_running());
    EXPECT_FALSE(::KillTimer(dlg.m_hWnd, CTestableDlg::kInputLineTimer)) << "the timer runs on with nothing to paint";
    EXPECT_EQ(status_text(bar(), 1), zero_line(43));
}

// Closed while its timer ran, opened again: the first line paints at once, as in any
// dialog that has had no input for a while.
TEST_F(InputLinePainting, ADialogOpenedAgainPaintsItsFirstLineAtOnce) {
    send_unreadable_input(dlg.m_hWnd);
    send_unreadable_input(dlg.m_hWnd);  // held for a tick that never comes
    ASSERT_TRUE(dlg.m_inputLinePacing.timer_running());
    dlg.DestroyWindow();
    pump();

    ASSERT_TRUE(dlg.Create(CKestrumDlg::IDD));
    pump();
    send_unreadable_input(dlg.m_hWnd);
    EXPECT_EQ(status_text(bar(), 1), zero_line(42));
    const std::vector<std::uint32_t> shown = shown_pixels(bar());
    EXPECT_TRUE(shown == repainted_pixels(bar())) << "the line waits for a timer that went with the old window";
}

// The real timer: once input stops, the bar shows the last report's line and the timer
// stops of its own accord.
TEST(MainDialogInput, OnceInputStopsTheLastLineIsPaintedAndTheTimerStops) {
    VirtualInput input({0x0261});
    kestrum::sim::VirtualBench& bench = input.bench;
    {
        CTestableDlg dlg;
        EXPECT_TRUE(dlg.Create(CKestrumDlg::IDD));
        HWND bar = dlg.m_statusBar.m_hWnd;
        pump();
        // A report, then more while the first one's timer runs (or after it stopped: the
        // end must be the same either way).
        bench.set_input_lines(0, 0x01);
        pump();
        for (std::uint8_t lines = 0x02; lines <= 0x06; ++lines) {
            bench.set_input_lines(0, lines);
            pump();
        }
        EXPECT_EQ(status_text(bar, 1), L" pID:261, Status:00, Button:06, Mask:FF, Count:5 ");

        // Serve the queue as the dialog's message loop does until the timer has stopped;
        // it ticks every 16 to 250 ms, so ten seconds means it never will.
        const DWORD start = ::GetTickCount();
        while (dlg.m_inputLinePacing.timer_running() && ::GetTickCount() - start < 10000) {
            ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
            pump();
        }
        EXPECT_FALSE(dlg.m_inputLinePacing.timer_running()) << "the timer did not stop within 10 s of the last report";
        EXPECT_FALSE(::KillTimer(dlg.m_hWnd, CTestableDlg::kInputLineTimer));
        const std::vector<std::uint32_t> shown = shown_pixels(bar);
        EXPECT_TRUE(::IsWindowVisible(bar)) << "the bar's painting stays stopped";
        EXPECT_TRUE(shown == repainted_pixels(bar)) << "the last line was never painted";
        EXPECT_EQ(status_text(bar, 1), L" pID:261, Status:00, Button:06, Mask:FF, Count:5 ");
        dlg.DestroyWindow();
        pump();
    }
}
