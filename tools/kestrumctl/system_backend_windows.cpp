// kestrumctl on Windows: SetupAPI and file I/O for the devices, raw input for the reports.
#include <windows.h>

#include <cstdio>
#include <deque>

#include "kestrumctl.h"
#include "window_input.h"

namespace kestrum::ctl {
namespace {

constexpr const wchar_t* kWindowClass = L"KestrumCtlInput";

// Receives input reports through a hidden window. start() registers the window for raw input,
// next() pumps the thread's messages, and procedure() decodes each WM_INPUT into reports_, from
// which next() takes the oldest. Windows ties a window and its messages to the thread that created
// it, so start(), next() and the destructor belong on one thread.
class WindowInput final : public InputSource {
public:
    explicit WindowInput(std::unique_ptr<RawInputPlatform> platform) : platform_(std::move(platform)) {}

    // The platform is deselected here because platform_ itself is destroyed only after this body,
    // and the selection must not outlive it. DestroyWindow sends its last messages to procedure()
    // while the members still exist.
    ~WindowInput() override {
        if (selected_) raw_input_platform_select(nullptr);
        if (window_ != nullptr) DestroyWindow(window_);
    }
    // The window keeps this object's address in its user data, so a copy would share a window that
    // points back to the original.
    WindowInput(const WindowInput&) = delete;
    WindowInput& operator=(const WindowInput&) = delete;

    bool start(std::string* error, bool*) override {
        const HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &WindowInput::procedure;
        wc.hInstance = instance;
        wc.lpszClassName = kWindowClass;
        // The class stays registered after a source is gone. A second source in the same process
        // then gets ERROR_CLASS_ALREADY_EXISTS and can use the existing class, since the procedure
        // is the same.
        if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            *error = system_error("RegisterClassExW");
            return false;
        }
        // Never shown; it only receives WM_INPUT.
        window_ = CreateWindowExW(0, kWindowClass, L"kestrumctl", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                  instance, nullptr);
        if (window_ == nullptr) {
            *error = system_error("CreateWindowExW");
            return false;
        }
        // Messages sent during CreateWindowExW arrive before this, find a null pointer and get the
        // default handling. It has to be set before the registration below, or early WM_INPUT
        // messages would find no object to queue into.
        SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        if (platform_) {
            raw_input_platform_select(platform_.get());
            // Noted at once, so the destructor undoes the selection even if the registration below
            // fails.
            selected_ = true;
        }
        if (usb_in_register(reinterpret_cast<WindowHandle>(window_)) == 0) {
            *error = system_error("RegisterRawInputDevices (usage page 0xFF02, usage 0x80)");
            return false;
        }
        return true;
    }

    bool next(usb_in_report* report, std::chrono::milliseconds timeout) override {
        // A fixed end time keeps unrelated messages from extending the wait: with a timeout of 250
        // at tick 10000 the deadline is 10250, and a wake-up at 10100 leaves 150 to wait.
        const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout.count());
        for (;;) {
            MSG msg;
            // Stops as soon as a report is queued; the remaining messages stay in the thread's
            // queue for the next call. A timeout of 0 still gets this one pass.
            while (reports_.empty() && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
            if (!reports_.empty()) {
                *report = reports_.front();
                reports_.pop_front();
                return true;
            }
            const ULONGLONG now = GetTickCount64();
            // Must come before the subtraction below, which is unsigned and would wrap to a huge
            // wait once the deadline has passed.
            if (now >= deadline) return false;
            // The result is not needed: after a message or a timeout, the loop looks at the queue
            // and the clock again.
            MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(deadline - now), QS_ALLINPUT);
        }
    }

private:
    static std::string system_error(const char* call) {
        char text[160];
        // Read before any other system call can replace the code.
        const DWORD code = GetLastError();
        char message[128] = "";
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, message,
                       sizeof message, nullptr);
        std::snprintf(text, sizeof text, "%s failed: (0x%08lX) %s", call, static_cast<unsigned long>(code), message);
        std::string out = text;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
        return out;
    }

    // Static because the window class takes a plain function pointer; the object is recovered from
    // the window's user data.
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        auto* self = reinterpret_cast<WindowInput*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (message == WM_INPUT && self != nullptr) {
            usb_in_report report{};  // defined contents when the input is no HID input
            usb_in_decode(static_cast<RawInputHandle>(lparam), &report);
            self->reports_.push_back(report);
            // The system's input is cleaned up by the default handling; the virtual
            // module's records are gone once read.
            if (self->platform_) return 0;
        }
        return DefWindowProcW(window, message, wparam, lparam);
    }

    std::unique_ptr<RawInputPlatform> platform_;
    bool selected_ = false;
    HWND window_ = nullptr;
    std::deque<usb_in_report> reports_;
};

class WindowsBackend final : public Backend {
public:
    HidPlatform& hid() override { return hid_platform_system(); }
    std::unique_ptr<InputSource> input() override { return window_input(nullptr); }
    // Depends on the exact wording of last_error(): the call name, then the code as eight hex
    // digits. A change to that format must be made here too.
    bool last_open_denied() const override {
        // CreateFileA failed with ERROR_ACCESS_DENIED.
        return hid_platform_system().last_error().find("CreateFileA: (0x00000005)") != std::string::npos;
    }
    std::string permission_hint() const override {
        return "Another program may hold the module open without sharing it; close it and try again.";
    }
};

}  // namespace

std::unique_ptr<InputSource> window_input(std::unique_ptr<RawInputPlatform> platform) {
    return std::make_unique<WindowInput>(std::move(platform));
}

std::unique_ptr<Backend> system_backend() { return std::make_unique<WindowsBackend>(); }

}  // namespace kestrum::ctl
