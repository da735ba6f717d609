/*
 * Turns typed product IDs into numbers and back, and words the errors for those it refuses.
 * Parsing has two levels: parse_product_id settles the notation alone, and parse_module_id adds
 * the valid ranges. Lists use only the first level, so they may hold IDs outside the ranges, and
 * then pass through check_product_list.
 */
#include "product_id.h"

#include <algorithm>
#include <cstdio>

namespace kestrum {
namespace {

constexpr std::size_t kLabelDigits = 3;  // every module's label: "261", "28F"
constexpr std::size_t kMaxDigits = 4;    // after 0x

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The pattern must take exactly one unsigned int. The longest result, "0x" with eight digits, fits
// the buffer.
std::string id_text(const char* pattern, ProductId product_id) {
    char text[16];
    std::snprintf(text, sizeof text, pattern, product_id);
    return text;
}

}  // namespace

std::string product_label(ProductId product_id) { return id_text("%X", product_id); }
std::string product_hex(ProductId product_id) { return id_text("0x%X", product_id); }

bool parse_product_id(const std::string& text, ProductId* product_id) {
    std::size_t at = 0;
    // A bare "0x" is not taken as a prefix; it then fails as a two-character label.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) at = 2;
    const std::size_t digits = text.size() - at;
    // Four digits at most keep the value within 0xFFFF, so parse_product_list can narrow it to 16
    // bits without loss.
    if (at == 0 ? digits != kLabelDigits : digits > kMaxDigits) return false;
    ProductId value = 0;
    for (; at < text.size(); ++at) {
        const int d = hex_digit(text[at]);
        if (d < 0) return false;
        value = value * 16 + static_cast<ProductId>(d);
    }
    // Refuses "000" and "0x0", which are well-formed but name no ID.
    if (value == 0) return false;
    *product_id = value;
    return true;
}

std::string not_a_product_id_text(const std::string& text) {
    return "'" + text + "' is not a product ID: write it as the list does (261, 26A) or in hexadecimal (0x261)";
}

std::string not_a_module_text(ProductId product_id) {
    return product_hex(product_id) + " is not a module's product ID (modules have " + product_hex(kUsbIoFirstRangeLow) +
           " to " + product_hex(kUsbIoFirstRangeLow + kUsbIoRangeSpan) + " and " + product_hex(kUsbIoSecondRangeLow) +
           " to " + product_hex(kUsbIoSecondRangeLow + kUsbIoRangeSpan) + ")";
}

bool parse_module_id(const std::string& text, ProductId* product_id, std::string* error) {
    ProductId value = 0;
    if (!parse_product_id(text, &value)) {
        *error = not_a_product_id_text(text);
        return false;
    }
    if (!usb_io_valid_product(value)) {
        *error = not_a_module_text(value);
        return false;
    }
    *product_id = value;
    return true;
}

std::string decimal_hint(const std::string& text) {
    // Five digits at most keep std::stoul from overflowing, and the digit test keeps it from
    // throwing on other text.
    if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), [](char c) {
            return c >= '0' && c <= '9';
        }))
        return {};
    ProductId as_hex = 0;
    // "261" is valid as hexadecimal and gets no hint. "609" reads as 0x609, outside the ranges,
    // but its decimal value is 0x261, so it does.
    if (parse_product_id(text, &as_hex) && usb_io_valid_product(as_hex)) return {};  // read as meant
    const auto decimal = static_cast<ProductId>(std::stoul(text));
    if (!usb_io_valid_product(decimal)) return {};
    return text + " in decimal is " + product_hex(decimal) + ": did you mean " + product_label(decimal) + "?";
}

bool check_product_list(const std::vector<std::uint16_t>& product_ids, std::string* error) {
    if (product_ids.empty()) {
        *error = "the list of product IDs is empty";
        return false;
    }
    for (std::size_t i = 0; i < product_ids.size(); ++i) {
        const std::uint16_t id = product_ids[i];
        if (id == 0) {
            *error = not_a_product_id_text("0");
            return false;
        }
        // Searches only the entries before i, so the second occurrence is the one reported.
        if (std::find(product_ids.begin(), product_ids.begin() + static_cast<std::ptrdiff_t>(i), id) !=
            product_ids.begin() + static_cast<std::ptrdiff_t>(i)) {
            *error = product_label(id) + " is listed twice; each product ID names one module";
            return false;
        }
        // Reached with i at the limit only when there is one entry too many; a zero or duplicate
        // up to that point is reported first.
        if (i == kMaxBenchModules) {
            *error = "more than " + std::to_string(kMaxBenchModules) + " modules; at most " +
                     std::to_string(kMaxBenchModules) + " can be simulated";
            return false;
        }
    }
    return true;
}

bool parse_product_list(const std::string& text, std::vector<std::uint16_t>* product_ids, std::string* error) {
    // Cleared first and filled only at the end, so a failure at any point leaves the caller with
    // no IDs.
    product_ids->clear();
    std::vector<std::uint16_t> ids;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        // An empty text or a trailing comma, as in "261,", yields an empty item, which
        // parse_product_id refuses.
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        ProductId value = 0;
        if (!parse_product_id(item, &value)) {
            *error = not_a_product_id_text(item);
            return false;
        }
        const auto id = static_cast<std::uint16_t>(value);
        // Compares values, not spellings: "261,0x261" is a duplicate, and the message quotes
        // "0x261".
        if (std::find(ids.begin(), ids.end(), id) != ids.end()) {  // named as written
            *error = "'" + item + "' is listed twice; each product ID names one module";
            return false;
        }
        ids.push_back(id);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // Zero, duplicate and empty lists are already ruled out here, which leaves the limit on the
    // number of modules.
    if (!check_product_list(ids, error)) return false;
    *product_ids = std::move(ids);
    return true;
}

}  // namespace kestrum
