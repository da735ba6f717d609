// Fuzz target: the device search and the sender over any list of interface paths.
//
// Input: bytes 0..1 the product ID (little-endian); byte 2 the calls to make, two bits
// each (init, output 1 high, input request, reset), up to four calls; then the interfaces,
// separated by 0 bytes: each one's first byte is what fails on it (bit 0 the size query,
// bit 1 the detail read, bit 2 the open, bit 3 every write, bit 4 a size query one byte
// short, bit 5 a path left without its terminator; bits 6 and 7 mean nothing, so the
// byte need not be 0), the rest its device path.
//
// A fake seam hands the paths out as the system does and opens every one it is asked to;
// the search must open each readable interface in turn, keep the first that names the
// module (and close every other), and the sender must write its report to that one only.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "module/usb_io.h"
#include "module/usb_io_internal.h"

using namespace kestrum;

namespace {

enum Fault : std::uint8_t {
    kFailSize = 1,
    kFailDetail = 2,
    kRefuseOpen = 4,
    kFailWrites = 8,
    kShortSize = 16,
    kUnterminated = 32,
};

struct Interface {
    std::uint8_t faults = 0;
    std::string path;
};

constexpr HidInterfaceSet kSet = 0x5E7;
constexpr std::size_t kHeader = 4;

class FuzzHid final : public HidPlatform {
public:
    explicit FuzzHid(std::vector<Interface> interfaces) : interfaces_(std::move(interfaces)) {}

    bool open_interface_set(HidInterfaceSet* set) override {
        CHECK(!set_open_);
        set_open_ = true;
        *set = kSet;
        return true;
    }
    bool enum_interface(HidInterfaceSet set, std::uint32_t index) override {
        CHECK(set == kSet && set_open_);
        if (index >= interfaces_.size()) return false;
        current_ = index;
        return true;
    }
    bool detail_size(HidInterfaceSet set, std::size_t* size) override {
        CHECK(set == kSet && set_open_);
        const Interface& i = interfaces_[current_];
        if (i.faults & kFailSize) return false;
        *size = kHeader + i.path.size() + ((i.faults & kShortSize) ? 0 : 1);
        return true;
    }
    bool read_detail(HidInterfaceSet set, void* record, std::size_t size, const char** path) override {
        CHECK(set == kSet && set_open_);
        const Interface& i = interfaces_[current_];
        if (i.faults & kFailDetail) return false;
        auto* bytes = static_cast<char*>(record);
        // The record as the system fills it: no more than the caller's size.
        std::memset(bytes, 0x5A, size);
        const std::size_t room = size - kHeader;
        const std::size_t n = std::min(room, i.path.size() + 1);
        std::memcpy(bytes + kHeader, i.path.c_str(), n);
        if (i.faults & kUnterminated) bytes[size - 1] = 'x';
        *path = bytes + kHeader;
        return true;
    }
    void close_interface_set(HidInterfaceSet set) override {
        CHECK(set == kSet && set_open_);
        set_open_ = false;
    }

    HidHandle open_device(const char* path) override {
        // Only what the walk read may be opened: the selected interface's own path.
        const Interface& i = interfaces_[current_];
        CHECK(set_open_ && path == i.path);
        opened_.push_back(current_);
        if (i.faults & kRefuseOpen) return (opened_.size() & 1) ? kInvalidHandle : kNoHandle;
        const HidHandle handle = next_handle_;
        next_handle_ += 8;
        open_[handle] = current_;
        return handle;
    }
    void close_device(HidHandle handle) override {
        CHECK(open_.erase(handle) == 1);  // never a handle twice, never one not handed out
    }
    bool write_report(HidHandle handle, const std::uint8_t* data, std::uint32_t length) override {
        const auto it = open_.find(handle);
        CHECK(it != open_.end());
        CHECK(length == kUsbIoReportLength);
        writes_.push_back({it->second, std::vector<std::uint8_t>(data, data + length)});
        return !(interfaces_[it->second].faults & kFailWrites);
    }
    void pause(std::uint32_t milliseconds) override { CHECK(milliseconds == kUsbIoPauseMs); }

    struct Write {
        std::size_t interface;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<std::size_t> opened_;
    std::map<HidHandle, std::size_t> open_;
    std::vector<Write> writes_;

private:
    std::vector<Interface> interfaces_;
    bool set_open_ = false;
    std::size_t current_ = 0;
    HidHandle next_handle_ = 0x1000;
};

// The interface the search must keep: the first whose path reads back whole, opens and
// names the module; -1 for none.
long expected_match(const std::vector<Interface>& interfaces, std::uint32_t product_id) {
    const std::string pattern = usb_io_product_pattern(product_id).text;
    for (std::size_t at = 0; at < interfaces.size(); ++at) {
        const Interface& i = interfaces[at];
        if (i.faults & (kFailSize | kFailDetail | kRefuseOpen | kShortSize | kUnterminated)) continue;
        if (i.path.find(kUsbIoVendorPattern) != std::string::npos && i.path.find(pattern) != std::string::npos) {
            return static_cast<long>(at);
        }
    }
    return -1;
}

// Interfaces whose path the walk can read: the ones the search opens, in order.
std::vector<std::size_t> readable_until(const std::vector<Interface>& interfaces, long last) {
    std::vector<std::size_t> out;
    for (std::size_t at = 0; at < interfaces.size(); ++at) {
        if (last >= 0 && at > static_cast<std::size_t>(last)) break;
        if (interfaces[at].faults & (kFailSize | kFailDetail | kShortSize | kUnterminated)) continue;
        out.push_back(at);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::uint32_t product_id = data[0] | static_cast<std::uint32_t>(data[1]) << 8;
    const std::uint8_t calls = data[2];
    std::vector<Interface> interfaces;
    if (size > 3) {
        Interface current;
        bool have_faults = false;
        for (std::size_t at = 3; at <= size; ++at) {
            if (at == size || data[at] == 0) {
                interfaces.push_back(current);
                current = Interface{};
                have_faults = false;
            } else if (!have_faults) {
                current.faults = data[at];
                have_faults = true;
            } else {
                current.path.push_back(static_cast<char>(data[at]));
            }
        }
    }

    FuzzHid hid(interfaces);
    usb_io_clear_state();
    hid_platform_select(&hid);

    const bool valid = usb_io_valid_product(product_id);
    const long match = expected_match(interfaces, product_id);
    const std::uint32_t slot = usb_io_slot(product_id);
    const int call_count = 1 + (calls >> 6);
    for (int c = 0; c < call_count; ++c) {
        const int call = (calls >> (2 * c)) & 3;
        hid.opened_.clear();
        hid.writes_.clear();
        const bool had_module = UsbIoStatusTable[slot] == 1;
        int result = 0;
        switch (call) {
        case 0:
            result = usb_io_init(product_id);
            break;
        case 1:
            result = usb_io_output(product_id, 0, 1, 0, 0, 0);
            break;
        case 2:
            result = usb_in_request(product_id);
            break;
        default:
            result = usb_io_reset(product_id);
            break;
        }
        const bool searched = call == 0 || !had_module;

        if (searched) {
            // Every readable interface up to the match was opened, in order, and only those.
            CHECK(hid.opened_ == readable_until(interfaces, match));
        } else {
            CHECK(hid.opened_.empty());
        }
        // At most the kept module's handle stays open, in its slot.
        CHECK(hid.open_.size() <= 1);
        if (match >= 0 && (searched || had_module)) {
            CHECK(hid.open_.size() == 1);
            CHECK(hid.open_.begin()->second == static_cast<std::size_t>(match));
            CHECK(UsbIoHandleTable[slot] == hid.open_.begin()->first);
        } else {
            CHECK(hid.open_.empty());
            CHECK(UsbIoHandleTable[slot] == kNoHandle);
        }

        if (call == 0) {
            CHECK(result == (valid ? (match >= 0 ? static_cast<int>(product_id) : 0) : kUsbIoOutOfRange));
            CHECK(hid.writes_.empty());
            CHECK(UsbIoStatusTable[slot] == (match >= 0 ? 1u : 0u));
            continue;
        }
        // A command writes one report, to the kept module, when there is one and the ID
        // is valid; it returns whether the write went out.
        if (!valid || match < 0) {
            CHECK(hid.writes_.empty());
            CHECK(result == 0);
            continue;
        }
        CHECK(hid.writes_.size() == 1);
        CHECK(hid.writes_[0].interface == static_cast<std::size_t>(match));
        const std::vector<std::uint8_t>& w = hid.writes_[0].bytes;
        CHECK(w[0] == 0 && w[1] == kReportSync1 && w[2] == kReportSync2);
        const std::uint8_t expected_command = call == 1 ? kCommandOutput : kCommandInput;
        const std::uint8_t expected_argument = call == 3 ? 0 : 1;
        CHECK(w[3] == expected_command);
        CHECK(call == 1 ? (w[4] == 0 && w[5] == 1) : w[4] == expected_argument);
        const bool write_ok = !(interfaces[static_cast<std::size_t>(match)].faults & kFailWrites);
        CHECK(result == (write_ok ? 1 : 0));
        CHECK(UsbIoStatusTable[slot] == (write_ok ? 1u : 0u));
    }

    // Whatever stays open is the program's until it ends; close it so the next input starts
    // clean.
    for (const auto& [handle, index] : std::map<HidHandle, std::size_t>(hid.open_)) hid.close_device(handle);
    hid_platform_select(nullptr);
    usb_io_clear_state();
    return 0;
}
