// The program itself: its entry point finds the application object, which runs the
// main dialog modally; closing the dialog ends the program.
#include <windows.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_program.h"

namespace {

// Kestrum.exe of this build.
class Program : public kestrum::test::ChildProgram {
public:
    explicit Program(const std::wstring& arguments = L"")
        : ChildProgram(kestrum::test::windows_path(KESTRUM_PROGRAM_PATH), arguments) {}
    // The dialog once the program waits for input.
    HWND dialog() { return window(L"Kestrum"); }
};

}  // namespace

TEST(Program, ShowsTheMainDialogAndEndsWhenItCloses) {
    struct Case {
        const char* name;
        UINT message;
        WPARAM wParam;
    } cases[] = {
        {"close box", WM_CLOSE, 0},
        {"IDOK", WM_COMMAND, IDOK},
        {"IDCANCEL", WM_COMMAND, IDCANCEL},
    };
    for (const Case& c : cases) {
        Program program;
        ASSERT_TRUE(program.started()) << c.name;
        HWND dialog = program.dialog();
        ASSERT_NE(dialog, nullptr) << c.name;

        // Initialised: the product list is filled and the time edits hold "5".
        EXPECT_EQ(::SendMessageW(::GetDlgItem(dialog, 1000), CB_GETCOUNT, 0, 0), 17) << c.name;
        EXPECT_EQ(::SendMessageW(::GetDlgItem(dialog, 1000), CB_GETCURSEL, 0, 0), CB_ERR) << c.name;
        wchar_t text[8] = {};
        ::SendMessageW(::GetDlgItem(dialog, 1020), WM_GETTEXT, 8, reinterpret_cast<LPARAM>(text));
        EXPECT_STREQ(text, L"5") << c.name;

        ::PostMessageW(dialog, c.message, c.wParam, 0);
        EXPECT_EQ(program.exit_code(), 0u) << c.name;
    }
}

// Refused at start-up (here: an unknown option), the program says why and exits with 1.
TEST(Program, ThatRefusesToStartSaysWhyAndExitsWith1) {
    Program program(L"--no-such-option");
    ASSERT_TRUE(program.started());
    HWND box = program.window(L"Kestrum: cannot start");
    ASSERT_NE(box, nullptr) << "no message box";
    ::PostMessageW(box, WM_COMMAND, IDOK, 0);
    EXPECT_EQ(program.exit_code(), 1u);
}

// The text of a message box (its static control with the most text) and that control.
struct BoxText {
    HWND control = nullptr;
    std::wstring text;
};

BOOL CALLBACK longest_static(HWND child, LPARAM found_ptr) {
    auto* found = reinterpret_cast<BoxText*>(found_ptr);
    wchar_t name[16] = {};
    ::GetClassNameW(child, name, 16);
    wchar_t text[2048] = {};
    ::GetWindowTextW(child, text, 2048);
    if (std::wstring(name) == L"Static" && std::wstring(text).size() > found->text.size()) *found = {child, text};
    return TRUE;
}

BoxText box_text(HWND box) {
    BoxText found;
    ::EnumChildWindows(box, &longest_static, reinterpret_cast<LPARAM>(&found));
    return found;
}

// Refused, at --help and at --version, the box is laid out by the program: each of its
// lines fits the box's text in the message font, so the box breaks none of them itself
// (it would break inside "--simulate=261,289", at the hyphens).
TEST(Program, ItsMessageBoxesBreakNoLineOfTheirOwn) {
    const std::string version = KESTRUM_PROGRAM_VERSION;
    const struct {
        const wchar_t* arguments;
        const wchar_t* caption;
        std::wstring begins;
        DWORD exit_code;
    } cases[] = {
        {L"--no-such-option", L"Kestrum: cannot start", L"Unknown option: --no-such-option\n\nUsage: Kestrum.exe", 1},
        {L"--help", L"Kestrum: usage", L"Usage: Kestrum.exe [--simulate[=261,289,...]]\n", 0},
        {L"--version", L"About Kestrum", L"Kestrum " + std::wstring(version.begin(), version.end()), 0},
    };
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    ASSERT_TRUE(::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0));
    HFONT font = ::CreateFontIndirectW(&metrics.lfMessageFont);
    HDC dc = ::GetDC(nullptr);
    HGDIOBJ old = ::SelectObject(dc, font);
    for (const auto& c : cases) {
        Program program(c.arguments);
        ASSERT_TRUE(program.started()) << c.caption;
        HWND box = program.window(c.caption);
        ASSERT_NE(box, nullptr) << "no message box " << testing::PrintToString(std::wstring(c.caption));
        const BoxText shown = box_text(box);
        ASSERT_NE(shown.control, nullptr) << c.caption;
        EXPECT_EQ(shown.text.substr(0, c.begins.size()), c.begins);
        RECT area{};
        ::GetClientRect(shown.control, &area);
        std::wstringstream lines(shown.text);
        for (std::wstring line; std::getline(lines, line);) {
            SIZE size{};
            ::GetTextExtentPoint32W(dc, line.c_str(), static_cast<int>(line.size()), &size);
            EXPECT_LE(size.cx, area.right - area.left) << "the box breaks: " << testing::PrintToString(line);
        }
        ::PostMessageW(box, WM_COMMAND, IDOK, 0);
        EXPECT_EQ(program.exit_code(), c.exit_code) << c.caption;
    }
    ::SelectObject(dc, old);
    ::ReleaseDC(nullptr, dc);
    ::DeleteObject(font);
}

// With --simulate the program places the virtual module's window beside its dialog.
TEST(Program, SimulatedPlacesTheModuleWindowBesideTheDialog) {
    Program program(L"--simulate");
    ASSERT_TRUE(program.started());
    HWND dialog = program.dialog();
    ASSERT_NE(dialog, nullptr);
    HWND module = program.window(L"Kestrum virtual module 261");
    ASSERT_NE(module, nullptr) << "the module window did not show";
    RECT main{};
    RECT own{};
    ::GetWindowRect(dialog, &main);
    ::GetWindowRect(module, &own);
    RECT overlap{};
    EXPECT_FALSE(::IntersectRect(&overlap, &main, &own)) << "the module window covers the main dialog";
    EXPECT_EQ(own.top, main.top);

    ::PostMessageW(dialog, WM_CLOSE, 0, 0);
    EXPECT_EQ(program.exit_code(), 0u);
}
