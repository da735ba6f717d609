// The texts of a call to the module interface, as the dialog's Function Call and Return
// Value boxes show them and kestrumctl prints them. ASCII only; the dialog widens them.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/identity.h"

namespace kestrum {

// The calls, product IDs in upper-case hexadecimal:
std::string usb_io_init_text(ProductId product_id);              // "usb_io_init(0x261);"
std::string usb_io_output_text(ProductId product_id, int code);  // "usb_io_output(0x261,0,-1,0,0,0);"
std::string usb_io_blink_text(ProductId product_id, std::uint8_t blink_time,
                              int output);              // "usb_io_output(0x261,0x55,1,0,0,0);"
std::string usb_in_request_text(ProductId product_id);  // "usb_in_request(0x261);"
std::string usb_io_reset_text(ProductId product_id);    // "usb_io_reset(0x261);"

// What usb_io_output, usb_in_request and usb_io_reset returned: "True" for nonzero,
// "False" for 0.
const char* usb_io_result_word(int result);

// What usb_io_init returned: "Device not found" for 0, "Access denide" for 0xFFFF (a
// product ID outside the valid ranges), otherwise the product ID found ("0x261").
std::string usb_io_init_result_text(int result);

// The blink byte from the high and low times: (high * 16 + low) mod 256, no clamping.
constexpr std::uint8_t blink_time_from(std::int32_t high, std::int32_t low) {
    return static_cast<std::uint8_t>((static_cast<std::uint32_t>(high) * 16u + static_cast<std::uint32_t>(low)) &
                                     0xFFu);
}

// An ASCII text as wide characters, for the dialog's boxes.
std::wstring usb_io_wide_text(const std::string& ascii);

}  // namespace kestrum
