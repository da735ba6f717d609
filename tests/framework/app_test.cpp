/*
 * Exercises the application object through its whole run: how it is found and named, how
 * run_application calls its start and end, and what becomes of exceptions and of the main window
 * pointer. The tests share the global g_testApp, steering it through its init hook and exit_code
 * and reading its call counters. Those that change it hold an AppReset, so their order does not
 * matter for the fields that it resets.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "test_app.h"

BEGIN_MESSAGE_MAP(CTestApp, CWinApp)
    ON_COMMAND(ID_HELP, &CTestApp::OnHelpCommand)
END_MESSAGE_MAP()

CTestApp g_testApp;

namespace {

// Resets on both ends, and the destructor also runs when an ASSERT leaves the test early. The
// registry key and m_hInstance are not put back.
struct AppReset {
    AppReset() { reset(); }
    ~AppReset() { reset(); }
    static void reset() {
        g_testApp.init = nullptr;
        g_testApp.exit_code = 0;
        g_testApp.init_calls = g_testApp.exit_calls = g_testApp.help_commands = 0;
        g_testApp.m_pMainWnd = nullptr;
    }
};

}  // namespace

// The expected name is the test program's own file name, so renaming that executable means
// changing it here.
TEST(Application, IsTheOneObjectNamedAfterTheProgram) {
    EXPECT_EQ(AfxGetApp(), &g_testApp);
    ASSERT_NE(g_testApp.m_pszAppName, nullptr);
    EXPECT_STREQ(g_testApp.m_pszAppName, L"framework_tests");
}

// Only the last extension goes, and only after the last slash of either kind: "archive.tar.exe"
// gives "archive.tar", and dots in a directory name do not count.
TEST(Application, NameComesFromTheFileNameWithoutExtension) {
    struct Case {
        const wchar_t* path;
        const wchar_t* name;
    } cases[] = {
        {L"C:\\Program Files\\Kestrum\\Kestrum.exe", L"Kestrum"},
        {L"Z:/build/app/Kestrum.exe", L"Kestrum"},
        {L"C:\\dir.with.dots\\tool", L"tool"},
        {L"C:\\dir\\archive.tar.exe", L"archive.tar"},
        {L"Kestrum.exe", L"Kestrum"},
        {L"", L""},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(kestrum::fw::application_name_from_path(c.path).GetString(), c.name) << c.path;
    }
}

// The 7 can only come from exit_code, which shows that the result is not InitInstance's FALSE.
TEST(Application, RunCallsInitInstanceOnceAndEndsWithExitInstance) {
    AppReset reset;
    g_testApp.init = [] { return FALSE; };
    g_testApp.exit_code = 7;
    EXPECT_EQ(kestrum::fw::run_application(::GetModuleHandleW(nullptr)), 7);
    EXPECT_EQ(g_testApp.init_calls, 1);
    EXPECT_EQ(g_testApp.exit_calls, 1);
    EXPECT_EQ(g_testApp.m_hInstance, ::GetModuleHandleW(nullptr));
}

// The thrown int is no std::exception, so catching that type alone would not pass.
TEST(Application, NoExceptionLeavesTheRun) {
    AppReset reset;
    g_testApp.init = []() -> BOOL { throw std::runtime_error("boom"); };
    EXPECT_EQ(kestrum::fw::run_application(nullptr), -1);
    g_testApp.init = []() -> BOOL { throw 42; };
    EXPECT_EQ(kestrum::fw::run_application(nullptr), -1);
}

TEST(Application, RecordsTheRegistryKeyAndLoadsIconsOfTheProgram) {
    AppReset reset;
    g_testApp.SetRegistryKey(L"Local AppWizard-Generated Applications");
    ASSERT_NE(g_testApp.m_pszRegistryKey, nullptr);
    EXPECT_STREQ(g_testApp.m_pszRegistryKey, L"Local AppWizard-Generated Applications");
    // The tests carry no icon: the program's resources are searched, not the system's.
    EXPECT_EQ(g_testApp.LoadIcon(128), nullptr);
    AfxEnableControlContainer();
}

// The window is never created, so the clearing must come from the CWnd object's destructor, not
// from a window message.
TEST(Application, MainWindowPointerIsClearedWhenThatWindowObjectGoes) {
    AppReset reset;
    {
        CWnd window;
        g_testApp.m_pMainWnd = &window;
    }
    EXPECT_EQ(g_testApp.m_pMainWnd, nullptr);
}
