// Reading the two resources a dialog is built from: the dialog template's header (where
// the dialog wants to stand) and the dialog-init list (the initial contents of list and
// combo boxes). Portable: nothing here touches a window, so every build tests it.
//
// Both readers take the resource's bytes and their exact size and never read past that
// size, whatever the bytes say.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrum::fw {

// Dialog-init list: entries of a 16-bit control ID, a 16-bit message code, a 32-bit data
// length and that many bytes of data; a 16-bit control ID of 0 ends the list. Numbers are
// little-endian.
inline constexpr std::uint16_t kDialogInitListBoxAdd = 0x0401;   // becomes LB_ADDSTRING
inline constexpr std::uint16_t kDialogInitComboBoxAdd = 0x0403;  // becomes CB_ADDSTRING
inline constexpr std::uint32_t kLbAddString = 0x0180;
inline constexpr std::uint32_t kCbAddString = 0x0143;
inline constexpr std::size_t kDialogInitEntryHeader = 8;  // ID, code, length

struct DialogInitEntry {
    std::uint16_t control_id = 0;
    std::uint16_t code = 0;     // as stored in the resource
    std::uint32_t message = 0;  // the window message it becomes; 0: not applied
    const std::uint8_t* data = nullptr;
    std::uint32_t length = 0;  // bytes at data, all inside the resource
};

// The window message a stored code becomes: the two add-string codes, nothing else.
std::uint32_t dialog_init_message(std::uint16_t code);

// Reads the whole list into `entries` (cleared first). The list ends at a zero control ID
// or exactly at the end of the resource. Returns false, with `entries` empty, when the
// resource is malformed: an entry's header or data runs past the end, or a stray byte is
// left where a control ID should start. A null resource reads as an empty list.
bool parse_dialog_init(const void* resource, std::size_t size, std::vector<DialogInitEntry>& entries);

// The text an add-string entry carries: its bytes up to the first zero byte, never more
// than `length` bytes (an entry need not end in a zero byte).
std::size_t dialog_init_text_length(const DialogInitEntry& entry);

// Dialog template header, either the classic layout or the extended one (version 1,
// signature 0xFFFF).
struct DialogTemplateHeader {
    bool extended = false;
    std::uint32_t style = 0;
    std::uint32_t ex_style = 0;
    std::uint16_t item_count = 0;
    std::int16_t x = 0;
    std::int16_t y = 0;
    std::int16_t cx = 0;
    std::int16_t cy = 0;
};

inline constexpr std::uint32_t kDsAbsAlign = 0x0001;
inline constexpr std::uint32_t kDsCenter = 0x0800;
inline constexpr std::uint32_t kDsCenterMouse = 0x1000;

// False when the resource is too short for its header.
bool parse_dialog_template_header(const void* resource, std::size_t size, DialogTemplateHeader& header);

// A dialog placed at 0, 0 that asks for no placement of its own (none of DS_ABSALIGN,
// DS_CENTER, DS_CENTERMOUSE) is centred on the screen when it first shows.
bool framework_centres_dialog(const DialogTemplateHeader& header);

// Where a window of `window_extent` starts when centred in an area; a window larger than
// the area starts at the area's start, so its caption stays reachable.
int centred_origin(int area_start, int area_extent, int window_extent);

}  // namespace kestrum::fw
