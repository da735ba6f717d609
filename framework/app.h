// The application object.
//
// A program defines exactly one object of a class derived from CWinApp, with static
// storage duration. The framework's entry point (winmain.cpp, linked into the program
// only) finds it and calls its InitInstance; a dialog-based application runs its dialog
// there and returns FALSE, and the program ends with ExitInstance's value.
#pragma once

#include <windows.h>

#include "cstring.h"
#include "message_map.h"

class CWnd;

class CWinApp : public CCmdTarget {
public:
    // `lpszAppName` nullptr: the application takes the program's file name without its
    // extension as its name.
    explicit CWinApp(LPCTSTR lpszAppName = nullptr);
    ~CWinApp() override;

    virtual BOOL InitInstance();  // TRUE
    virtual int ExitInstance();   // 0, the program's exit code

    // Records the registry key the framework's profile settings would live under. This
    // layer keeps no settings, so nothing is written.
    void SetRegistryKey(LPCTSTR lpszRegistryKey);

    // The icon resource at the system's large-icon size, from the resource module.
    HICON LoadIcon(UINT nIDResource) const;

    // The Help command. There is no help file; nothing is shown.
    afx_msg void OnHelp();

    CWnd* m_pMainWnd = nullptr;
    LPCTSTR m_pszAppName = nullptr;
    LPCTSTR m_pszRegistryKey = nullptr;
    HINSTANCE m_hInstance = nullptr;

    DECLARE_MESSAGE_MAP()

private:
    CString m_appName;
    CString m_registryKey;
};

// The one application object; nullptr when the program defines none.
CWinApp* AfxGetApp();

// The module the program's resources come from: the program's own file.
HINSTANCE AfxGetResourceHandle();

// Control containment needs no preparation in this layer (there are no embedded
// controls); the call is kept so applications read as usual.
class COccManager;
void AfxEnableControlContainer(COccManager* pOccManager = nullptr);

namespace kestrum::fw {

// The program's run: InitInstance of the application object, then ExitInstance. No
// exception leaves it; an exception, or a missing application object, gives -1.
int run_application(HINSTANCE instance) noexcept;

// "C:\\dir\\Name.exe" -> "Name"
CString application_name_from_path(LPCTSTR path);

}  // namespace kestrum::fw
