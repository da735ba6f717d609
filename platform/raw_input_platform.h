// The operating-system seam of raw input reception.
//
// The registration record and the decoding of a raw-input buffer (input/) are written
// once; the system's raw-input service, or the virtual module standing in for it, sits
// behind this interface.
#pragma once

#include <cstdint>
#include <string>

namespace kestrum {

using WindowHandle = std::uintptr_t;    // HWND
using RawInputHandle = std::uintptr_t;  // HRAWINPUT, the lParam of WM_INPUT

// Where the parts of a raw-input record lie. Two layouts exist: handles of 32 bits
// (RAWINPUTHEADER 16 bytes) and of 64 bits (24 bytes). The RAWHID part follows the
// header: dwSizeHid, dwCount, then the report bytes.
struct RawInputLayout {
    std::uint32_t header_size;  // sizeof(RAWINPUTHEADER)
    std::uint32_t hid_offset;   // offset of RAWHID (== header_size)
    std::uint32_t data_offset;  // offset of bRawData
};
inline constexpr RawInputLayout kRawInputLayout32{16, 16, 24};
inline constexpr RawInputLayout kRawInputLayout64{24, 24, 32};

// Header dwType values.
inline constexpr std::uint32_t kRimTypeMouse = 0;
inline constexpr std::uint32_t kRimTypeKeyboard = 1;
inline constexpr std::uint32_t kRimTypeHid = 2;

inline constexpr std::uint32_t kRidevInputSink = 0x00000100;
inline constexpr std::uint32_t kRidevDevNotify = 0x00002000;  // WM_INPUT_DEVICE_CHANGE wanted

class RawInputPlatform {
public:
    virtual ~RawInputPlatform() = default;

    // The record layout this platform's raw-input data follows.
    virtual RawInputLayout layout() const = 0;

    // RegisterRawInputDevices with one record; nonzero on success.
    virtual int register_devices(std::uint16_t usage_page, std::uint16_t usage, std::uint32_t flags,
                                 WindowHandle target) = 0;

    // GetRawInputData(input, RID_INPUT, buffer, size, header_size): the number of bytes
    // copied, or 0xFFFFFFFF when the input does not fit into *size bytes or cannot be read.
    virtual std::uint32_t get_input_data(RawInputHandle input, void* buffer, std::uint32_t* size,
                                         std::uint32_t header_size) = 0;

    // GetRawInputDeviceInfo(device, RIDI_DEVICENAME): the device's path. false when the
    // device is unknown (or gone), and where a stand-in knows no devices.
    virtual bool device_name(RawInputHandle /*device*/, std::string* /*name*/) { return false; }
};

RawInputPlatform& raw_input_platform();
void raw_input_platform_select(RawInputPlatform* platform);  // nullptr: the build's default
RawInputPlatform& raw_input_platform_system();

}  // namespace kestrum
