// kestrum_probe: waits for, or closes, a top-level window by its title. Used by `make run`
// to know when the dialog is up, and to close it after the screenshot.
//   kestrum_probe --wait  TITLE TIMEOUT_MS   exit 0 once a visible window TITLE exists
//   kestrum_probe --close TITLE TIMEOUT_MS   sends IDCANCEL, exit 0 once it is gone
// KESTRUM_DESKTOP=name looks on that desktop (for programs started with explorer /desktop).
#include <windows.h>

#include <cwchar>

namespace {

HWND find_visible(const wchar_t* title) {
    HWND w = FindWindowW(nullptr, title);
    return (w != nullptr && IsWindowVisible(w)) ? w : nullptr;
}

int usage() {
    std::fwprintf(stderr, L"usage: kestrum_probe --wait|--close TITLE TIMEOUT_MS\n");
    return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) return usage();
    const bool wait = std::wcscmp(argv[1], L"--wait") == 0;
    const bool close = std::wcscmp(argv[1], L"--close") == 0;
    if (!wait && !close) return usage();
    const wchar_t* title = argv[2];
    const DWORD timeout = static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10));
    const DWORD start = GetTickCount();

    wchar_t desktop_name[64] = {};
    if (GetEnvironmentVariableW(L"KESTRUM_DESKTOP", desktop_name, 64) > 0) {
        // The desktop may not exist yet when the program is still starting.
        HDESK desktop = nullptr;
        while (desktop == nullptr && GetTickCount() - start < timeout) {
            desktop = OpenDesktopW(desktop_name, 0, FALSE, GENERIC_ALL);
            if (desktop == nullptr) Sleep(50);
        }
        if (desktop == nullptr || !SetThreadDesktop(desktop)) return 1;
    }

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
