// The command operations and their one sender.
#include "usb_io_internal.h"

using namespace kestrum;

// Sends the shared report buffer to the slot's handle. The length comes from UsbIoCaps, which a
// successful search fills, so that search has to come first.
int usb_io_write_report(unsigned int slot) {
    slot &= 0xFF;
    const bool written =
        hid_platform().write_report(UsbIoHandleTable[slot], UsbIoOutReport, UsbIoCaps.OutputReportByteLength);
    // Zeroing the status makes the next usb_io_send search for the device again instead of reusing
    // the failed handle.
    if (!written) UsbIoStatusTable[slot] = 0;
    return static_cast<int>(UsbIoStatusTable[slot]);
}

int usb_io_send(unsigned int product_id, std::uint8_t command, std::uint8_t a1, std::uint8_t a2, std::uint8_t a3,
                std::uint8_t a4, std::uint8_t a5) {
    hid_platform().pause(kUsbIoPauseMs);

    const std::uint32_t slot = usb_io_slot(product_id);
    // Status 0 means not found yet or a failed write, so a caller needs no usb_io_init before its
    // first command.
    if (UsbIoStatusTable[slot] == 0) {
        UsbIoStatusTable[slot] = static_cast<std::uint32_t>(usb_io_search(product_id));
    }
    // Slots keep only the low byte: 0x0361 shares the slot of 0x0261. The range test on the whole
    // ID keeps it from writing to that module.
    if (!usb_io_valid_product(product_id) || UsbIoStatusTable[slot] != 1) return 0;

    UsbIoOutReport[1] = kReportSync1;
    UsbIoOutReport[2] = kReportSync2;
    UsbIoOutReport[3] = command;
    UsbIoOutReport[4] = a1;
    UsbIoOutReport[5] = a2;
    UsbIoOutReport[6] = a3;
    UsbIoOutReport[7] = a4;
    UsbIoOutReport[8] = a5;
    return usb_io_write_report(slot);
}

int usb_io_output(unsigned int product_id, unsigned char blink_time, signed char out1, signed char out2,
                  signed char out3, signed char out4) {
    UsbIoGuard guard;
    bool all_written = true;
    // A blinking output puts all four codes into one report; a plain one sends a report per
    // nonzero code. Codes 1, 0, -1, 0 give two reports, with bytes 0x01 and 0xFF.
    if (blink_time != 0) {
        all_written = usb_io_send(product_id, kCommandOutput, blink_time, static_cast<std::uint8_t>(out1),
                                  static_cast<std::uint8_t>(out2), static_cast<std::uint8_t>(out3),
                                  static_cast<std::uint8_t>(out4)) == 1;
    } else {
        for (const signed char code : {out1, out2, out3, out4}) {
            if (code == 0) continue;
            if (usb_io_send(product_id, kCommandOutput, 0, static_cast<std::uint8_t>(code), 0, 0, 0) != 1) {
                // A failure does not end the loop; the remaining codes are still tried, each after
                // a new search if the status is 0.
                all_written = false;
            }
        }
    }
    // Success only for reports that really went out: nothing is written for an ID outside
    // the ranges, and a plain call is false when any of its reports failed.
    if (!usb_io_valid_product(product_id) || !all_written) return 0;
    return static_cast<int>(UsbIoStatusTable[usb_io_slot(product_id)]);
}

int usb_in_request(unsigned int product_id) {
    UsbIoGuard guard;
    return usb_io_send(product_id, kCommandInput, kInputArgumentRequest, 0, 0, 0, 0);
}

int usb_io_reset(unsigned int product_id) {
    UsbIoGuard guard;
    return usb_io_send(product_id, kCommandInput, kInputArgumentReset, 0, 0, 0, 0);
}
