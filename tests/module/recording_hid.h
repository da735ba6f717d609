// A scripted HID seam for the module layer's tests.
//
// It lists a fixed set of interfaces, records every call in order as one line of text
// ("enum 0", "open mouse", "close m261", "write m261 00 55 AA ...", "pause 20") and can
// fail any step. Interfaces and handles are named by a short label, so an expected call
// list reads like the search's own story.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "platform/hid_platform.h"

namespace kestrum::test {

struct ScriptedInterface {
    std::string label;          // the name the call log uses
    std::string path;           // the device path the detail read returns
    bool fail_size = false;     // the size query fails
    std::size_t size = 0;       // nonzero: the size query reports this instead
    bool fail_detail = false;   // the detail read fails
    bool unterminated = false;  // the detail read leaves the path without its terminator
    bool refuse_open = false;   // opening the path fails
};

// Wine's own mouse and keyboard, as its SetupAPI lists them.
ScriptedInterface mouse_interface();
ScriptedInterface keyboard_interface();
// A module's interface; `serial` tells two modules with the same product ID apart.
ScriptedInterface module_interface(const std::string& label, std::uint16_t product_id, std::size_t serial = 0);

class RecordingHid final : public HidPlatform {
public:
    std::vector<ScriptedInterface> interfaces;
    bool list_unavailable = false;
    int failing_writes = 0;  // this many of the next writes fail
    std::vector<std::string> calls;

    // A handle that is open already, as an earlier search would have left it.
    HidHandle adopt(const std::string& label);
    // The label of the interface a handle was opened on; "" for no handle, "?" for a
    // value this fake never handed out.
    std::string label_of(HidHandle handle) const;
    bool is_open(HidHandle handle) const;
    // Labels of the handles open now, in the order they were opened.
    std::vector<std::string> open_labels() const;

    bool open_interface_set(HidInterfaceSet* set) override;
    bool enum_interface(HidInterfaceSet set, std::uint32_t index) override;
    bool detail_size(HidInterfaceSet set, std::size_t* size) override;
    bool read_detail(HidInterfaceSet set, void* record, std::size_t size, const char** path) override;
    void close_interface_set(HidInterfaceSet set) override;
    HidHandle open_device(const char* path) override;
    void close_device(HidHandle handle) override;
    bool write_report(HidHandle handle, const std::uint8_t* data, std::uint32_t length) override;
    void pause(std::uint32_t milliseconds) override;

    static constexpr std::size_t kDetailHeader = 4;

private:
    struct Handle {
        std::string label;
        bool open;
    };
    static constexpr HidInterfaceSet kSet = 0x5E7;
    std::map<HidHandle, Handle> handles_;
    HidHandle next_handle_ = 0x100;
    bool set_open_ = false;
    std::size_t current_ = 0;
    std::size_t reported_size_ = 0;
};

// The state of one slot of the module's tables.
enum class SlotState { Closed, Open, Stale, Inconsistent };
std::ostream& operator<<(std::ostream& out, SlotState state);
// Open: status 1 and the handle still open in `hid`.
SlotState slot_state(const RecordingHid& hid, unsigned slot);

// "00 55 AA 45 00 01 00 00 00"
std::string hex_bytes(const std::uint8_t* data, std::size_t length);

}  // namespace kestrum::test
