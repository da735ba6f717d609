#include "Kestrum.h"

#include "KestrumDlg.h"
#include "platform_choice.h"

BEGIN_MESSAGE_MAP(CKestrumApp, CWinApp)
    ON_COMMAND(ID_HELP, &CWinApp::OnHelp)
END_MESSAGE_MAP()

CKestrumApp::CKestrumApp() : CWinApp(nullptr) {}

CKestrumApp theApp;

BOOL CKestrumApp::InitInstance() {
    int exit_code = 0;
    if (!kestrum::app_choose_platform(LoadIcon(IDR_MAINFRAME), &exit_code)) {
        m_exitCode = exit_code;  // said its version or usage, or refused to start and said why
        return FALSE;
    }

    // The dialog's controls, the status bar among them, come from the common controls.
    INITCOMMONCONTROLSEX controls;
    static_assert(sizeof controls == 8, "INITCOMMONCONTROLSEX is two 32-bit fields");
    controls.dwSize = sizeof controls;
    controls.dwICC = ICC_WIN95_CLASSES;
    InitCommonControlsEx(&controls);

    CWinApp::InitInstance();
    AfxEnableControlContainer();
    SetRegistryKey(L"Local AppWizard-Generated Applications");

    CKestrumDlg dlg;
    m_pMainWnd = &dlg;
    kestrum::app_place_module_windows([&dlg]() -> void* { return dlg.GetSafeHwnd(); });
    dlg.DoModal();  // closed with OK or Cancel alike

    // The dialog has closed: end the program rather than start a message loop.
    return FALSE;
}

int CKestrumApp::ExitInstance() { return m_exitCode; }
