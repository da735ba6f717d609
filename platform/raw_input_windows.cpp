// Windows: the raw-input service.
#include <windows.h>

#include <algorithm>
#include <cstddef>

#include "raw_input_platform.h"

namespace kestrum {
namespace {

// These checks stop the build if the SDK's record differs from the layout that decoders of the raw
// buffer rely on.
static_assert(offsetof(RAWINPUT, data) == sizeof(RAWINPUTHEADER), "RAWHID follows the header");
static_assert(offsetof(RAWINPUT, data.hid.bRawData) == sizeof(RAWINPUTHEADER) + 2 * sizeof(DWORD),
              "bRawData follows the two counts");

// Taken from the SDK's own types, so it follows the build's handle width: 24, 24, 32 in a 64-bit
// build.
constexpr RawInputLayout kSystemLayout{static_cast<std::uint32_t>(sizeof(RAWINPUTHEADER)),
                                       static_cast<std::uint32_t>(offsetof(RAWINPUT, data)),
                                       static_cast<std::uint32_t>(offsetof(RAWINPUT, data.hid.bRawData))};

class WindowsRawInput final : public RawInputPlatform {
public:
    RawInputLayout layout() const override { return kSystemLayout; }

    int register_devices(std::uint16_t usage_page, std::uint16_t usage, std::uint32_t flags,
                         WindowHandle target) override {
        RAWINPUTDEVICE device{};
        device.usUsagePage = usage_page;
        device.usUsage = usage;
        device.dwFlags = flags;
        device.hwndTarget = reinterpret_cast<HWND>(target);
        return RegisterRawInputDevices(&device, 1, sizeof(RAWINPUTDEVICE));
    }

    std::uint32_t get_input_data(RawInputHandle input, void* buffer, std::uint32_t* size,
                                 std::uint32_t header_size) override {
        // The call takes the buffer's capacity in cb and may change it, so the value is copied
        // back even on failure. With a null buffer the result is 0 and cb receives the size
        // needed.
        UINT cb = *size;
        // Failure is (UINT)-1, which is the 0xFFFFFFFF the interface promises.
        const UINT result = GetRawInputData(reinterpret_cast<HRAWINPUT>(input), RID_INPUT, buffer, &cb, header_size);
        *size = cb;
        return result;
    }

    bool device_name(RawInputHandle device, std::string* name) override {
        UINT chars = 0;
        const HANDLE handle = reinterpret_cast<HANDLE>(device);
        // With no buffer the call returns 0 and stores the name's length in characters; any other
        // result means the device cannot be asked.
        if (GetRawInputDeviceInfoA(handle, RIDI_DEVICENAME, nullptr, &chars) != 0 || chars == 0) return false;
        std::string text(chars, '\0');
        const UINT got = GetRawInputDeviceInfoA(handle, RIDI_DEVICENAME, &text[0], &chars);
        if (got == static_cast<UINT>(-1) || got == 0) return false;
        // The count may include the terminator, so trailing NULs are dropped next. The minimum
        // keeps resize from ever growing the text.
        text.resize(std::min<std::size_t>(got, text.size()));
        while (!text.empty() && text.back() == '\0') text.pop_back();
        *name = text;
        return true;
    }
};

}  // namespace

RawInputPlatform& raw_input_platform_system() {
    static WindowsRawInput platform;
    return platform;
}

}  // namespace kestrum
