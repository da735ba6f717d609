// Internal to the module layer: the program-wide tables behind usb_io.h. Only module/ and
// tests or benchmarks of its internals include this; every other layer uses usb_io.h,
// usb_io_ext.h and protocol/.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/hid_platform.h"
#include "usb_io.h"
#include "usb_io_ext.h"
#include "protocol/identity.h"
#include "protocol/report.h"

namespace kestrum {

inline constexpr std::size_t kUsbIoReportLength = kOutputReportLength;
inline constexpr std::uint32_t kUsbIoPauseMs = 20;
inline constexpr int kUsbIoOutOfRange = 0xFFFF;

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

namespace kestrum {

// Holds the lock of usb_io_set_lock, if one is set, for its own lifetime.
class UsbIoGuard {
public:
    UsbIoGuard();
    ~UsbIoGuard();
    UsbIoGuard(const UsbIoGuard&) = delete;
    UsbIoGuard& operator=(const UsbIoGuard&) = delete;

private:
    std::recursive_mutex* lock_;
};

}  // namespace kestrum

// Internal operations (usb_io.h has the public ones).
int usb_io_search(unsigned int product_id);
void usb_io_set_caps();
int usb_io_send(unsigned int product_id, std::uint8_t command, std::uint8_t a1, std::uint8_t a2, std::uint8_t a3,
                std::uint8_t a4, std::uint8_t a5);
int usb_io_write_report(unsigned int slot);
