// Product IDs as people and scripts write them, read once for every front end.
//
// Kestrum writes a product ID as the module list does: upper-case hexadecimal without a
// prefix ("261", "26A"). It reads that (three hexadecimal digits, either case), and
// hexadecimal with "0x" ("0x261", "0x26a": one to four digits), 1 to 0xFFFF. Nothing else
// is a product ID: no blanks, no sign, no decimal. Which of them are a module's is
// identity.h's valid range.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "identity.h"

namespace kestrum {

// "261" for 0x261, "26A" for 0x26A: as the list writes it.
std::string product_label(ProductId product_id);
// "0x261": as the call texts write it.
std::string product_hex(ProductId product_id);

// Reads `text` as above. false for anything else.
bool parse_product_id(const std::string& text, ProductId* product_id);

// Why `text` is not a product ID, with how to write one:
// "'2x9' is not a product ID: write it as the list does (261, 26A) or in hexadecimal (0x261)"
std::string not_a_product_id_text(const std::string& text);

// The one text for an ID outside the valid ranges:
// "0x999 is not a module's product ID (modules have 0x261 to 0x26F and 0x281 to 0x28F)"
std::string not_a_module_text(ProductId product_id);

// Reads `text` and checks it is a module's: false with one of the two texts above.
bool parse_module_id(const std::string& text, ProductId* product_id, std::string* error);

// A text of decimal digits that was read as hexadecimal: the module its decimal value
// names, as a hint ("609 in decimal is 0x261: did you mean 261?"). Empty when it names
// none, or when the text is no such misreading.
std::string decimal_hint(const std::string& text);

// The virtual modules of one bench: at least one, every ID from 1 to 0xFFFF (an ID outside
// the valid ranges is a device of the module's vendor that is no module), none twice, at
// most one per slot of the module tables. false with why.
inline constexpr std::size_t kMaxBenchModules = kUsbIoSlots;
bool check_product_list(const std::vector<std::uint16_t>& product_ids, std::string* error);

// Product IDs separated by commas ("261,289"), checked as above. false with why (and no
// IDs) otherwise.
bool parse_product_list(const std::string& text, std::vector<std::uint16_t>* product_ids, std::string* error);

}  // namespace kestrum
