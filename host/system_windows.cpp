// The system's modules on Windows: SetupAPI and file I/O for the devices, raw input to a
// hidden window for the reports.
#include <windows.h>

#include <cctype>
#include <cstdlib>
#include <deque>
#include <map>
#include <stdexcept>
#include <string>

#include "backend.h"
#include "protocol/identity.h"
#include "platform/hidden_window_windows.h"
#include "window_input.h"

namespace kestrum::host {
namespace {

constexpr const wchar_t* kWindowClass = L"KestrumHostInput";

class WindowInput final : public InputSource {
public:
    explicit WindowInput(std::unique_ptr<RawInputPlatform> platform) : platform_(std::move(platform)) {}

    ~WindowInput() override {
        if (selected_) raw_input_platform_select(nullptr);
        if (window_ != nullptr) DestroyWindow(window_);
    }
    WindowInput(const WindowInput&) = delete;
    WindowInput& operator=(const WindowInput&) = delete;

    bool start(std::string* error, bool*) override {
        // Never shown; it only receives WM_INPUT and WM_INPUT_DEVICE_CHANGE.
        window_ = create_hidden_window(kWindowClass, &WindowInput::procedure, this, error);
        if (window_ == nullptr) return false;
        if (platform_) {
            raw_input_platform_select(platform_.get());
            selected_ = true;
        }
        // Unlike the dialog, this window also hears modules come and go.
        if (usb_in_register_with_notices(reinterpret_cast<WindowHandle>(window_)) == 0) {
            *error = windows_call_error("RegisterRawInputDevices (usage page 0xFF02, usage 0x80)");
            return false;
        }
        // The modules present are announced right after the registration: they are where
        // the listening starts, not changes.
        starting_ = true;
        MSG msg;
        while (PeekMessageW(&msg, window_, WM_INPUT_DEVICE_CHANGE, WM_INPUT_DEVICE_CHANGE, PM_REMOVE)) {
            DispatchMessageW(&msg);
        }
        starting_ = false;
        return true;
    }

    std::vector<ModuleChange> changes() override { return std::move(changes_); }

    bool next(usb_in_report* report, std::chrono::milliseconds timeout) override {
        const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout.count());
        for (;;) {
            MSG msg;
            while (reports_.empty() && changes_.empty() && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
                if (!failure_.empty()) throw std::runtime_error("receiving input reports: " + failure_);
            }
            if (!changes_.empty()) return false;  // changes() first, in order
            if (!reports_.empty()) {
                *report = reports_.front();
                reports_.pop_front();
                return true;
            }
            const ULONGLONG now = GetTickCount64();
            if (now >= deadline) return false;
            MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(deadline - now), QS_ALLINPUT);
        }
    }

private:
    // No exception crosses into the window system: one thrown while a message is handled
    // is kept and thrown again by next(), on this side of DispatchMessageW.
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        auto* self = reinterpret_cast<WindowInput*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        try {
            return handle(self, window, message, wparam, lparam);
        } catch (const std::exception& e) {
            if (self != nullptr && self->failure_.empty()) self->failure_ = e.what();
        } catch (...) {
            if (self != nullptr && self->failure_.empty()) self->failure_ = "unexpected error";
        }
        return 0;
    }

    static LRESULT handle(WindowInput* self, HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_INPUT && self != nullptr) {
            // Another vendor's device may use the module's collection: the system's reports
            // count only when they come from a module.
            if (!self->platform_ && !from_module(lparam)) return DefWindowProcW(window, message, wparam, lparam);
            usb_in_report report{};  // defined contents when the input is no HID input
            usb_in_decode(static_cast<RawInputHandle>(lparam), &report);
            self->reports_.push_back(report);
            // The system's input is cleaned up by the default handling; the virtual
            // module's records are gone once read.
            if (self->platform_) return 0;
        }
        if (message == WM_INPUT_DEVICE_CHANGE && self != nullptr) {
            self->device_changed(wparam, static_cast<RawInputHandle>(lparam));
            return 0;
        }
        return DefWindowProcW(window, message, wparam, lparam);
    }

    // A module's device arrived or went away. Its name is known only while it is there, so
    // each arrival is remembered for its removal.
    void device_changed(WPARAM change, RawInputHandle device) {
        if (change == GIDC_ARRIVAL) {
            std::string name;
            std::uint16_t product_id = 0;
            if (present_.count(device) || !raw_input_platform().device_name(device, &name) ||
                !module_name(name, &product_id)) {
                return;
            }
            present_[device] = {true, product_id, name};
            if (!starting_) changes_.push_back(present_[device]);
        } else if (change == GIDC_REMOVAL) {
            const auto it = present_.find(device);
            if (it == present_.end()) return;
            ModuleChange gone = it->second;
            gone.present = false;
            present_.erase(it);
            changes_.push_back(gone);
        }
    }

    // Whether the system's raw input `input` comes from a module's device.
    static bool from_module(LPARAM input) {
        RAWINPUTHEADER header{};
        UINT size = sizeof header;
        if (GetRawInputData(reinterpret_cast<HRAWINPUT>(input), RID_HEADER, &header, &size, sizeof header) !=
            sizeof header) {
            return false;
        }
        std::string name;
        std::uint16_t product_id = 0;
        return raw_input_platform().device_name(reinterpret_cast<RawInputHandle>(header.hDevice), &name) &&
               module_name(name, &product_id);
    }

    // A module's device name: "vid_10f7" and "pid_" with a valid product ID, in any case
    // (the system writes "\\?\HID#VID_10F7&PID_0261#...").
    static bool module_name(const std::string& name, std::uint16_t* product_id) {
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower.find(kUsbIoVendorPattern) == std::string::npos) return false;
        const std::size_t at = lower.find("pid_");
        if (at == std::string::npos || lower.size() < at + 8) return false;
        const std::string digits = lower.substr(at + 4, 4);
        if (digits.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
        const auto value = static_cast<std::uint32_t>(std::strtoul(digits.c_str(), nullptr, 16));
        if (!usb_io_valid_product(value)) return false;
        *product_id = static_cast<std::uint16_t>(value);
        return true;
    }

    std::unique_ptr<RawInputPlatform> platform_;
    bool selected_ = false;
    HWND window_ = nullptr;
    std::deque<usb_in_report> reports_;
    std::string failure_;                             // what a message handler threw
    std::map<RawInputHandle, ModuleChange> present_;  // modules announced and not gone
    std::vector<ModuleChange> changes_;
    bool starting_ = false;
};

class WindowsBackend final : public Backend {
public:
    HidPlatform& hid() override { return hid_platform_system(); }
    std::unique_ptr<InputSource> input() override { return window_input(nullptr); }
    std::string permission_hint() const override {
        return "Another program may hold the module open without sharing it; close it and try again.";
    }
};

}  // namespace

std::unique_ptr<InputSource> window_input(std::unique_ptr<RawInputPlatform> platform) {
    return std::make_unique<WindowInput>(std::move(platform));
}

std::unique_ptr<Backend> system_backend() { return std::make_unique<WindowsBackend>(); }

std::string system_help_note() { return {}; }  // a module needs no driver and no rule here

}  // namespace kestrum::host
