/*
 * Keeps the program's application object and runs the program through it. Constructing a CWinApp
 * stores its address in g_app, so the object must exist before run_application asks AfxGetApp for
 * it. run_application then hands it the instance handle and calls InitInstance and ExitInstance in
 * that order. A standard or other exception from either ends here as debug output and -1.
 */
#include "app.h"

#include <exception>
#include <string>

#include "wnd.h"

namespace {
CWinApp* g_app = nullptr;
}  // namespace

BEGIN_MESSAGE_MAP(CWinApp, CCmdTarget)
END_MESSAGE_MAP()

CWinApp::CWinApp(LPCTSTR lpszAppName) {
    if (lpszAppName != nullptr) {
        m_appName = lpszAppName;
    } else {
        std::wstring path(MAX_PATH, L'\0');
        for (;;) {
            const DWORD length = ::GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
            if (length == 0) {
                path.clear();
                break;
            }
            // A return equal to the buffer size means the path was cut: 260 from a 260-character
            // buffer doubles it to 520 and asks again.
            if (length < path.size()) {
                path.resize(length);
                break;
            }
            path.resize(path.size() * 2);  // truncated: try a larger buffer
        }
        m_appName = kestrum::fw::application_name_from_path(path.c_str());
    }
    // Points into m_appName's own buffer, so it is valid until m_appName changes.
    m_pszAppName = m_appName.GetString();
    g_app = this;
}

CWinApp::~CWinApp() {
    // A later object may have replaced this one in g_app; its registration must survive this
    // destructor.
    if (g_app == this) g_app = nullptr;
}

BOOL CWinApp::InitInstance() { return TRUE; }

int CWinApp::ExitInstance() { return 0; }

void CWinApp::SetRegistryKey(LPCTSTR lpszRegistryKey) {
    m_registryKey = lpszRegistryKey;
    m_pszRegistryKey = lpszRegistryKey != nullptr ? m_registryKey.GetString() : nullptr;
}

HICON CWinApp::LoadIcon(UINT nIDResource) const {
    return ::LoadIconW(AfxGetResourceHandle(), MAKEINTRESOURCEW(nIDResource));
}

void CWinApp::OnHelp() {}

CWinApp* AfxGetApp() { return g_app; }

HINSTANCE AfxGetResourceHandle() { return ::GetModuleHandleW(nullptr); }

void AfxEnableControlContainer(COccManager*) {}

namespace kestrum::fw {

int run_application(HINSTANCE instance) noexcept {
    try {
        CWinApp* app = AfxGetApp();
        if (app == nullptr) {
            ::OutputDebugStringA("Kestrum: the program defines no application object\n");
            return -1;
        }
        app->m_hInstance = instance;
        // A dialog-based application does its work inside InitInstance; either way the
        // program then ends.
        app->InitInstance();
        return app->ExitInstance();
    } catch (const std::exception& e) {
        std::string text = "Kestrum: exception at start-up: ";
        text += e.what();
        text += "\n";
        ::OutputDebugStringA(text.c_str());
    } catch (...) {
        ::OutputDebugStringA("Kestrum: exception at start-up\n");
    }
    return -1;
}

CString application_name_from_path(LPCTSTR path) {
    if (path == nullptr) return CString();
    const std::wstring full(path);
    const std::size_t slash = full.find_last_of(L"\\/");
    std::wstring name = slash == std::wstring::npos ? full : full.substr(slash + 1);
    const std::size_t dot = name.find_last_of(L'.');
    // Just the last extension goes: "a.b.exe" gives "a.b". A leading dot starts no extension, so
    // ".cfg" stays whole.
    if (dot != std::wstring::npos && dot > 0) name.resize(dot);
    return CString(name.c_str());
}

}  // namespace kestrum::fw
