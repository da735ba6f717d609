// The program itself: its entry point finds the application object, which runs the
// main dialog modally; closing the dialog ends the program.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

std::wstring program_path() {
    std::string path = KESTRUM_PROGRAM_PATH;
    if (!path.empty() && path[0] == '/') path = "Z:" + path;  // a host path, seen through Wine's drive
    return std::wstring(path.begin(), path.end());
}

struct EnumState {
    DWORD process;
    const wchar_t* caption;
    HWND found;
};

BOOL CALLBACK find_dialog(HWND window, LPARAM state_ptr) {
    auto* state = reinterpret_cast<EnumState*>(state_ptr);
    DWORD process = 0;
    ::GetWindowThreadProcessId(window, &process);
    wchar_t caption[64] = {};
    ::GetWindowTextW(window, caption, 64);
    if (process == state->process && std::wstring(caption) == state->caption && ::IsWindowVisible(window)) {
        state->found = window;
        return FALSE;
    }
    return TRUE;
}

class Program {
public:
    explicit Program(const std::wstring& arguments = L"") {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        std::wstring command = L"\"" + program_path() + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
        started_ = ::CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                    &info_) != FALSE;
    }
    ~Program() {
        if (!started_) return;
        if (::WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT) ::TerminateProcess(info_.hProcess, 99);
        ::CloseHandle(info_.hThread);
        ::CloseHandle(info_.hProcess);
    }
    bool started() const { return started_; }

    // The dialog once the program waits for input.
    HWND dialog() { return window(L"Kestrum"); }

    // The program's visible top-level window with this caption, once it shows.
    HWND window(const wchar_t* caption) {
        ::WaitForInputIdle(info_.hProcess, 30000);
        EnumState state{info_.dwProcessId, caption, nullptr};
        for (int attempt = 0; attempt < 300 && state.found == nullptr; ++attempt) {
            ::EnumWindows(&find_dialog, reinterpret_cast<LPARAM>(&state));
            if (state.found == nullptr) ::WaitForSingleObject(info_.hProcess, 100);  // ends early if it exits
        }
        return state.found;
    }

    // The exit code, or STILL_ACTIVE when it does not end within 30 s.
    DWORD exit_code() {
        ::WaitForSingleObject(info_.hProcess, 30000);
        DWORD code = STILL_ACTIVE;
        ::GetExitCodeProcess(info_.hProcess, &code);
        return code;
    }

private:
    bool started_ = false;
    PROCESS_INFORMATION info_{};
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
