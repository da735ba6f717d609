// How the dialog turns its controls' texts into call arguments. Portable, so the
// arithmetic is tested on every build.
#pragma once

#include <cstdint>

#include "module/usb_io_calls.h"  // blink_time_from

namespace kestrum {

// The runtime's decimal text-to-long conversion (_wtol) with a 32-bit long: skips leading
// white space (the C blanks and the Unicode spaces, such as the no-break and the
// ideographic space), takes one optional sign, reads decimal digits up to the first other
// character. Digits are ASCII or of the other decimal sets the runtime reads (full-width
// "１５", Arabic-Indic "١٥", Devanagari, Thai, ...), mixed freely.
// No digits give 0; a value beyond the 32-bit range saturates at 2147483647 (or
// -2147483648 for a negative one). nullptr reads as an empty text.
std::int32_t decimal_to_long(const wchar_t* text);

// A list item's number read as a product ID: the decimal digits become hexadecimal ones
// (261 -> 0x261). (n / 100) * 256 + ((n % 100) / 10) * 16 + (n % 100) % 10, with C
// division, and wrapping in 32 bits instead of overflowing.
std::int32_t product_id_from_number(std::int32_t n);

}  // namespace kestrum
