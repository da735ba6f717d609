// Module identity, report layout and the program-wide tables behind usb_io.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/hid_platform.h"
#include "usb_io.h"

namespace kestrum {

inline constexpr std::uint16_t kUsbIoVendorId = 0x10F7;
inline constexpr std::uint32_t kUsbIoFirstRangeLow = 0x0261;
inline constexpr std::uint32_t kUsbIoSecondRangeLow = 0x0281;
inline constexpr std::uint32_t kUsbIoRangeSpan = 14;  // both ends included: 15 IDs each
inline constexpr std::uint16_t kUsbIoUsagePage = 0xFF02;
inline constexpr std::uint16_t kUsbIoUsage = 0x80;
inline constexpr const char* kUsbIoVendorPattern = "vid_10f7";
// GUID_DEVINTERFACE_HID, {4D1E55B2-F16F-11CF-88CB-001111000030}
inline constexpr const char* kHidInterfaceClassText = "{4d1e55b2-f16f-11cf-88cb-001111000030}";

inline constexpr std::size_t kUsbIoReportLength = 9;
inline constexpr std::uint8_t kUsbIoSync1 = 0x55;
inline constexpr std::uint8_t kUsbIoSync2 = 0xAA;
inline constexpr std::uint8_t kUsbIoCommandOutput = 'E';
inline constexpr std::uint8_t kUsbIoCommandInput = 'G';
inline constexpr std::uint32_t kUsbIoPauseMs = 20;
inline constexpr int kUsbIoOutOfRange = 0xFFFF;

inline constexpr std::size_t kUsbIoSlots = 256;

// The valid-range test on the whole value, unsigned.
constexpr bool usb_io_valid_product(std::uint32_t product_id) {
    return product_id - kUsbIoFirstRangeLow <= kUsbIoRangeSpan ||
           product_id - kUsbIoSecondRangeLow <= kUsbIoRangeSpan;
}

constexpr std::uint32_t usb_io_slot(std::uint32_t product_id) { return product_id & 0xFF; }

// The product pattern "pid_02" + two lower-case hexadecimal digits of the slot byte,
// NUL-terminated: "pid_0261" for 0x0261, "pid_026a" for 0x026A.
struct UsbIoProductPattern {
    char text[9];
};
UsbIoProductPattern usb_io_product_pattern(std::uint32_t product_id);

// Laid out like the HID class's capability record; only OutputReportByteLength is used.
struct UsbIoCapsRecord {
    std::uint16_t Usage;
    std::uint16_t UsagePage;
    std::uint16_t InputReportByteLength;
    std::uint16_t OutputReportByteLength;
    std::uint16_t FeatureReportByteLength;
    std::uint16_t Reserved[17];
    std::uint16_t NumberLinkCollectionNodes;
    std::uint16_t NumberInputButtonCaps;
    std::uint16_t NumberInputValueCaps;
    std::uint16_t NumberInputDataIndices;
    std::uint16_t NumberOutputButtonCaps;
    std::uint16_t NumberOutputValueCaps;
    std::uint16_t NumberOutputDataIndices;
    std::uint16_t NumberFeatureButtonCaps;
    std::uint16_t NumberFeatureValueCaps;
    std::uint16_t NumberFeatureDataIndices;
};
static_assert(sizeof(UsbIoCapsRecord) == 64, "capability record layout");

}  // namespace kestrum

// Program-wide state, all zero at start, living until exit.
extern kestrum::HidHandle UsbIoHandleTable[kestrum::kUsbIoSlots];
extern std::uint32_t UsbIoStatusTable[kestrum::kUsbIoSlots];
extern std::uint8_t UsbIoOutReport[kestrum::kUsbIoReportLength];
extern kestrum::UsbIoCapsRecord UsbIoCaps;

// Internal operations (usb_io.h has the public ones).
int usb_io_search(unsigned int product_id);
void usb_io_set_caps();
int usb_io_send(unsigned int product_id, std::uint8_t command, std::uint8_t a1, std::uint8_t a2,
                std::uint8_t a3, std::uint8_t a4, std::uint8_t a5);
int usb_io_write_report(unsigned int slot);

namespace kestrum {
// Returns every table and record to its start state. For tests and for a program that
// changes its seam implementation; handles still in the table are not closed.
void usb_io_clear_state();
}  // namespace kestrum
