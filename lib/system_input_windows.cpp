// Windows: input reports as raw input to a hidden window that lives on a thread of the
// library's own, decoded by the same code as the dialog's (usb_in_decode).
#include <windows.h>

#include <future>
#include <thread>

#include "kestrum.h"
#include "platform/hid_platform.h"
#include "platform/hidden_window_windows.h"
#include "system_input.h"

namespace kestrum::lib {
namespace {

constexpr const wchar_t* kWindowClass = L"KestrumLibraryInput";

// The window is created, served and destroyed on thread_, because Windows delivers a window's
// messages to the thread that created it and lets only that thread destroy it.
class WindowsInput final : public SystemInput {
public:
    explicit WindowsInput(ReportSink sink) : sink_(std::move(sink)) {}
    ~WindowsInput() override {
        // After a failed start the thread is already joined and there is nothing to stop.
        // Otherwise the posted WM_CLOSE leads to DestroyWindow, WM_DESTROY and PostQuitMessage,
        // which ends the loop in run() and lets the join return.
        if (thread_.joinable()) {
            PostMessageW(window_, WM_CLOSE, 0, 0);
            thread_.join();
        }
    }

    bool start(std::string* error) {
        std::promise<std::string> started;
        std::future<std::string> result = started.get_future();
        // The new thread answers through the promise, and get() blocks until it does; an empty
        // string means success. window_ is set before that answer, so the destructor can use it
        // from another thread.
        thread_ = std::thread([this, &started] { run(&started); });
        *error = result.get();
        if (error->empty()) return true;
        thread_.join();
        return false;
    }

private:
    void run(std::promise<std::string>* started) {
        std::string error;
        window_ = create_hidden_window(kWindowClass, &WindowsInput::procedure, this, &error);
        if (window_ == nullptr) {
            started->set_value(error);
            return;
        }
        // Zero means that registration failed. The error text is taken before DestroyWindow, which
        // may change the thread's last error.
        if (usb_in_register(reinterpret_cast<WindowHandle>(window_)) == 0) {
            error = windows_call_error("RegisterRawInputDevices (usage page 0xFF02, usage 0x80)");
            DestroyWindow(window_);
            started->set_value(error);
            return;
        }
        started->set_value({});
        MSG msg;
        // GetMessageW returns 0 for WM_QUIT and -1 for an error; both end the loop.
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }

    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        // The user data is zero until a pointer has been stored in it, hence the null check before
        // use.
        auto* self = reinterpret_cast<WindowsInput*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        switch (message) {
        case WM_INPUT:
            if (self != nullptr) {
                usb_in_report report{};  // defined contents when the input is no HID input
                usb_in_decode(static_cast<RawInputHandle>(lparam), &report);
                try {
                    self->sink_(report);
                } catch (...) {
                    // The report is lost; nothing may cross into the system's dispatch.
                }
            }
            // WM_INPUT leaves the switch instead of returning, since DefWindowProcW must see it to
            // clean up after the input.
            break;
        case WM_CLOSE:
            DestroyWindow(window);
            return 0;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        default:
            break;
        }
        return DefWindowProcW(window, message, wparam, lparam);
    }

    ReportSink sink_;
    HWND window_ = nullptr;
    std::thread thread_;
};

}  // namespace

const char* system_permission_hint() {
    return "Another program may hold the module open without sharing it; close it and try again.";
}

// The test depends on the exact wording of the error text, including the code written as eight hex
// digits.
bool system_open_denied() {
    // CreateFileA failed with ERROR_ACCESS_DENIED.
    return hid_platform_system().last_error().find("CreateFileA: (0x00000005)") != std::string::npos;
}

std::unique_ptr<SystemInput> start_system_input(ReportSink sink, std::string* error, int* code) {
    auto input = std::make_unique<WindowsInput>(std::move(sink));
    if (input->start(error)) return input;
    *code = KESTRUM_ERROR_SYSTEM;
    return nullptr;
}

}  // namespace kestrum::lib
