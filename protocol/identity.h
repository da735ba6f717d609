// What makes a HID device a USB I/O module, for every layer that has to recognise one:
// the search, the raw-input registration, the Linux back end, the virtual module and the
// tools. The bottom of the tree: no operating system, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace kestrum {

// A product ID as the module interface takes it (see module/usb_io.h).
using ProductId = unsigned int;

inline constexpr std::uint16_t kUsbIoVendorId = 0x10F7;
inline constexpr ProductId kUsbIoFirstRangeLow = 0x0261;
inline constexpr ProductId kUsbIoSecondRangeLow = 0x0281;
inline constexpr ProductId kUsbIoRangeSpan = 14;  // both ends included: 15 IDs each

// One slot per low byte of a product ID: one open handle and one status word each.
inline constexpr std::size_t kUsbIoSlots = 256;

// The top-level collection whose input reports are the module's (raw input, hidraw).
inline constexpr std::uint16_t kUsbIoUsagePage = 0xFF02;
inline constexpr std::uint16_t kUsbIoUsage = 0x80;

// The valid-range test on the whole value, unsigned.
constexpr bool usb_io_valid_product(ProductId product_id) {
    return product_id - kUsbIoFirstRangeLow <= kUsbIoRangeSpan || product_id - kUsbIoSecondRangeLow <= kUsbIoRangeSpan;
}

constexpr std::uint32_t usb_io_slot(ProductId product_id) { return product_id & 0xFF; }

constexpr bool usb_io_is_input_collection(std::uint16_t usage_page, std::uint16_t usage) {
    return usage_page == kUsbIoUsagePage && usage == kUsbIoUsage;
}

// ---- Device paths ----------------------------------------------------------------------
// A device path names its device's vendor and product as "vid_" and "pid_" with four
// lower-case hexadecimal digits each: "...#vid_10f7&pid_0261#...".

inline constexpr const char* kUsbIoVendorPattern = "vid_10f7";
// The HID device interface class, as a Windows device path ends with it.
inline constexpr const char* kHidInterfaceClassText = "{4d1e55b2-f16f-11cf-88cb-001111000030}";

// "vid_xxxx&pid_xxxx" of any device, lower case, as such a path carries it.
inline std::string usb_io_path_ids(std::uint16_t vendor_id, std::uint16_t product_id) {
    char text[24];
    std::snprintf(text, sizeof text, "vid_%04x&pid_%04x", static_cast<unsigned>(vendor_id),
                  static_cast<unsigned>(product_id));
    return text;
}

// The product pattern the search looks for: "pid_02" + two lower-case hexadecimal digits
// of the slot byte, NUL-terminated: "pid_0261" for 0x0261, "pid_026a" for 0x026A.
struct UsbIoProductPattern {
    char text[9];
};
constexpr UsbIoProductPattern usb_io_product_pattern(ProductId product_id) {
    constexpr char kDigits[] = "0123456789abcdef";
    const std::uint32_t low = usb_io_slot(product_id);
    return UsbIoProductPattern{{'p', 'i', 'd', '_', '0', '2', kDigits[low >> 4], kDigits[low & 0xF], '\0'}};
}

// Whether `path` names the module `product_id`: it holds the vendor pattern and the
// product's pattern. The search opens the first present interface this holds for.
inline bool usb_io_path_names(const char* path, ProductId product_id) {
    return std::strstr(path, kUsbIoVendorPattern) != nullptr &&
           std::strstr(path, usb_io_product_pattern(product_id).text) != nullptr;
}

// Which module `path` names, if any: the first "pid_" with four lower-case hexadecimal
// digits of a valid product ID that the path names (as above). false for any other path.
inline bool usb_io_path_product(const char* path, ProductId* product_id) {
    for (const char* at = std::strstr(path, "pid_"); at != nullptr; at = std::strstr(at + 1, "pid_")) {
        ProductId value = 0;
        int digits = 0;
        for (; digits < 4; ++digits) {
            const char c = at[4 + digits];
            if (c >= '0' && c <= '9') {
                value = value * 16 + static_cast<ProductId>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                value = value * 16 + static_cast<ProductId>(c - 'a' + 10);
            } else {
                break;
            }
        }
        if (digits == 4 && usb_io_valid_product(value) && usb_io_path_names(path, value)) {
            *product_id = value;
            return true;
        }
    }
    return false;
}

}  // namespace kestrum
