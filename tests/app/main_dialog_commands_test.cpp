// The fifteen buttons in-process, against the virtual module: the call each shows before
// making it, the call it really makes, and the result it shows.
#include <gtest/gtest.h>

#include <string>

#include "dialog_fixture.h"
#include "input/usb_in.h"
#include "module/usb_io_internal.h"
#include "sim/hid_virtual.h"
#include "sim/simulate_option.h"
#include "sim/raw_input_virtual.h"
#include "sim/virtual_module.h"

namespace {

using kestrum::OutputMode;

// A bench with module 261 (and the two interfaces that are not modules), the main dialog
// open on it, and the controls an operator uses.
class DialogCommands : public testing::Test {
protected:
    // The virtual services are selected before Create, because the dialog registers its window for
    // raw input while it is created. The count and the module state are globals that outlive a
    // test, so the state is cleared here and the count is saved for TearDown. A failed Create
    // skips the test body, but TearDown still runs.
    void SetUp() override {
        kestrum::populate_bench(bench_, {0x0261});
        kestrum::usb_io_clear_state();
        kestrum::hid_platform_select(&hid_);
        kestrum::raw_input_platform_select(&raw_input_);
        saved_count_ = usb_in_count;
        ASSERT_TRUE(dlg_.Create(CKestrumDlg::IDD));
    }
    // The window goes first, while the virtual services are still selected. The selected pointers
    // lead to members of this fixture, so they must be dropped before it is destroyed.
    void TearDown() override {
        dlg_.DestroyWindow();
        kestrum::hid_platform_select(nullptr);
        kestrum::raw_input_platform_select(nullptr);
        kestrum::usb_io_clear_state();
        usb_in_count = saved_count_;
    }

    HWND item(int id) { return ::GetDlgItem(dlg_.m_hWnd, id); }
    // Searching from -1 covers the whole list. CB_SETCURSEL sends the dialog no CBN_SELCHANGE, so
    // a command has to read the selection when its button is clicked.
    void select(const wchar_t* text) {
        const LRESULT index = ::SendMessageW(item(IDC_COMBO_PRODUCT_ID), CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                             reinterpret_cast<LPARAM>(text));
        // This leaves only the helper, not the test that called it: that test goes on with the
        // selection unchanged.
        ASSERT_NE(index, CB_ERR) << "no list item " << testing::PrintToString(std::wstring(text));
        ::SendMessageW(item(IDC_COMBO_PRODUCT_ID), CB_SETCURSEL, static_cast<WPARAM>(index), 0);
    }
    void set_text(int id, const wchar_t* text) { ::SetWindowTextW(item(id), text); }
    // The message is sent, not posted, so the button's handler has finished when this returns and
    // both echo boxes can be read at once.
    void click(int id) { ::SendMessageW(item(id), BM_CLICK, 0, 0); }
    std::wstring call() { return window_text(item(IDC_FUNCTION_CALL)); }
    std::wstring result() { return window_text(item(IDC_RETURN_VALUE)); }
    // The nine bytes of the newest report logged for the first module on the bench, or nothing if
    // it has had none.
    std::vector<std::uint8_t> last_report() {
        const auto log = bench_.log(0);
        if (log.empty()) return {};
        return {log.back().bytes, log.back().bytes + 9};
    }

    // Must stay ahead of hid_ and raw_input_: both are built on it, and members are built in this
    // order and destroyed in reverse.
    kestrum::sim::VirtualBench bench_;
    kestrum::VirtualHid hid_{bench_, /*real_pauses=*/false};
    kestrum::VirtualRawInput raw_input_{bench_};
    CTestableDlg dlg_;
    std::int32_t saved_count_ = 0;
};

using Bytes = std::vector<std::uint8_t>;

// In the reports, the byte after 'E' is the blink byte and the next one is the output number as a
// signed byte: positive drives high, negative low, so -1 travels as 0xFF and -4 as 0xFC. The Blink
// rows expect 0x55 because the time edits start at 5 and 5.
TEST_F(DialogCommands, EveryButtonEchoesTheCallItMakesAndShowsItsResult) {
    select(L"261");
    struct Case {
        int id;
        const wchar_t* call;
        const wchar_t* result;
        Bytes report;  // what reached the module
    } cases[] = {
        {IDC_SEARCH, L"usb_io_init(0x261);", L"0x261", {}},
        {IDC_HIGH1, L"usb_io_output(0x261,0,1,0,0,0);", L"True", {0, 0x55, 0xAA, 'E', 0, 0x01, 0, 0, 0}},
        {IDC_HIGH2, L"usb_io_output(0x261,0,2,0,0,0);", L"True", {0, 0x55, 0xAA, 'E', 0, 0x02, 0, 0, 0}},
        {IDC_HIGH3, L"usb_io_output(0x261,0,3,0,0,0);", L"True", {0, 0x55, 0xAA, 'E', 0, 0x03, 0, 0, 0}},
        {IDC_HIGH4, L"usb_io_output(0x261,0,4,0,0,0);", L"True", {0, 0x55, 0xAA, 'E', 0, 0x04, 0, 0, 0}},
        {IDC_LOW1, L"usb_io_output(0x261,0,-1,0,0,0);", L"True", {0, 0x55, 0xAA, 'E', 0, 0xFF, 0, 0, 0}},
        {IDC_LOW2, L"usb_io_output(0x261,0,-2,0,0,0);", L"True", {0, 0x55, 0xAA, 'E', 0, 0xFE, 0, 0, 0}},
        {IDC_LOW3, L"usb_io_output(0x261,0,-3,0,0,0);", L"True", {0, 0x55, 0xAA, 'E', 0, 0xFD, 0, 0, 0}},
        {IDC_LOW4, L"usb_io_output(0x261,0,-4,0,0,0);", L"True", {0, 0x55, 0xAA, 'E', 0, 0xFC, 0, 0, 0}},
        {IDC_BLINK1, L"usb_io_output(0x261,0x55,1,0,0,0);", L"True", {0, 0x55, 0xAA, 'E', 0x55, 0x01, 0, 0, 0}},
        {IDC_BLINK2, L"usb_io_output(0x261,0x55,2,0,0,0);", L"True", {0, 0x55, 0xAA, 'E', 0x55, 0x02, 0, 0, 0}},
        {IDC_BLINK3, L"usb_io_output(0x261,0x55,3,0,0,0);", L"True", {0, 0x55, 0xAA, 'E', 0x55, 0x03, 0, 0, 0}},
        {IDC_BLINK4, L"usb_io_output(0x261,0x55,4,0,0,0);", L"True", {0, 0x55, 0xAA, 'E', 0x55, 0x04, 0, 0, 0}},
        {IDC_INPUT_REQUEST, L"usb_in_request(0x261);", L"True", {0, 0x55, 0xAA, 'G', 1, 0, 0, 0, 0}},
        {IDC_OUTPUT_RESET, L"usb_io_reset(0x261);", L"True", {0, 0x55, 0xAA, 'G', 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // Counting from here shows that this click sent exactly one report; the log alone could
        // still hold an equal one from before.
        const std::uint64_t before = bench_.reports_received(0);
        click(c.id);
        EXPECT_EQ(call(), c.call) << c.id;
        EXPECT_EQ(result(), c.result) << c.id;
        EXPECT_EQ(bench_.reports_received(0) - before, c.report.empty() ? 0u : 1u) << c.id;
        // A search sends no report, so there is nothing to compare.
        if (!c.report.empty()) {
            EXPECT_EQ(last_report(), c.report) << c.id;
        }
    }
}

TEST_F(DialogCommands, TheTypicalRequestDrivesOutputOneHigh) {
    select(L"261");
    click(IDC_HIGH1);
    EXPECT_EQ(call(), L"usb_io_output(0x261,0,1,0,0,0);");
    EXPECT_EQ(result(), L"True");
    // The bench numbers outputs from 0, the call from 1: output 1 is index 0 here, and index 1
    // shows that its neighbour was left alone.
    EXPECT_EQ(bench_.output_state(0, 0).mode, OutputMode::High);
    EXPECT_EQ(bench_.output_state(0, 1).mode, OutputMode::Low);
    EXPECT_EQ(hid_.pauses(), 1u);  // one report, one pause
    // The index 0x61 is the low byte of product ID 0x261.
    EXPECT_EQ(UsbIoStatusTable[0x61], 1u);
}

// With nothing selected the product ID is 0. Search tells that case from a module that is not
// plugged in by its text, while the other commands show False for both.
TEST_F(DialogCommands, NoSelectionAndAbsentModules) {
    click(IDC_SEARCH);
    EXPECT_EQ(call(), L"usb_io_init(0x0);");
    EXPECT_EQ(result(), L"Access denide");
    click(IDC_HIGH1);
    EXPECT_EQ(call(), L"usb_io_output(0x0,0,1,0,0,0);");
    EXPECT_EQ(result(), L"False");

    select(L"289");  // not on the bench
    click(IDC_SEARCH);
    EXPECT_EQ(call(), L"usb_io_init(0x289);");
    EXPECT_EQ(result(), L"Device not found");
    click(IDC_INPUT_REQUEST);
    EXPECT_EQ(result(), L"False");
    // Module 261 is on the bench throughout, and none of these commands may reach it.
    EXPECT_EQ(bench_.reports_received(0), 0u);
}

// The blink byte is high * 16 + low, cut to eight bits: 8 and 0 give 0x80, 1 and 20 give 36, which
// is 0x24, and 16 and 0 give 256, which leaves 0x00. An empty edit counts as 0.
TEST_F(DialogCommands, BlinkReadsItsOwnTimeEditsAfresh) {
    select(L"261");
    struct Case {
        int button;
        int high_edit;
        const wchar_t* high;
        int low_edit;
        const wchar_t* low;
        const wchar_t* call;
        OutputMode mode;  // what output n does afterwards
        int output;
    } cases[] = {
        {IDC_BLINK2, IDC_HIGH_TIME2, L"8", IDC_LOW_TIME2, L"0", L"usb_io_output(0x261,0x80,2,0,0,0);",
         OutputMode::Blink, 1},
        {IDC_BLINK3, IDC_HIGH_TIME3, L"15", IDC_LOW_TIME3, L"15", L"usb_io_output(0x261,0xFF,3,0,0,0);",
         OutputMode::Blink, 2},
        {IDC_BLINK4, IDC_HIGH_TIME4, L"1", IDC_LOW_TIME4, L"20", L"usb_io_output(0x261,0x24,4,0,0,0);",
         OutputMode::Blink, 3},
        // A blink byte of 0x00 is a plain report: the output is driven, not blinked.
        {IDC_BLINK1, IDC_HIGH_TIME1, L"16", IDC_LOW_TIME1, L"0", L"usb_io_output(0x261,0x00,1,0,0,0);",
         OutputMode::High, 0},
        {IDC_BLINK2, IDC_HIGH_TIME2, L"", IDC_LOW_TIME2, L"", L"usb_io_output(0x261,0x00,2,0,0,0);", OutputMode::High,
         1},
    };
    for (const Case& c : cases) {
        set_text(c.high_edit, c.high);
        set_text(c.low_edit, c.low);
        click(c.button);
        EXPECT_EQ(call(), c.call);
        EXPECT_EQ(result(), L"True") << testing::PrintToString(std::wstring(c.call));
        EXPECT_EQ(bench_.output_state(0, c.output).mode, c.mode) << testing::PrintToString(std::wstring(c.call));
    }
    // Each Blink took only its own row's edits: row 1 still holds "5" and "5".
    set_text(IDC_HIGH_TIME1, L"5");
    set_text(IDC_LOW_TIME1, L"5");
    // 5 * 16 + 5 is 85, or 0x55. Rows 2 to 4 hold other times by now, so a value taken from one of
    // them would show.
    click(IDC_BLINK1);
    EXPECT_EQ(call(), L"usb_io_output(0x261,0x55,1,0,0,0);");
}

TEST_F(DialogCommands, InputRequestShowsTheModulesLineInTheStatusBar) {
    // The expected line contains the running count, so it has to start from a known value.
    usb_in_count = 0;
    select(L"261");
    bench_.set_input_lines(0, 0x0F);  // unasked report: Count:0
    // This is what makes the answer say Status:02: output 2 is bit 1 of the status.
    click(IDC_HIGH2);
    click(IDC_INPUT_REQUEST);
    EXPECT_EQ(call(), L"usb_in_request(0x261);");
    EXPECT_EQ(result(), L"True");
    // The line is written when the raw input messages are served. The unasked report takes count 0
    // and the answer count 1, and the later one stays in the bar.
    pump();
    EXPECT_EQ(status_text(dlg_.m_statusBar.m_hWnd, 1), L" pID:261, Status:02, Button:0F, Mask:FF, Count:1 ");
}

TEST_F(DialogCommands, AFailedWriteShowsFalseAndTheNextCommandRecovers) {
    select(L"261");
    // The first success matters: the write that fails next then meets a module that was already
    // found and opened.
    click(IDC_HIGH1);
    ASSERT_EQ(result(), L"True");
    // Stays in force until it is switched off below, so only the click in between meets it.
    bench_.set_fail_writes(0, true);
    click(IDC_HIGH2);
    EXPECT_EQ(result(), L"False");
    bench_.set_fail_writes(0, false);
    click(IDC_HIGH2);
    EXPECT_EQ(result(), L"True");
    EXPECT_EQ(bench_.output_state(0, 1).mode, OutputMode::High);
    EXPECT_EQ(bench_.open_handles(), 1);  // the stale handle was closed by the search
}

}  // namespace
