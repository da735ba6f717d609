// Fuzz target: the bytes of a dialog's resources, through the dialog-init reader (the
// list and combo box contents) and the dialog template's header reader.
//
// Input: the resource's bytes, read as both resources (an exact-size copy, so that any
// read past them is caught).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "framework/dialog_resources.h"

using namespace kestrum::fw;

namespace {

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(le16(p)) | static_cast<std::uint32_t>(le16(p + 2)) << 16;
}
std::int16_t sle16(const std::uint8_t* p) {
    const std::uint16_t u = le16(p);
    std::int16_t s;
    std::memcpy(&s, &u, sizeof s);
    return s;
}

// A read list: the entries lie back to back from the start, each one's header and data
// inside the resource, and what follows the last is the end or a zero control ID.
void check_entries(const std::uint8_t* bytes, std::size_t size, const std::vector<DialogInitEntry>& entries) {
    std::size_t at = 0;
    for (const DialogInitEntry& e : entries) {
        CHECK(at + kDialogInitEntryHeader <= size);
        CHECK(e.control_id != 0 && e.control_id == le16(bytes + at));
        CHECK(e.code == le16(bytes + at + 2));
        CHECK(e.length == le32(bytes + at + 4));
        CHECK(e.data == bytes + at + kDialogInitEntryHeader);
        CHECK(e.length <= size - at - kDialogInitEntryHeader);
        const std::uint32_t message = e.code == kDialogInitListBoxAdd    ? kLbAddString
                                      : e.code == kDialogInitComboBoxAdd ? kCbAddString
                                                                         : 0;
        CHECK(e.message == message);
        const std::size_t text = dialog_init_text_length(e);
        CHECK(text <= e.length);
        CHECK(std::memchr(e.data, 0, text) == nullptr);
        CHECK(text == e.length || e.data[text] == 0);
        at += kDialogInitEntryHeader + e.length;
    }
    CHECK(at == size || (size - at >= 2 && le16(bytes + at) == 0));
}

// A refused list really is malformed: walking it entry by entry runs into half a control
// ID, a cut header or data past the end before any zero control ID or the exact end.
void check_refused(const std::uint8_t* bytes, std::size_t size) {
    std::size_t at = 0;
    while (at < size) {
        const std::size_t left = size - at;
        if (left < 2) return;
        CHECK(le16(bytes + at) != 0);
        if (left < kDialogInitEntryHeader || le32(bytes + at + 4) > left - kDialogInitEntryHeader) return;
        at += kDialogInitEntryHeader + le32(bytes + at + 4);
    }
    CHECK(false);  // ended exactly with the resource: a good list
}

void check_header(const std::uint8_t* bytes, std::size_t size) {
    DialogTemplateHeader header;
    header.item_count = 77;
    const bool ok = parse_dialog_template_header(bytes, size, header);
    const bool extended = size >= 4 && le16(bytes) == 1 && le16(bytes + 2) == 0xFFFF;
    CHECK(ok == (size >= (extended ? 26u : 18u)));
    if (!ok) {
        CHECK(header.item_count == 0 && !header.extended);
        return;
    }
    CHECK(header.extended == extended);
    const std::uint8_t* p = bytes + (extended ? 8 : 0);
    CHECK(header.ex_style == le32(extended ? p : p + 4));
    CHECK(header.style == le32(extended ? p + 4 : p));
    CHECK(header.item_count == le16(p + 8));
    CHECK(header.x == sle16(p + 10) && header.y == sle16(p + 12));
    CHECK(header.cx == sle16(p + 14) && header.cy == sle16(p + 16));
    CHECK(framework_centres_dialog(header) ==
          (header.x == 0 && header.y == 0 && (header.style & (kDsAbsAlign | kDsCenter | kDsCenterMouse)) == 0));

    // Centring the template's extent in a work area of the template's own numbers: the
    // origin never lies before the area, and a window that fits lies inside it.
    const int area_start = header.x;
    const int area_extent = static_cast<std::uint16_t>(header.cy);
    const int window = static_cast<std::uint16_t>(header.cx);
    const long long origin = centred_origin(area_start, area_extent, window);
    CHECK(origin >= area_start);
    if (window <= area_extent) CHECK(origin + window <= static_cast<long long>(area_start) + area_extent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> copy(data, data + size);
    const std::uint8_t* bytes = copy.empty() ? nullptr : copy.data();

    std::vector<DialogInitEntry> entries(3);
    if (parse_dialog_init(bytes, size, entries)) {
        check_entries(bytes, size, entries);
    } else {
        CHECK(entries.empty());
        check_refused(bytes, size);
    }
    if (bytes != nullptr) check_header(bytes, size);
    return 0;
}
