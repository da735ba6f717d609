// Kestrum.exe --simulate driven from outside, as an operator's script would: find the
// windows by their titles, click buttons, read the boxes.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "res/resource.h"
#include "tests/support/child_program.h"
#include "sim/module_window.h"

namespace {

// Windows copies WM_GETTEXT between processes, so a local buffer will do. The count of 256
// includes the terminator: longer text comes back cut to 255 characters, and a missing control
// gives the empty string.
std::wstring text_of(HWND window) {
    wchar_t text[256] = {};
    SendMessageW(window, WM_GETTEXT, 256, reinterpret_cast<LPARAM>(text));
    return text;
}

// The module window redraws on its own clock: wait (up to 3 s) for a text to show.
std::wstring eventually(HWND window, const std::wstring& expected) {
    std::wstring text = text_of(window);
    // 60 tries 50 ms apart make the 3 s. On a timeout the last text read is returned, so the
    // caller's comparison reports what was showing.
    for (int i = 0; i < 60 && text != expected; ++i) {
        Sleep(50);
        text = text_of(window);
    }
    return text;
}

// Kestrum.exe of this build.
class Kestrum : public kestrum::test::ChildProgram {
public:
    explicit Kestrum(const std::wstring& arguments)
        : ChildProgram(kestrum::test::windows_path(KESTRUM_PROGRAM_PATH), arguments) {}
};

// The main dialog of a running Kestrum --simulate, and the clicks an operator makes.
class BlackBox : public testing::Test {
protected:
    // A failed ASSERT here skips the test body, but TearDown still runs, hence its check for a
    // null dialog_.
    void SetUp() override {
        ASSERT_TRUE(program_.started());
        dialog_ = program_.window(L"Kestrum");
        ASSERT_NE(dialog_, nullptr) << "the dialog did not appear";
    }
    void TearDown() override {
        if (dialog_ != nullptr && IsWindow(dialog_)) PostMessageW(dialog_, WM_COMMAND, IDCANCEL, 0);
    }

    // index is the zero-based list position, not the product number: 0 picks "261", 16 picks
    // "289".
    void select(int index) { SendMessageW(GetDlgItem(dialog_, IDC_COMBO_PRODUCT_ID), CB_SETCURSEL, index, 0); }
    // Sent, not posted: BM_CLICK returns after the parent has handled the button's notification,
    // so call() and result() can be read straight after it.
    void click(HWND parent, int id) { SendMessageW(GetDlgItem(parent, id), BM_CLICK, 0, 0); }
    void click(int id) { click(dialog_, id); }
    std::wstring call() { return text_of(GetDlgItem(dialog_, IDC_FUNCTION_CALL)); }
    std::wstring result() { return text_of(GetDlgItem(dialog_, IDC_RETURN_VALUE)); }

    // gtest builds a new fixture for each test, so each one starts its own process and no
    // selection or unplugged module carries over.
    Kestrum program_{L"--simulate"};
    HWND dialog_ = nullptr;
};

TEST_F(BlackBox, ShowsTheInitialDialogAndEndsOnEscape) {
    HWND combo = GetDlgItem(dialog_, IDC_COMBO_PRODUCT_ID);
    // Fatal on a mismatch, because the loop below reads exactly 17 items.
    ASSERT_EQ(SendMessageW(combo, CB_GETCOUNT, 0, 0), 17);
    EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), CB_ERR);
    std::wstring items;
    for (int i = 0; i < 17; ++i) {
        wchar_t item[16] = {};
        SendMessageW(combo, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(item));
        items += item;
        items += L' ';
    }
    EXPECT_EQ(items, L"261 262 263 264 265 266 267 268 269 281 282 283 284 285 286 287 289 ");
    // Walks the IDs as one run, so the time edits must keep consecutive numbers in resource.h.
    for (int id = IDC_HIGH_TIME1; id <= IDC_LOW_TIME4; ++id) EXPECT_EQ(text_of(GetDlgItem(dialog_, id)), L"5") << id;
    EXPECT_EQ(call(), L"");
    EXPECT_EQ(result(), L"");

    // Escape, as the keyboard sends it to the focused control.
    PostMessageW(GetFocus() ? GetFocus() : dialog_, WM_KEYDOWN, VK_ESCAPE, 0);
    // The key has to be posted: the dialog's message loop turns Escape into IDCANCEL as it takes
    // messages from the queue, and a sent message would bypass that.
    PostMessageW(dialog_, WM_KEYDOWN, VK_ESCAPE, 0);
    EXPECT_EQ(program_.exit_code(), 0u);
    // Keeps TearDown from posting to a handle whose window has gone.
    dialog_ = nullptr;
}

// The third argument carries pin and level: 2 sets pin 2 high, -2 sets it low. The time edits are
// left at their initial "5", so blinking passes 5 * 16 + 5 = 0x55, while the plain high and low
// calls pass 0.
TEST_F(BlackBox, EveryButtonEchoesItsCallAndShowsItsResult) {
    select(0);  // "261"
    struct Case {
        int id;
        const wchar_t* call;
        const wchar_t* result;
    } cases[] = {
        {IDC_SEARCH, L"usb_io_init(0x261);", L"0x261"},
        {IDC_HIGH1, L"usb_io_output(0x261,0,1,0,0,0);", L"True"},
        {IDC_HIGH2, L"usb_io_output(0x261,0,2,0,0,0);", L"True"},
        {IDC_HIGH3, L"usb_io_output(0x261,0,3,0,0,0);", L"True"},
        {IDC_HIGH4, L"usb_io_output(0x261,0,4,0,0,0);", L"True"},
        {IDC_LOW1, L"usb_io_output(0x261,0,-1,0,0,0);", L"True"},
        {IDC_LOW2, L"usb_io_output(0x261,0,-2,0,0,0);", L"True"},
        {IDC_LOW3, L"usb_io_output(0x261,0,-3,0,0,0);", L"True"},
        {IDC_LOW4, L"usb_io_output(0x261,0,-4,0,0,0);", L"True"},
        {IDC_BLINK1, L"usb_io_output(0x261,0x55,1,0,0,0);", L"True"},
        {IDC_BLINK2, L"usb_io_output(0x261,0x55,2,0,0,0);", L"True"},
        {IDC_BLINK3, L"usb_io_output(0x261,0x55,3,0,0,0);", L"True"},
        {IDC_BLINK4, L"usb_io_output(0x261,0x55,4,0,0,0);", L"True"},
        {IDC_INPUT_REQUEST, L"usb_in_request(0x261);", L"True"},
        {IDC_OUTPUT_RESET, L"usb_io_reset(0x261);", L"True"},
    };
    // All rows run in one dialog. After the search every result is "True", so only the call text,
    // different in each row, shows that a click had its effect.
    for (const Case& c : cases) {
        click(c.id);
        EXPECT_EQ(call(), c.call) << c.id;
        EXPECT_EQ(result(), c.result) << c.id;
    }
}

// Search tells two failures apart: ID 0 when nothing is selected, and a listed ID with no module
// attached. Output shows "False" for the first.
TEST_F(BlackBox, NoSelectionAndAnAbsentModule) {
    click(IDC_SEARCH);
    EXPECT_EQ(call(), L"usb_io_init(0x0);");
    EXPECT_EQ(result(), L"Access denide");
    click(IDC_HIGH1);
    EXPECT_EQ(call(), L"usb_io_output(0x0,0,1,0,0,0);");
    EXPECT_EQ(result(), L"False");

    select(16);  // "289": not on this bench
    click(IDC_SEARCH);
    EXPECT_EQ(call(), L"usb_io_init(0x289);");
    EXPECT_EQ(result(), L"Device not found");
}

// Search is not clicked here, so output must work without a usb_io_init call from that button,
// both at first and after replugging.
TEST_F(BlackBox, UnplugAndReplugFromTheModuleWindow) {
    HWND module = program_.window(L"Kestrum virtual module 261");
    ASSERT_NE(module, nullptr) << "the virtual module's window did not appear";
    EXPECT_EQ(SendMessageW(GetDlgItem(module, IDC_VM_ATTACHED), BM_GETCHECK, 0, 0), BST_CHECKED);
    select(0);

    click(IDC_HIGH1);
    ASSERT_EQ(result(), L"True");
    EXPECT_EQ(eventually(GetDlgItem(module, IDC_VM_STATE1), L"high"), L"high");

    click(module, IDC_VM_ATTACHED);  // unplug
    EXPECT_EQ(SendMessageW(GetDlgItem(module, IDC_VM_ATTACHED), BM_GETCHECK, 0, 0), BST_UNCHECKED);
    // The selection is unchanged, so the only difference from the successful click above is the
    // unplugged module.
    click(IDC_HIGH1);
    EXPECT_EQ(result(), L"False");

    click(module, IDC_VM_ATTACHED);  // plug it back
    click(IDC_HIGH1);
    EXPECT_EQ(call(), L"usb_io_output(0x261,0,1,0,0,0);");
    EXPECT_EQ(result(), L"True");
}

TEST(BlackBoxOptions, AWrongOptionIsRefusedWithAMessage) {
    Kestrum program(L"--simulat");
    ASSERT_TRUE(program.started());
    HWND box = program.window(L"Kestrum: cannot start");
    ASSERT_NE(box, nullptr) << "no message about the wrong option";
    // The message box's text is its static control; read every child's text.
    std::wstring all;
    // Collects the captions of all direct children, buttons included, so the check below searches
    // for the message instead of comparing the whole text.
    for (HWND child = GetWindow(box, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
        all += text_of(child) + L"\n";
    }
    EXPECT_NE(all.find(L"Unknown option: --simulat"), std::wstring::npos) << testing::PrintToString(all);
    EXPECT_EQ(program.window(L"Kestrum", 1), nullptr) << "the dialog must not open";
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    // STILL_ACTIVE is what Windows reports as the exit code of a running process, so this asks
    // only that the program has ended, whatever its code.
    EXPECT_NE(program.exit_code(), static_cast<DWORD>(STILL_ACTIVE));
}

}  // namespace
