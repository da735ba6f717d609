/*
 * Registers a window class and creates a window of it that is never shown, turning a failed system
 * call into readable text. The window carries the caller's pointer for its procedure to read back.
 */
#include "hidden_window_windows.h"

#include <cstdio>

namespace kestrum {

std::string windows_call_error(const char* call) {
    // Read before anything else, since later calls can replace the thread's last error.
    const DWORD code = GetLastError();
    char message[128] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, message,
                   sizeof message, nullptr);
    char text[200];
    std::snprintf(text, sizeof text, "%s failed: (0x%08lX) %s", call, static_cast<unsigned long>(code), message);
    std::string out = text;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    return out;
}

HWND create_hidden_window(const wchar_t* class_name, WNDPROC procedure, void* self, std::string* error) {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = procedure;
    wc.hInstance = instance;
    wc.lpszClassName = class_name;
    // A class left by an earlier call is accepted and keeps the procedure it was first registered
    // with.
    if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        *error = windows_call_error("RegisterClassExW");
        return nullptr;
    }
    const HWND window =
        CreateWindowExW(0, class_name, class_name, WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) {
        *error = windows_call_error("CreateWindowExW");
        return nullptr;
    }
    // Messages sent during CreateWindowExW reach the procedure before this, while GWLP_USERDATA is
    // still 0.
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    return window;
}

}  // namespace kestrum
