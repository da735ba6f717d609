/*
 * The USB I/O module's programming interface.
 *
 * A module is a HID device of vendor 0x10F7 with four outputs and a byte of inputs.
 * Valid product IDs are 0x0261..0x026F and 0x0281..0x028F; each has one slot
 * (its low byte) with one open handle and one status word.
 *
 * Reports travel as 9 bytes: byte 0 is the report ID (always 0), then 8 data bytes.
 * Every command pauses 20 ms before each report it writes. Input reports never come
 * back through these calls: they arrive as raw HID input (see input/usb_in.h).
 */
#ifndef KESTRUM_USB_IO_H
#define KESTRUM_USB_IO_H

#ifdef __cplusplus
extern "C" {
#endif

/* Searches for the module and opens it. Returns the product ID when found, 0 when not
 * found, 0xFFFF when the product ID lies outside the valid ranges (the search still runs). */
int usb_io_init(unsigned int product_id);

/* Drives outputs. Codes 1..4 drive output 1..4 high, -1..-4 low, 0 names no output.
 * blink_time 0: one plain report per nonzero code. Otherwise one blink report: high for
 * the upper nibble, low for the lower nibble, in 0.1 s units. Returns 1 when every report
 * went to the module, else 0; always 0 outside the valid ranges. With nothing to send
 * (blink_time 0, all codes 0) it sends nothing and returns the slot's status word. */
int usb_io_output(unsigned int product_id, unsigned char blink_time, signed char out1, signed char out2,
                  signed char out3, signed char out4);

/* Asks the module for an input report. 1 when the request was written, else 0. */
int usb_in_request(unsigned int product_id);

/* Sets all of the module's outputs low. 1 when the reset was written, else 0. */
int usb_io_reset(unsigned int product_id);

#ifdef __cplusplus
}
#endif

#endif
