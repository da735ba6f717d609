// Input report reception: raw-input registration, decoding, and the input line.
//
// The module's input reports arrive as raw HID input (WM_INPUT) at a window registered
// for its top-level collection (usage page 0xFF02, usage 0x80), never through the
// module's device handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/raw_input_platform.h"

// One decoded input report.
struct usb_in_report {
    std::int32_t pid;     // report bytes 1 (high) and 2 (low)
    std::uint8_t status;  // byte 3
    std::uint8_t button;  // byte 4 AND byte 5
    std::uint8_t mask;    // byte 5
};

// Input reports shown since the program started; never reset.
extern std::int32_t usb_in_count;

// Registers `window` for the module's raw input (input sink). Nonzero on success.
int usb_in_register(kestrum::WindowHandle window);

// Decodes the WM_INPUT whose lParam is `input`. Writes *report only for HID input.
void usb_in_decode(kestrum::RawInputHandle input, usb_in_report* report);

namespace kestrum {

inline constexpr std::size_t kUsbInReportBytes = 16;  // report bytes the buffer keeps

// Bytes the decode buffer holds in `layout`: 40 (32-bit) or 48 (64-bit).
constexpr std::size_t usb_in_buffer_size(const RawInputLayout& layout) {
    return layout.data_offset + kUsbInReportBytes;
}

// Decodes report bytes r[0..length) as the module lays them out; bytes beyond `length`
// read as 0. Every decode, whatever its source, goes through here.
void usb_in_decode_report(const std::uint8_t* r, std::size_t length, usb_in_report* report);

// Decodes a raw-input record (as GetRawInputData filled it) in `layout`. `size` is the
// buffer's size. Writes *report only when the record's type is HID.
void usb_in_decode_buffer(const std::uint8_t* buffer, std::size_t size, const RawInputLayout& layout,
                          usb_in_report* report);

// " pID:%X, Status:%02X, Button:%02X, Mask:%02X, Count:%d "
std::string usb_in_line(const usb_in_report& report, std::int32_t count);
std::wstring usb_in_line_wide(const usb_in_report& report, std::int32_t count);

// As usb_in_register, and the window is told when a module arrives or goes away
// (RIDEV_DEVNOTIFY: WM_INPUT_DEVICE_CHANGE). For tools that watch modules come and go; the
// dialog registers with usb_in_register.
int usb_in_register_with_notices(WindowHandle window);

// Takes the counter's value and advances it (wrapping at the end of its range).
std::int32_t usb_in_take_count();

}  // namespace kestrum
