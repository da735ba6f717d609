// The program itself: its entry point finds the application object, which runs the
// main dialog modally; closing the dialog ends the program.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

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
