// The main dialog from the program's own resources: controls, list, status bar, icons,
// and its ending through IDOK and IDCANCEL.
#include <gtest/gtest.h>

#include <cwctype>
#include <string>
#include <vector>

#include "dialog_fixture.h"
#include "framework/dialog_resources.h"
#include "input/usb_in.h"

// Built before main runs, and so before any test opens a dialog.
CWinApp theTestApp;

namespace {

// Whole style words, compared with what GWL_STYLE reports. kCombo includes WS_VSCROLL and
// kTimeEdit includes WS_BORDER, the two bits the control test allows the system to change;
// kEchoBox has no border bit.
constexpr DWORD kLabel = 0x50020000;
constexpr DWORD kCombo = 0x50210102;
constexpr DWORD kButton = 0x50010000;
constexpr DWORD kTimeEdit = 0x50812080;
constexpr DWORD kEchoBox = 0x50010880;

// One expected child window. The class is compared without regard to case, and the style is the
// template's, before the control test allows for the system's changes.
struct Control {
    int id;  // -1: a label nothing addresses
    const wchar_t* window_class;
    const wchar_t* text;  // as the window shows it after initialisation
    DWORD style;
};

// In template (and tab) order.
const Control kControls[] = {
    {-1, L"Static", L"USB I/O Module Test ...................... ", kLabel},  // + the credit
    {-1, L"Static", L"USB Product ID :", kLabel},
    {1000, L"ComboBox", L"", kCombo},
    {1001, L"Button", L"High", kButton},
    {-1, L"Static", L"[ Output 1 ]", kLabel},
    {-1, L"Static", L"[ Output 2 ]", kLabel},
    {-1, L"Static", L"[ Output 3 ]", kLabel},
    {-1, L"Static", L"[ Output 4 ]", kLabel},
    {-1, L"Static", L"High/Low Time", kLabel},
    {1002, L"Button", L"High", kButton},
    {1003, L"Button", L"High", kButton},
    {1004, L"Button", L"High", kButton},
    {1005, L"Button", L"Low", kButton},
    {1006, L"Button", L"Low", kButton},
    {1007, L"Button", L"Low", kButton},
    {1008, L"Button", L"Low", kButton},
    {1009, L"Button", L"Blink", kButton},
    {1010, L"Button", L"Blink", kButton},
    {1011, L"Button", L"Blink", kButton},
    {1012, L"Button", L"Blink", kButton},
    {1013, L"Edit", L"5", kTimeEdit},
    {1014, L"Edit", L"5", kTimeEdit},
    {1015, L"Edit", L"5", kTimeEdit},
    {1016, L"Edit", L"5", kTimeEdit},
    {1017, L"Edit", L"5", kTimeEdit},
    {1018, L"Edit", L"5", kTimeEdit},
    {1019, L"Edit", L"5", kTimeEdit},
    {1020, L"Edit", L"5", kTimeEdit},
    {-1, L"Static", L"\uC810\uBA78\uC2DC\uAC04 : 1~15(\uB2E8\uC704 0.1\uCD08)", kLabel},
    {1021, L"Button", L"Search", kButton},
    {1022, L"Button", L"Input Request", kButton},
    {1023, L"Button", L"Output Reset", kButton},
    {-1, L"Static", L"Function Call :", kLabel},
    {-1, L"Static", L"Return Value :", kLabel},
    {1026, L"Edit", L"", kEchoBox},
    {1027, L"Edit", L"", kEchoBox},
};

// Window class names ignore case in Windows, so both sides of a comparison go through this.
std::wstring lower(std::wstring s) {
    for (wchar_t& c : s) c = static_cast<wchar_t>(std::towlower(c));
    return s;
}

std::wstring class_of(HWND window) {
    // Zeroed, so a failed call yields an empty name; a name longer than 63 characters would be
    // cut.
    wchar_t name[64] = {};
    ::GetClassNameW(window, name, 64);
    return name;
}

// The bar is a child of the dialog like the controls but is not in kControls, so the walk over the
// children uses this to pass it by.
bool is_status_bar(HWND window) { return lower(class_of(window)) == lower(STATUSCLASSNAMEW); }

// Each test gets a dialog of its own, created modeless and destroyed afterwards, so no selection
// or text carries over.
class MainDialog : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dlg.Create(CKestrumDlg::IDD)); }
    void TearDown() override { dlg.DestroyWindow(); }

    // Finds the bar by its class and not through m_statusBar, so that a test can check one against
    // the other.
    HWND status_bar() const { return ::FindWindowExW(dlg.m_hWnd, nullptr, STATUSCLASSNAMEW, nullptr); }

    CTestableDlg dlg;
};

}  // namespace

TEST_F(MainDialog, HasItsThirtySixControlsInTemplateOrder) {
    std::vector<HWND> children;
    // A dialog creates its controls in template order and each goes behind the one before, so
    // walking the siblings from the first child gives that order back.
    for (HWND child = ::GetWindow(dlg.m_hWnd, GW_CHILD); child != nullptr; child = ::GetWindow(child, GW_HWNDNEXT)) {
        if (!is_status_bar(child)) children.push_back(child);
    }
    // Has to be fatal: the loop below uses the same index for kControls and would run past its end
    // if there were more children.
    ASSERT_EQ(children.size(), std::size(kControls));
    for (std::size_t i = 0; i < children.size(); ++i) {
        const Control& c = kControls[i];
        HWND child = children[i];
        SCOPED_TRACE("control #" + std::to_string(i + 1));
        // A template stores the ID in 16 bits, so -1 can come back as 65535. The cast to short
        // turns that into -1 again and leaves 1000 to 1027 as they are.
        EXPECT_EQ(static_cast<int>(static_cast<short>(::GetDlgCtrlID(child))), c.id);
        EXPECT_EQ(lower(class_of(child)), lower(c.window_class));
        const std::wstring text = window_text(child);
        if (i == 0) {
            EXPECT_EQ(text.substr(0, std::wcslen(c.text)), c.text);  // the credit follows
            EXPECT_GT(text.size(), std::wcslen(c.text));
        } else {
            EXPECT_EQ(text, c.text);
        }
        // The template's style, exactly, but for what the system itself moves: a combo
        // box hands its scroll bar to its list, and an edit's border becomes a client edge.
        const DWORD style = static_cast<DWORD>(::GetWindowLongW(child, GWL_STYLE));
        const DWORD ex_style = static_cast<DWORD>(::GetWindowLongW(child, GWL_EXSTYLE));
        DWORD expected = c.style;
        if (lower(c.window_class) == L"combobox") expected &= ~static_cast<DWORD>(WS_VSCROLL);
        // Applies only if the border bit has really gone. If the system kept it, the style must
        // match the template unchanged.
        if (lower(c.window_class) == L"edit" && (c.style & WS_BORDER) != 0 && (style & WS_BORDER) == 0) {
            expected &= ~static_cast<DWORD>(WS_BORDER);
            EXPECT_TRUE(ex_style & WS_EX_CLIENTEDGE) << "the border went, no client edge came";
        }
        // Apart from the scroll bar bit, which is masked on both sides, a missing bit and an extra
        // bit both fail here.
        EXPECT_EQ(style & ~static_cast<DWORD>(WS_VSCROLL), expected & ~static_cast<DWORD>(WS_VSCROLL))
            << std::hex << style;
        EXPECT_EQ(style & expected, expected) << std::hex << style;
    }
}

TEST_F(MainDialog, ListsTheSeventeenProductIdsWithNoneSelected) {
    // The order counts, and the numbers have gaps: nothing between 269 and 281, and no 288.
    const std::vector<std::wstring> expected = {L"261", L"262", L"263", L"264", L"265", L"266", L"267", L"268", L"269",
                                                L"281", L"282", L"283", L"284", L"285", L"286", L"287", L"289"};
    CComboBox& combo = dlg.m_comboProductId;
    EXPECT_EQ(combo.m_hWnd, ::GetDlgItem(dlg.m_hWnd, IDC_COMBO_PRODUCT_ID));
    ASSERT_EQ(combo.GetCount(), static_cast<int>(expected.size()));
    for (int i = 0; i < combo.GetCount(); ++i) {
        CString item;
        combo.GetLBText(i, item);
        EXPECT_EQ(std::wstring(item.GetString()), expected[static_cast<std::size_t>(i)]) << i;
    }
    // CB_ERR stands for no selection; until the operator picks an entry, the commands name product
    // ID 0x0.
    EXPECT_EQ(combo.GetCurSel(), CB_ERR);
}

TEST_F(MainDialog, StatusBarHasTwoPartsAndShowsInput) {
    HWND bar = status_bar();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar, dlg.m_statusBar.m_hWnd);
    EXPECT_EQ(::GetDlgCtrlID(bar), 0);
    // Only the bits in the mask are checked; other style bits may be set.
    EXPECT_EQ(static_cast<DWORD>(::GetWindowLongW(bar, GWL_STYLE)) & 0x50001000u, 0x50001000u);

    int parts[4] = {};
    // The return value is the number of parts, and the array has room for more than the two
    // expected. The values are right edges, not widths: the second part runs from 50 to 400.
    ASSERT_EQ(::SendMessageW(bar, SB_GETPARTS, 4, reinterpret_cast<LPARAM>(parts)), 2);
    EXPECT_EQ(parts[0], 50);
    EXPECT_EQ(parts[1], 400);
    EXPECT_EQ(status_text(bar, 0), L" INPUT");
    EXPECT_EQ(status_text(bar, 1), L"");
    EXPECT_EQ(HIWORD(::SendMessageW(bar, SB_GETTEXTLENGTHW, 0, 0)), 0) << "drawing type 0";

    // Along the bottom edge of the client area.
    RECT client{}, rect{};
    ::GetClientRect(dlg.m_hWnd, &client);
    ::GetWindowRect(bar, &rect);
    ::MapWindowPoints(HWND_DESKTOP, dlg.m_hWnd, reinterpret_cast<POINT*>(&rect), 2);
    // The bar's rectangle came in screen coordinates and was mapped to the dialog's client area,
    // so the two bottoms can be compared.
    EXPECT_EQ(rect.bottom, client.bottom);
}

TEST_F(MainDialog, UsesTheProgramIconEverywhere) {
    // LoadIconW returns the same shared handle each time for the same resource, which is why the
    // handles can be compared directly and this one is not destroyed.
    const HICON icon = ::LoadIconW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDR_MAINFRAME));
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(dlg.m_hIcon, icon);
    EXPECT_EQ(reinterpret_cast<HICON>(::SendMessageW(dlg.m_hWnd, WM_GETICON, ICON_BIG, 0)), icon);
    EXPECT_EQ(reinterpret_cast<HICON>(::SendMessageW(dlg.m_hWnd, WM_GETICON, ICON_SMALL, 0)), icon);
    EXPECT_EQ(::SendMessageW(dlg.m_hWnd, WM_QUERYDRAGICON, 0, 0), reinterpret_cast<LRESULT>(icon));
}

TEST_F(MainDialog, OpensCentredWithItsCaptionAndFocusOnTheProductList) {
    EXPECT_EQ(window_text(dlg.m_hWnd), L"Kestrum");
    EXPECT_TRUE(::GetWindowLongW(dlg.m_hWnd, GWL_EXSTYLE) & WS_EX_APPWINDOW);

    RECT window{};
    ::GetWindowRect(dlg.m_hWnd, &window);
    MONITORINFO monitor{};
    // GetMonitorInfoW fails unless the size is filled in first.
    monitor.cbSize = sizeof monitor;
    ::GetMonitorInfoW(::MonitorFromWindow(dlg.m_hWnd, MONITOR_DEFAULTTOPRIMARY), &monitor);
    // The work area leaves out the taskbar, so the dialog is centred in the space that remains.
    const RECT& area = monitor.rcWork;
    EXPECT_EQ(window.left, kestrum::fw::centred_origin(area.left, area.right - area.left, window.right - window.left));
    EXPECT_EQ(window.top, kestrum::fw::centred_origin(area.top, area.bottom - area.top, window.bottom - window.top));

    // The focus is in the combo box (its edit field).
    HWND combo = ::GetDlgItem(dlg.m_hWnd, IDC_COMBO_PRODUCT_ID);
    HWND focus = ::GetFocus();
    // A combo box with an edit field passes the focus on to that child, so the focus window's
    // parent is accepted as well.
    EXPECT_TRUE(focus == combo || ::GetParent(focus) == combo);
}

TEST_F(MainDialog, RegistersItsWindowForTheModulesRawInput) {
    UINT count = 0;
    // With no buffer the call only stores the number of registrations and returns 0; the second
    // call fills the vector.
    ASSERT_EQ(::GetRegisteredRawInputDevices(nullptr, &count, sizeof(RAWINPUTDEVICE)), 0u);
    std::vector<RAWINPUTDEVICE> devices(count);
    ASSERT_EQ(::GetRegisteredRawInputDevices(devices.data(), &count, sizeof(RAWINPUTDEVICE)), count);
    bool found = false;
    // Other registrations in the process are allowed, so the module's entry is looked for by its
    // usage page and usage.
    for (const RAWINPUTDEVICE& d : devices) {
        if (d.usUsagePage == 0xFF02 && d.usUsage == 0x80) {
            found = true;
            EXPECT_EQ(d.hwndTarget, dlg.m_hWnd);
            // RIDEV_INPUTSINK brings input to the target window even when it is not in the
            // foreground.
            EXPECT_EQ(d.dwFlags, static_cast<DWORD>(RIDEV_INPUTSINK));
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(MainDialog, InputThatDecodesToNothingStillShowsAZeroLineAndCounts) {
    const std::int32_t before = usb_in_count;
    // A start value other than 0 shows that the line takes the count before it is raised: the text
    // says 7 and the counter ends at 8.
    usb_in_count = 7;
    // No such raw input: the read fails, the record keeps its zeros.
    EXPECT_EQ(::SendMessageW(dlg.m_hWnd, WM_INPUT, RIM_INPUTSINK, 0x5A5A), 0);
    EXPECT_EQ(status_text(status_bar(), 1), L" pID:0, Status:00, Button:00, Mask:00, Count:7 ");
    EXPECT_EQ(status_text(status_bar(), 0), L" INPUT");
    EXPECT_EQ(usb_in_count, 8);
    usb_in_count = before;
}

// Each message is posted from after_init, which runs inside OnInitDialog before the modal loop
// starts. It waits in the queue until the loop serves it, so the keys pass through the dialog's
// own keyboard handling, which turns Enter into IDOK and Escape into IDCANCEL.
TEST(MainDialogModal, EndsWithOkOrCancelAndItsWindowIsGone) {
    struct Case {
        const char* name;
        void (*post)(HWND dialog);
        INT_PTR result;
    } cases[] = {
        {"Enter in a time edit",
         [](HWND d) { ::PostMessageW(::GetDlgItem(d, IDC_HIGH_TIME1), WM_KEYDOWN, VK_RETURN, 1); }, IDOK},
        {"Escape", [](HWND d) { ::PostMessageW(::GetDlgItem(d, IDC_HIGH_TIME1), WM_KEYDOWN, VK_ESCAPE, 1); }, IDCANCEL},
        {"close box", [](HWND d) { ::PostMessageW(d, WM_CLOSE, 0, 0); }, IDCANCEL},
        {"IDOK", [](HWND d) { ::PostMessageW(d, WM_COMMAND, IDOK, 0); }, IDOK},
    };
    for (const Case& c : cases) {
        CTestableDlg dlg;
        HWND seen = nullptr;
        // The captures are references to locals of this loop pass, which outlive the DoModal call
        // below.
        dlg.after_init = [&](HWND d) {
            // Kept here because m_hWnd is null again once DoModal has returned.
            seen = d;
            c.post(d);
        };
        // Blocks until the posted message ends the dialog; one that did not end it would leave the
        // test waiting here.
        EXPECT_EQ(dlg.DoModal(), c.result) << c.name;
        EXPECT_NE(seen, nullptr) << c.name;
        EXPECT_FALSE(::IsWindow(seen)) << c.name;
        EXPECT_EQ(dlg.m_hWnd, nullptr) << c.name;
    }
}
