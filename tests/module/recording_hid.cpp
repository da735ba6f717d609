/*
 * Plays a scripted list of HID interfaces to the code under test and logs each platform call as a
 * line of text, so that tests can compare exact sequences. A search opens the list, selects an
 * interface by index, asks for its detail size, reads the detail with that same size and opens the
 * path it got. The selected index and the reported size carry over between these calls, so their
 * order matters. Handles stay on record after closing, which lets later misuse show in the log and
 * lets slot_state check the slot tables against them.
 */
#include "recording_hid.h"

#include <cstdio>
#include <cstring>

#include "module/usb_io_internal.h"
#include "protocol/report.h"
#include "sim/virtual_module.h"

namespace kestrum::test {

ScriptedInterface mouse_interface() {
    return {"mouse", "\\\\?\\hid#vid_845e&pid_0001#1&2d595ca7&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}"};
}

ScriptedInterface keyboard_interface() {
    return {"keyboard", "\\\\?\\hid#vid_845e&pid_0002#1&2d595ca7&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}"};
}

ScriptedInterface module_interface(const std::string& label, std::uint16_t product_id, std::size_t serial) {
    return {label, sim::module_path(product_id, serial)};
}

// Values grow by 4 and are not reused, so a stale handle stays distinct from a newer one with the
// same label.
HidHandle RecordingHid::adopt(const std::string& label) {
    const HidHandle handle = next_handle_;
    next_handle_ += 4;
    handles_[handle] = {label, true};
    return handle;
}

// kNoHandle gives an empty label and an unknown value gives "?", so the log tells a write without
// a handle from one with a wrong handle.
std::string RecordingHid::label_of(HidHandle handle) const {
    if (handle == kNoHandle) return "";
    const auto it = handles_.find(handle);
    return it == handles_.end() ? "?" : it->second.label;
}

bool RecordingHid::is_open(HidHandle handle) const {
    const auto it = handles_.find(handle);
    return it != handles_.end() && it->second.open;
}

std::vector<std::string> RecordingHid::open_labels() const {
    std::vector<std::string> labels;
    for (const auto& [handle, h] : handles_) {
        if (h.open) labels.push_back(h.label);
    }
    return labels;
}

bool RecordingHid::open_interface_set(HidInterfaceSet* set) {
    if (list_unavailable) {
        calls.push_back("list unavailable");
        return false;
    }
    // A second list still opens, but under a different text, so a list that was not released shows
    // up when logs are compared.
    calls.push_back(set_open_ ? "list (while one is open)" : "list");
    set_open_ = true;
    *set = kSet;
    return true;
}

bool RecordingHid::enum_interface(HidInterfaceSet set, std::uint32_t index) {
    const bool ok = set == kSet && set_open_ && index < interfaces.size();
    calls.push_back("enum " + std::to_string(index) + (ok ? "" : " end"));
    if (ok) current_ = index;
    // Forgets the size of the previous interface; read_detail refuses 0, so detail_size has to be
    // called again after each step.
    reported_size_ = 0;
    return ok;
}

bool RecordingHid::detail_size(HidInterfaceSet set, std::size_t* size) {
    const ScriptedInterface& i = interfaces.at(current_);
    if (set != kSet || i.fail_size) {
        calls.push_back("size " + i.label + " failed");
        return false;
    }
    calls.push_back("size " + i.label);
    // A scripted size replaces the true one. Otherwise a path of 70 characters gives kDetailHeader
    // + 71, or + 70 when it is unterminated.
    reported_size_ = i.size != 0 ? i.size : kDetailHeader + i.path.size() + (i.unterminated ? 0 : 1);
    *size = reported_size_;
    return true;
}

bool RecordingHid::read_detail(HidInterfaceSet set, void* record, std::size_t size, const char** path) {
    const ScriptedInterface& i = interfaces.at(current_);
    if (set != kSet || record == nullptr || reported_size_ == 0 || size != reported_size_) {
        calls.push_back("detail " + i.label + " bad record");
        return false;
    }
    if (i.fail_detail) {
        calls.push_back("detail " + i.label + " failed");
        return false;
    }
    calls.push_back("detail " + i.label);
    char* bytes = static_cast<char*>(record);
    const std::uint32_t fixed = kDetailHeader;
    std::memcpy(bytes, &fixed, sizeof fixed);
    const std::size_t room = size - kDetailHeader;
    const std::size_t copied = room < i.path.size() ? room : i.path.size();
    // The filler goes in first so that space left after the path holds no stray zero that would
    // end an unterminated path. If the scripted size is short, the path is cut: with room for 10,
    // a terminated record keeps 9 characters and the zero.
    std::memset(bytes + kDetailHeader, 'x', room);
    std::memcpy(bytes + kDetailHeader, i.path.data(), copied);
    if (!i.unterminated) bytes[size - 1] = '\0';
    *path = bytes + kDetailHeader;
    return true;
}

void RecordingHid::close_interface_set(HidInterfaceSet set) {
    calls.push_back(set == kSet && set_open_ ? "release list" : "release ?");
    set_open_ = false;
}

HidHandle RecordingHid::open_device(const char* path) {
    for (const ScriptedInterface& i : interfaces) {
        if (i.path != path) continue;
        if (i.refuse_open) {
            calls.push_back("open " + i.label + " refused");
            return kInvalidHandle;
        }
        calls.push_back("open " + i.label);
        return adopt(i.label);
    }
    calls.push_back(std::string("open ? ") + path);
    return kInvalidHandle;
}

void RecordingHid::close_device(HidHandle handle) {
    const auto it = handles_.find(handle);
    if (it == handles_.end()) {
        calls.push_back("close ?");
        return;
    }
    calls.push_back("close " + it->second.label + (it->second.open ? "" : " again"));
    it->second.open = false;
}

bool RecordingHid::write_report(HidHandle handle, const std::uint8_t* data, std::uint32_t length) {
    std::string line = "write " + label_of(handle);
    if (!is_open(handle)) line += " (not open)";
    line += " " + hex_text(data, length);
    const bool ok = is_open(handle) && failing_writes == 0;
    // Counts down after ok is worked out, so a value of 1 fails this write and lets the next
    // succeed. Writes to a handle that is not open fail without using up the count.
    if (is_open(handle) && failing_writes > 0) --failing_writes;
    calls.push_back(ok ? line : line + " failed");
    return ok;
}

void RecordingHid::pause(std::uint32_t milliseconds) { calls.push_back("pause " + std::to_string(milliseconds)); }

std::ostream& operator<<(std::ostream& out, SlotState state) {
    switch (state) {
    case SlotState::Closed:
        return out << "Closed";
    case SlotState::Open:
        return out << "Open";
    case SlotState::Stale:
        return out << "Stale";
    case SlotState::Inconsistent:
        return out << "Inconsistent";
    }
    return out;
}

// Closed and Stale both have status 0 and differ in whether an open handle is left in the table.
// Status 1 with a closed handle, or status 0 with a closed one other than kNoHandle, is
// Inconsistent.
SlotState slot_state(const RecordingHid& hid, unsigned slot) {
    const std::uint32_t status = UsbIoStatusTable[slot];
    const HidHandle handle = UsbIoHandleTable[slot];
    if (status == 0 && handle == kNoHandle) return SlotState::Closed;
    if (status == 1 && hid.is_open(handle)) return SlotState::Open;
    if (status == 0 && hid.is_open(handle)) return SlotState::Stale;
    return SlotState::Inconsistent;
}

}  // namespace kestrum::test
