/*
 * Words the module's calls and their results as text without touching a device: call texts and the
 * found product ID run through one printf-style helper, and the other results are fixed words.
 */
#include "usb_io_calls.h"

#include <cstdio>

namespace kestrum {
namespace {

template <typename... Values>
std::string format(const char* pattern, Values... values) {
    // The longest text, an eight-digit ID with a blink byte and the lowest int, has 49 characters.
    // A longer pattern would be cut at 63 without notice.
    char text[64];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

}  // namespace

std::string usb_io_init_text(ProductId product_id) { return format("usb_io_init(0x%X);", product_id); }

std::string usb_io_output_text(ProductId product_id, int code) {
    return format("usb_io_output(0x%X,0,%d,0,0,0);", product_id, code);
}

std::string usb_io_blink_text(ProductId product_id, std::uint8_t blink_time, int output) {
    // %02X keeps two digits, so a blink byte of 5 reads 0x05.
    return format("usb_io_output(0x%X,0x%02X,%d,0,0,0);", product_id, static_cast<unsigned>(blink_time), output);
}

std::string usb_in_request_text(ProductId product_id) { return format("usb_in_request(0x%X);", product_id); }

std::string usb_io_reset_text(ProductId product_id) { return format("usb_io_reset(0x%X);", product_id); }

const char* usb_io_result_word(int result) { return result != 0 ? "True" : "False"; }

std::string usb_io_init_result_text(int result) {
    if (result == 0) return "Device not found";
    if (result == 0xFFFF) return "Access denide";
    return format("0x%x", static_cast<unsigned>(result));
}

std::wstring usb_io_wide_text(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

}  // namespace kestrum
