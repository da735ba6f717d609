// kestrum_probe: waits for, closes, clicks in and reads a top-level window found by its
// title. Used by `make run` to know when the dialog is up and to close it after the
// screenshot, and by the Wine HID cases (tests/umockdev/wine_hid_cases.py) to drive the
// dialog and read what it shows.
//   kestrum_probe --wait  TITLE TIMEOUT_MS   exit 0 once a visible window TITLE exists
//   kestrum_probe --close TITLE TIMEOUT_MS   sends IDCANCEL, exit 0 once it is gone
//   kestrum_probe --click TITLE CONTROL_ID     clicks a button (or check box) of window TITLE
//   kestrum_probe --select TITLE CONTROL_ID INDEX   selects a list item of a combo box
//   kestrum_probe --text TITLE CONTROL_ID...   prints each control's text, one a line
//   kestrum_probe --items TITLE CONTROL_ID     prints a combo box's list, one item a line
//   kestrum_probe --status TITLE PART          prints the text of a part of the status bar
// Texts are printed in UTF-8. KESTRUM_DESKTOP=name looks on that desktop (for programs
// started with explorer /desktop).
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

HWND find_visible(const wchar_t* title) {
    HWND w = FindWindowW(nullptr, title);
    return (w != nullptr && IsWindowVisible(w)) ? w : nullptr;
}

int usage() {
    std::fwprintf(stderr,
                  L"usage: kestrum_probe --wait|--close TITLE TIMEOUT_MS\n"
                  L"       kestrum_probe --click TITLE CONTROL_ID\n"
                  L"       kestrum_probe --select TITLE CONTROL_ID INDEX\n"
                  L"       kestrum_probe --text TITLE CONTROL_ID...\n"
                  L"       kestrum_probe --items TITLE CONTROL_ID\n"
                  L"       kestrum_probe --status TITLE PART\n");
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

void print_line(const std::wstring& text) {
    std::string bytes(static_cast<std::size_t>(text.size()) * 4 + 1, '\0');
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &bytes[0],
                                      static_cast<int>(bytes.size()), nullptr, nullptr);
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    std::printf("%s\n", bytes.c_str());
}

std::wstring text_of(HWND control) {
    wchar_t text[512] = {};
    SendMessageW(control, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(text));
    return text;
}

// The text of a status-bar part of another process. SB_GETTEXTW carries a pointer that is
// not translated between processes: the text is written into memory lent in the target.
bool status_text(HWND bar, int part, std::wstring* text) {
    DWORD process_id = 0;
    GetWindowThreadProcessId(bar, &process_id);
    HANDLE process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, process_id);
    if (process == nullptr) return false;
    const LRESULT info = SendMessageW(bar, SB_GETTEXTLENGTHW, static_cast<WPARAM>(part), 0);
    const SIZE_T chars = static_cast<SIZE_T>(LOWORD(info)) + 1;
    void* lent = VirtualAllocEx(process, nullptr, chars * sizeof(wchar_t), MEM_COMMIT, PAGE_READWRITE);
    bool ok = false;
    if (lent != nullptr) {
        SendMessageW(bar, SB_GETTEXTW, static_cast<WPARAM>(part), reinterpret_cast<LPARAM>(lent));
        std::wstring buffer(chars, L'\0');
        SIZE_T got = 0;
        ok = ReadProcessMemory(process, lent, &buffer[0], chars * sizeof(wchar_t), &got) != FALSE;
        if (ok) *text = buffer.c_str();
        VirtualFreeEx(process, lent, 0, MEM_RELEASE);
    }
    CloseHandle(process);
    return ok;
}

// --text / --items / --status: print what a control shows; the exit code says whether it
// was found and read.
int print_texts(int argc, wchar_t** argv) {
    const bool text = std::wcscmp(argv[1], L"--text") == 0;
    if ((text && argc < 4) || (!text && argc != 4)) return usage();
    if (!enter_desktop(5000)) return 1;
    HWND window = FindWindowW(nullptr, argv[2]);
    if (window == nullptr) {
        std::fwprintf(stderr, L"kestrum_probe: no window \"%ls\"\n", argv[2]);
        return 1;
    }
    if (std::wcscmp(argv[1], L"--status") == 0) {
        HWND bar = FindWindowExW(window, nullptr, STATUSCLASSNAMEW, nullptr);
        std::wstring line;
        if (bar == nullptr || !status_text(bar, static_cast<int>(std::wcstol(argv[3], nullptr, 10)), &line)) {
            std::fwprintf(stderr, L"kestrum_probe: no status bar text in \"%ls\"\n", argv[2]);
            return 1;
        }
        print_line(line);
        return 0;
    }
    for (int i = 3; i < argc; ++i) {
        HWND control = GetDlgItem(window, static_cast<int>(std::wcstol(argv[i], nullptr, 10)));
        if (control == nullptr) {
            std::fwprintf(stderr, L"kestrum_probe: no control %ls in \"%ls\"\n", argv[i], argv[2]);
            return 1;
        }
        if (text) {
            print_line(text_of(control));
            continue;
        }
        const LRESULT count = SendMessageW(control, CB_GETCOUNT, 0, 0);
        for (LRESULT item = 0; item < count; ++item) {
            const LRESULT length = SendMessageW(control, CB_GETLBTEXTLEN, static_cast<WPARAM>(item), 0);
            std::wstring line(static_cast<std::size_t>(length > 0 ? length : 0) + 1, L'\0');
            SendMessageW(control, CB_GETLBTEXT, static_cast<WPARAM>(item), reinterpret_cast<LPARAM>(&line[0]));
            print_line(line.c_str());
        }
    }
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc >= 2 && (std::wcscmp(argv[1], L"--click") == 0 || std::wcscmp(argv[1], L"--select") == 0)) {
        return act(argc, argv);
    }
    if (argc >= 2 && (std::wcscmp(argv[1], L"--text") == 0 || std::wcscmp(argv[1], L"--items") == 0 ||
                      std::wcscmp(argv[1], L"--status") == 0)) {
        return print_texts(argc, argv);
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
