/*
 * Runs a dialog from a template resource and routes its window messages to a C++ object. DoModal
 * and Create load the template and pass `this` as the creation parameter; DialogProc gets it back
 * with WM_INITDIALOG, and HandleInitDialog stores it in the window's DWLP_USER slot, where later
 * messages find it. HandleMessage sends messages through the message map and returns the answer in
 * the form the system expects. WM_NCDESTROY breaks the link between window and object. The object
 * must stay alive as long as its window, so the destructor destroys one that is still open.
 */
#include "dialog.h"

#include <exception>
#include <string>
#include <vector>

#include "app.h"
#include "dialog_resources.h"

namespace {

struct ResourceBytes {
    const void* data = nullptr;
    std::size_t size = 0;
};

// The bytes belong to the loaded module and need no release. Null data means the resource was not
// found or could not be loaded.
ResourceBytes find_resource(UINT id, LPCWSTR type) {
    HINSTANCE module = AfxGetResourceHandle();
    HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(id), type);
    if (found == nullptr) return {};
    HGLOBAL loaded = ::LoadResource(module, found);
    if (loaded == nullptr) return {};
    return {::LockResource(loaded), ::SizeofResource(module, found)};
}

// Call it only from inside a catch block: the bare `throw` raises the current exception again to
// learn its type, and without one it would end the program.
void report_exception(const char* where) {
    std::string text = "Kestrum: exception in ";
    text += where;
    try {
        throw;
    } catch (const std::exception& e) {
        text += ": ";
        text += e.what();
    } catch (...) {
    }
    text += "\n";
    ::OutputDebugStringA(text.c_str());
}

// Messages whose answer the dialog procedure returns itself instead of DWLP_MSGRESULT.
bool returns_result_directly(UINT message) {
    switch (message) {
    case WM_CHARTOITEM:
    case WM_COMPAREITEM:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
    case WM_INITDIALOG:
    case WM_QUERYDRAGICON:
    case WM_VKEYTOITEM:
        return true;
    default:
        return false;
    }
}

}  // namespace

BEGIN_MESSAGE_MAP(CDialog, CWnd)
    ON_COMMAND(IDOK, &CDialog::OnOK)
    ON_COMMAND(IDCANCEL, &CDialog::OnCancel)
END_MESSAGE_MAP()

CDialog::CDialog(UINT nIDTemplate, CWnd* pParentWnd) : m_nIDTemplate(nIDTemplate), m_pParentWnd(pParentWnd) {}

CDialog::~CDialog() {
    // The slot check limits this to a window that HandleInitDialog tied to this object; a handle
    // attached in another way is left alone.
    if (::IsWindow(m_hWnd) && ::GetWindowLongPtrW(m_hWnd, DWLP_USER) == reinterpret_cast<LONG_PTR>(this)) {
        ::DestroyWindow(m_hWnd);
    }
}

INT_PTR CDialog::DoModal() {
    if (::IsWindow(m_hWnd)) return -1;                                               // already open (modeless)
    const ResourceBytes dialog = find_resource(m_nIDTemplate, MAKEINTRESOURCEW(5));  // RT_DIALOG
    if (dialog.data == nullptr) return -1;
    kestrum::fw::DialogTemplateHeader header;
    // Set before the window is made, because HandleInitDialog reads it during the call below. A
    // header that cannot be parsed just turns centring off.
    m_centre = kestrum::fw::parse_dialog_template_header(dialog.data, dialog.size, header) &&
               kestrum::fw::framework_centres_dialog(header);
    HWND parent = m_pParentWnd != nullptr ? m_pParentWnd->m_hWnd : nullptr;
    return ::DialogBoxIndirectParamW(AfxGetResourceHandle(), static_cast<LPCDLGTEMPLATEW>(dialog.data), parent,
                                     &CDialog::DialogProc, reinterpret_cast<LPARAM>(this));
}

BOOL CDialog::Create(UINT nIDTemplate, CWnd* pParentWnd) {
    if (::IsWindow(m_hWnd)) return FALSE;
    m_nIDTemplate = nIDTemplate;
    m_pParentWnd = pParentWnd;
    const ResourceBytes dialog = find_resource(m_nIDTemplate, MAKEINTRESOURCEW(5));  // RT_DIALOG
    if (dialog.data == nullptr) return FALSE;
    kestrum::fw::DialogTemplateHeader header;
    m_centre = kestrum::fw::parse_dialog_template_header(dialog.data, dialog.size, header) &&
               kestrum::fw::framework_centres_dialog(header);
    HWND parent = m_pParentWnd != nullptr ? m_pParentWnd->m_hWnd : nullptr;
    // WM_INITDIALOG is handled inside this call, so OnInitDialog has run when Create returns;
    // later messages need the caller's message loop.
    HWND created = ::CreateDialogIndirectParamW(AfxGetResourceHandle(), static_cast<LPCDLGTEMPLATEW>(dialog.data),
                                                parent, &CDialog::DialogProc, reinterpret_cast<LPARAM>(this));
    return created != nullptr;
}

void CDialog::EndDialog(int nResult) {
    // Only asks the modal loop to stop: DoModal returns nResult after the running handler has
    // returned.
    if (::IsWindow(m_hWnd)) ::EndDialog(m_hWnd, nResult);
}

BOOL CDialog::OnInitDialog() {
    // Runs before UpdateData, which then meets controls that already have their entries.
    ExecuteDialogInit();
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK() {
    if (!UpdateData(TRUE)) return;
    EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

void CDialog::ExecuteDialogInit() {
    const ResourceBytes init = find_resource(m_nIDTemplate, MAKEINTRESOURCEW(kRtDialogInit));
    if (init.data == nullptr) return;
    std::vector<kestrum::fw::DialogInitEntry> entries;
    if (!kestrum::fw::parse_dialog_init(init.data, init.size, entries)) {
        ::OutputDebugStringA("Kestrum: malformed dialog-init resource ignored\n");
        return;
    }
    for (const kestrum::fw::DialogInitEntry& entry : entries) {
        if (entry.message == 0) continue;
        // The list's texts are 8-bit; the controls take wide text.
        const int bytes = static_cast<int>(kestrum::fw::dialog_init_text_length(entry));
        const auto* text = reinterpret_cast<const char*>(entry.data);
        std::wstring wide;
        // Converting zero bytes would count as a failure, so an empty entry bypasses the
        // conversion and is sent as empty text.
        if (bytes > 0) {
            const int chars = ::MultiByteToWideChar(CP_ACP, 0, text, bytes, nullptr, 0);
            if (chars <= 0) continue;
            wide.resize(static_cast<std::size_t>(chars));
            ::MultiByteToWideChar(CP_ACP, 0, text, bytes, &wide[0], chars);
        }
        ::SendDlgItemMessageW(m_hWnd, entry.control_id, entry.message, 0, reinterpret_cast<LPARAM>(wide.c_str()));
    }
}

void CDialog::CentreOnScreen() {
    RECT window{};
    if (!::GetWindowRect(m_hWnd, &window)) return;
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    if (!::GetMonitorInfoW(::MonitorFromWindow(m_hWnd, MONITOR_DEFAULTTOPRIMARY), &monitor)) return;
    const RECT& area = monitor.rcWork;
    const int x = kestrum::fw::centred_origin(area.left, area.right - area.left, window.right - window.left);
    const int y = kestrum::fw::centred_origin(area.top, area.bottom - area.top, window.bottom - window.top);
    ::SetWindowPos(m_hWnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

INT_PTR CDialog::HandleInitDialog(HWND hwnd) {
    // Handle and slot are set first, since messages sent during OnInitDialog already come back
    // through DialogProc and need both.
    m_hWnd = hwnd;
    ::SetWindowLongPtrW(hwnd, DWLP_USER, reinterpret_cast<LONG_PTR>(this));
    const BOOL focus = OnInitDialog();
    // Comes after OnInitDialog so that a size changed there is counted.
    if (m_centre) CentreOnScreen();
    return focus;
}

INT_PTR CDialog::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    // The window's last message: it is not routed to handlers, and clearing the handle lets
    // DoModal or Create open the dialog again.
    if (message == WM_NCDESTROY) {
        ::SetWindowLongPtrW(m_hWnd, DWLP_USER, 0);
        m_hWnd = nullptr;
        ForgetDlgItems();
        return FALSE;
    }
    LRESULT result = 0;
    bool handled = RouteMessage(message, wParam, lParam, &result);
    if (!handled && message == WM_COMMAND) {
        // Commands nobody in the dialog handles go on to the application.
        CWinApp* app = AfxGetApp();
        handled = app != nullptr && app->RouteMessage(message, wParam, lParam, &result);
    }
    if (!handled) return FALSE;
    // For example, WM_CTLCOLORDLG answers with a brush handle as the return value itself, while a
    // WM_COMMAND result goes through DWLP_MSGRESULT.
    if (returns_result_directly(message)) return static_cast<INT_PTR>(result);
    // The handler may have destroyed the window, which leaves m_hWnd null; it must not delete this
    // object, which is still used here.
    if (::IsWindow(m_hWnd)) ::SetWindowLongPtrW(m_hWnd, DWLP_MSGRESULT, result);
    return TRUE;
}

INT_PTR CALLBACK CDialog::DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // No exception leaves this procedure: the system's code above it cannot take one.
    try {
        if (message == WM_INITDIALOG) {
            auto* dialog = reinterpret_cast<CDialog*>(lParam);
            return dialog != nullptr ? dialog->HandleInitDialog(hwnd) : FALSE;
        }
        auto* dialog = reinterpret_cast<CDialog*>(::GetWindowLongPtrW(hwnd, DWLP_USER));
        if (dialog == nullptr) return FALSE;  // before WM_INITDIALOG, or after WM_NCDESTROY
        return dialog->HandleMessage(message, wParam, lParam);
    } catch (...) {
        report_exception("a dialog's message handler");
        // After an exception the message counts as not handled.
        return FALSE;
    }
}
