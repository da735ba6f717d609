// Device search and the handle and status tables.
#include <cstdlib>
#include <cstring>

#include "usb_io_defs.h"

kestrum::HidHandle UsbIoHandleTable[kestrum::kUsbIoSlots];
std::uint32_t UsbIoStatusTable[kestrum::kUsbIoSlots];
std::uint8_t UsbIoOutReport[kestrum::kUsbIoReportLength];
kestrum::UsbIoCapsRecord UsbIoCaps;

namespace kestrum {

UsbIoProductPattern usb_io_product_pattern(std::uint32_t product_id) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const std::uint32_t low = usb_io_slot(product_id);
    UsbIoProductPattern pattern{{'p', 'i', 'd', '_', '0', '2', kDigits[low >> 4], kDigits[low & 0xF], '\0'}};
    return pattern;
}

void usb_io_clear_state() {
    std::memset(UsbIoHandleTable, 0, sizeof UsbIoHandleTable);
    std::memset(UsbIoStatusTable, 0, sizeof UsbIoStatusTable);
    std::memset(UsbIoOutReport, 0, sizeof UsbIoOutReport);
    std::memset(&UsbIoCaps, 0, sizeof UsbIoCaps);
}

namespace {

// The path must end inside the record the platform filled.
bool path_inside(const void* record, std::size_t size, const char* path) {
    const char* begin = static_cast<const char*>(record);
    if (path < begin || path >= begin + size) return false;
    return std::memchr(path, '\0', static_cast<std::size_t>(begin + size - path)) != nullptr;
}

}  // namespace
}  // namespace kestrum

using namespace kestrum;

void usb_io_set_caps() { UsbIoCaps.OutputReportByteLength = kUsbIoReportLength; }

int usb_io_search(unsigned int product_id) {
    const std::uint32_t slot = usb_io_slot(product_id);
    const UsbIoProductPattern pattern = usb_io_product_pattern(product_id);
    HidPlatform& platform = hid_platform();

    HidInterfaceSet set = 0;
    if (!platform.open_interface_set(&set)) return 0;

    int found = 0;
    for (std::uint32_t index = 0;; ++index) {
        if (!platform.enum_interface(set, index)) break;

        // An interface whose detail cannot be read is passed over.
        std::size_t size = 0;
        if (!platform.detail_size(set, &size) || size == 0) continue;
        void* record = std::malloc(size);
        if (record == nullptr) continue;
        const char* path = nullptr;
        if (!platform.read_detail(set, record, size, &path) || !path_inside(record, size, path)) {
            std::free(record);
            continue;
        }

        if (UsbIoHandleTable[slot] != kNoHandle) platform.close_device(UsbIoHandleTable[slot]);
        UsbIoHandleTable[slot] = kNoHandle;

        const HidHandle handle = platform.open_device(path);
        UsbIoHandleTable[slot] = handle;
        if (handle == kInvalidHandle || handle == kNoHandle) {
            UsbIoHandleTable[slot] = kNoHandle;
            std::free(record);
            continue;
        }

        if (std::strstr(path, kUsbIoVendorPattern) != nullptr &&
            std::strstr(path, pattern.text) != nullptr) {
            usb_io_set_caps();
            std::free(record);
            found = 1;
            break;
        }

        platform.close_device(handle);
        UsbIoHandleTable[slot] = kNoHandle;
        std::free(record);
    }

    platform.close_interface_set(set);
    return found;
}

int usb_io_init(unsigned int product_id) {
    const int found = usb_io_search(product_id);
    UsbIoStatusTable[usb_io_slot(product_id)] = static_cast<std::uint32_t>(found);
    if (!usb_io_valid_product(product_id)) return kUsbIoOutOfRange;
    return found ? static_cast<int>(product_id) : 0;
}
