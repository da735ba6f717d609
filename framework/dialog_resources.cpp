/*
 * Turns the raw bytes of dialog resources into plain structs and works out where a dialog should
 * stand. The small readers at the top build little-endian numbers byte by byte, so the data needs
 * no alignment, but they check no bounds: each parser compares the size before it calls them.
 * Parsed entries point into the resource instead of copying it, so the resource must outlive them.
 */
#include "dialog_resources.h"

#include <cstring>

namespace kestrum::fw {
namespace {

std::uint16_t read_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::uint32_t read_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Copies the bits rather than converting the number, so a coordinate stored as 0xFFFF comes out as
// -1.
std::int16_t read_i16(const std::uint8_t* p) {
    const std::uint16_t u = read_u16(p);
    std::int16_t s;
    std::memcpy(&s, &u, sizeof s);
    return s;
}

}  // namespace

std::uint32_t dialog_init_message(std::uint16_t code) {
    switch (code) {
    case kDialogInitListBoxAdd:
        return kLbAddString;
    case kDialogInitComboBoxAdd:
        return kCbAddString;
    default:
        return 0;
    }
}

bool parse_dialog_init(const void* resource, std::size_t size, std::vector<DialogInitEntry>& entries) {
    entries.clear();
    if (resource == nullptr) return true;
    const auto* bytes = static_cast<const std::uint8_t*>(resource);
    std::size_t offset = 0;
    while (offset < size) {
        const std::size_t left = size - offset;
        if (left < 2) break;  // half a control ID
        const std::uint16_t id = read_u16(bytes + offset);
        if (id == 0) return true;
        if (left < kDialogInitEntryHeader) break;
        const std::uint32_t length = read_u32(bytes + offset + 4);
        // At least 8 bytes are left here, so the subtraction cannot wrap; adding a huge length to
        // the offset could on a 32-bit build.
        if (length > left - kDialogInitEntryHeader) break;
        DialogInitEntry entry;
        entry.control_id = id;
        entry.code = read_u16(bytes + offset + 2);
        entry.message = dialog_init_message(entry.code);
        entry.data = bytes + offset + kDialogInitEntryHeader;
        entry.length = length;
        entries.push_back(entry);
        // Entries follow each other without padding: 3 bytes of data move the offset by 11.
        offset += kDialogInitEntryHeader + length;
    }
    // A break above leaves the offset short of the size, which marks the list as malformed.
    if (offset == size) return true;  // ended with the resource, without a terminator
    entries.clear();
    return false;
}

std::size_t dialog_init_text_length(const DialogInitEntry& entry) {
    if (entry.data == nullptr) return 0;
    const void* zero = std::memchr(entry.data, 0, entry.length);
    return zero ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - entry.data) : entry.length;
}

bool parse_dialog_template_header(const void* resource, std::size_t size, DialogTemplateHeader& header) {
    header = DialogTemplateHeader{};
    if (resource == nullptr) return false;
    const auto* p = static_cast<const std::uint8_t*>(resource);
    // A classic template starts with its style, so these four bytes tell the two layouts apart.
    if (size >= 4 && read_u16(p) == 1 && read_u16(p + 2) == 0xFFFF) {
        // dlgVer, signature, helpID, exStyle, style, cDlgItems, x, y, cx, cy
        if (size < 26) return false;
        header.extended = true;
        header.ex_style = read_u32(p + 8);
        header.style = read_u32(p + 12);
        header.item_count = read_u16(p + 16);
        header.x = read_i16(p + 18);
        header.y = read_i16(p + 20);
        header.cx = read_i16(p + 22);
        header.cy = read_i16(p + 24);
        return true;
    }
    // style, dwExtendedStyle, cdit, x, y, cx, cy
    if (size < 18) return false;
    header.style = read_u32(p);
    header.ex_style = read_u32(p + 4);
    header.item_count = read_u16(p + 8);
    header.x = read_i16(p + 10);
    header.y = read_i16(p + 12);
    header.cx = read_i16(p + 14);
    header.cy = read_i16(p + 16);
    return true;
}

bool framework_centres_dialog(const DialogTemplateHeader& header) {
    return header.x == 0 && header.y == 0 && (header.style & (kDsAbsAlign | kDsCenter | kDsCenterMouse)) == 0;
}

// With an area of 1080 starting at 0, a window of 480 starts at 300; one of 1200 would start at
// -60 and gets 0.
int centred_origin(int area_start, int area_extent, int window_extent) {
    const long long origin =
        static_cast<long long>(area_start) + (static_cast<long long>(area_extent) - window_extent) / 2;
    return origin < area_start ? area_start : static_cast<int>(origin);
}

}  // namespace kestrum::fw
