// Device search and the handle and status tables.
#include <atomic>
#include <cstring>

#include "platform/hid_walk.h"
#include "usb_io_internal.h"

kestrum::HidHandle UsbIoHandleTable[kestrum::kUsbIoSlots];
std::uint32_t UsbIoStatusTable[kestrum::kUsbIoSlots];
std::uint8_t UsbIoOutReport[kestrum::kUsbIoReportLength];
kestrum::UsbIoCapsRecord UsbIoCaps;

namespace kestrum {
namespace {

std::atomic<std::recursive_mutex*> g_lock{nullptr};

}  // namespace

void usb_io_set_lock(std::recursive_mutex* lock) { g_lock = lock; }

// Reads the pointer once and keeps it, so the destructor unlocks the mutex that was locked here
// even if usb_io_set_lock has changed the setting since.
UsbIoGuard::UsbIoGuard() : lock_(g_lock.load()) {
    if (lock_ != nullptr) lock_->lock();
}
UsbIoGuard::~UsbIoGuard() {
    if (lock_ != nullptr) lock_->unlock();
}

void usb_io_clear_state() {
    UsbIoGuard guard;
    std::memset(UsbIoHandleTable, 0, sizeof UsbIoHandleTable);
    std::memset(UsbIoStatusTable, 0, sizeof UsbIoStatusTable);
    std::memset(UsbIoOutReport, 0, sizeof UsbIoOutReport);
    std::memset(&UsbIoCaps, 0, sizeof UsbIoCaps);
}

void usb_io_close_all() {
    UsbIoGuard guard;
    HidPlatform& platform = hid_platform();
    for (const HidHandle handle : UsbIoHandleTable) {
        if (handle != kNoHandle && handle != kInvalidHandle) platform.close_device(handle);
    }
    // Clearing forgets the handles, so it has to follow the closing. It takes the same lock again
    // on this thread, which is why the mutex is recursive.
    usb_io_clear_state();
}

HidHandle usb_io_slot_handle(ProductId product_id) {
    UsbIoGuard guard;
    return UsbIoHandleTable[usb_io_slot(product_id)];
}

std::uint32_t usb_io_slot_status(ProductId product_id) {
    UsbIoGuard guard;
    return UsbIoStatusTable[usb_io_slot(product_id)];
}

}  // namespace kestrum

using namespace kestrum;

void usb_io_set_caps() { UsbIoCaps.OutputReportByteLength = kUsbIoReportLength; }

// Opens each interface in turn, keeps the handle of the first one whose path names the product,
// and closes the others. Returns 1 or 0 and leaves the status table alone: usb_io_send and
// usb_io_init store the result.
int usb_io_search(unsigned int product_id) {
    const std::uint32_t slot = usb_io_slot(product_id);
    HidPlatform& platform = hid_platform();

    int found = 0;
    walk_hid_interfaces(platform, [&](const char* path) {
        // On the first path this closes the handle an earlier search left in the slot, so repeated
        // searches do not pile up open handles.
        if (UsbIoHandleTable[slot] != kNoHandle) platform.close_device(UsbIoHandleTable[slot]);
        UsbIoHandleTable[slot] = kNoHandle;

        const HidHandle handle = platform.open_device(path);
        UsbIoHandleTable[slot] = handle;
        if (handle == kInvalidHandle || handle == kNoHandle) {
            UsbIoHandleTable[slot] = kNoHandle;
            return true;
        }

        if (usb_io_path_names(path, product_id)) {
            // Sets the report length that usb_io_write_report passes on; without it the length
            // would still be 0.
            usb_io_set_caps();
            found = 1;
            return false;  // the first match wins; its handle stays in the slot
        }

        platform.close_device(handle);
        UsbIoHandleTable[slot] = kNoHandle;
        return true;
    });
    return found;
}

int usb_io_init(unsigned int product_id) {
    UsbIoGuard guard;
    const int found = usb_io_search(product_id);
    // The status holds 1 or 0, while the caller gets the ID itself: with 0x0261 present, status 1
    // and result 0x261. An ID such as 0x0300 returns 0xFFFF whatever the search gave.
    UsbIoStatusTable[usb_io_slot(product_id)] = static_cast<std::uint32_t>(found);
    if (!usb_io_valid_product(product_id)) return kUsbIoOutOfRange;
    return found ? static_cast<int>(product_id) : 0;
}
