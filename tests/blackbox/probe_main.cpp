// kestrum_probe: waits for, or closes, a top-level window by its title. Used by `make run`
// to know when the dialog is up, and to close it after the screenshot.
//   kestrum_probe --wait  TITLE TIMEOUT_MS   exit 0 once a visible window TITLE exists
//   kestrum_probe --close TITLE TIMEOUT_MS   sends IDCANCEL, exit 0 once it is gone
//   kestrum_probe --click TITLE CONTROL_ID     clicks a button (or check box) of window TITLE
//   kestrum_probe --select TITLE CONTROL_ID INDEX   selects a list item of a combo box
// KESTRUM_DESKTOP=name looks on that desktop (for programs started with explorer /desktop).
#include <windows.h>

#include <cwchar>

namespace {

HWND find_visible(const wchar_t* title) {
    HWND w = FindWindowW(nullptr, title);
    return (w != nullptr && IsWindowVisible(w)) ? w : nullptr;
}

int usage() {
    std::fwprintf(stderr,
                  L"usage: kestrum_probe --wait|--close TITLE TIMEOUT_MS\n"
                  L"       kestrum_probe --click TITLE CONTROL_ID\n"
                  L"       kestrum_probe --select TITLE CONTROL_ID INDEX\n");
    return 2;
}

bool enter_desktop(DWORD timeout) {
    wchar_t desktop_name[64] = {};
    if (GetEnvironmentVariableW(L"KESTRUM_DESKTOP", desktop_name, 64) == 0) return true;
    // The desktop may not exist yet when the program is still starting.
    const DWORD start = GetTickCount();
    HDESK desktop = nullptr;
    while (desktop == nullptr && GetTickCount() - start < timeout) {
        desktop = OpenDesktopW(desktop_name, 0, FALSE, GENERIC_ALL);
        if (desktop == nullptr) Sleep(50);
    }
    return desktop != nullptr && SetThreadDesktop(desktop);
}

// --click / --select: one message to one control; the exit code says whether it was found.
int act(int argc, wchar_t** argv) {
    const bool click = std::wcscmp(argv[1], L"--click") == 0;
    if ((click && argc != 4) || (!click && argc != 5)) return usage();
    if (!enter_desktop(5000)) return 1;
    HWND window = FindWindowW(nullptr, argv[2]);
    HWND control = window ? GetDlgItem(window, static_cast<int>(std::wcstol(argv[3], nullptr, 10))) : nullptr;
    if (control == nullptr) {
        std::fwprintf(stderr, L"kestrum_probe: no control %ls in \"%ls\"\n", argv[3], argv[2]);
        return 1;
    }
    if (click) {
        SendMessageW(control, BM_CLICK, 0, 0);
    } else {
        SendMessageW(control, CB_SETCURSEL, static_cast<WPARAM>(std::wcstol(argv[4], nullptr, 10)), 0);
    }
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc >= 2 && (std::wcscmp(argv[1], L"--click") == 0 || std::wcscmp(argv[1], L"--select") == 0)) {
        return act(argc, argv);
    }
    if (argc != 4) return usage();
    const bool wait = std::wcscmp(argv[1], L"--wait") == 0;
    const bool close = std::wcscmp(argv[1], L"--close") == 0;
    if (!wait && !close) return usage();
    const wchar_t* title = argv[2];
    const DWORD timeout = static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10));
    const DWORD start = GetTickCount();

    if (!enter_desktop(timeout)) return 1;

    if (close) {
        HWND w = FindWindowW(nullptr, title);
        if (w == nullptr) return 0;
        PostMessageW(w, WM_COMMAND, IDCANCEL, 0);
    }
    while (GetTickCount() - start < timeout) {
        HWND w = wait ? find_visible(title) : FindWindowW(nullptr, title);
        if (wait && w != nullptr) return 0;
        if (close && w == nullptr) return 0;
        Sleep(50);
    }
    return 1;
}
