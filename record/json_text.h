// JSON as kestrumctl and the recorder write it: one line, members in the order they were
// added, and device paths that stay valid JSON whatever bytes they hold.
#pragma once

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace kestrum::record {

using Json = nlohmann::ordered_json;

// One line of JSON. Text that is not UTF-8 is written with U+FFFD for each bad byte (where
// a path's exact bytes matter, json_text puts them beside it).
inline std::string json_line(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

inline bool is_utf8(const std::string& text) {
    try {
        (void)Json(text).dump();
        return true;
    } catch (const Json::type_error&) {
        return false;
    }
}

// A text that may hold bytes that are not UTF-8 (a device path): under `key` as valid JSON
// text, and when that text had to replace bytes, its exact bytes under key + "_bytes" in
// hexadecimal, so the path can still be written back byte for byte.
inline void json_text(Json& object, const std::string& key, const std::string& text) {
    object[key] = text;
    if (is_utf8(text)) return;
    std::string hex_bytes;
    char digits[3];
    for (const char c : text) {
        std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(c));
        hex_bytes += digits;
    }
    object[key + "_bytes"] = hex_bytes;
}

}  // namespace kestrum::record
