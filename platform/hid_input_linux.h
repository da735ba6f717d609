// Linux: input reports from every module input collection, the counterpart of the
// raw-input registration on Windows.
//
// The reader opens each present hidraw node of a module (vendor 0x10F7, a module's product
// ID) that has a top-level collection of usage page 0xFF02, usage 0x80, reads input reports
// from all of them, and looks again for new nodes every so often, so that a module plugged
// in later is heard too. A node whose read fails (unplugged) is dropped and picked up again
// when it is back. Both are told as events, so a user sees why reports stopped and when
// they can come again; for a
// module, also as changes that name it by product ID and path.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hid_linux.h"

namespace kestrum {

class HidInputLinux {
public:
    // A module's node that went away, or one that appeared after the first scan.
    struct Change {
        bool present = false;
        std::uint16_t product_id = 0;
        std::string path;  // as the back end presents it: "/dev/hidraw3#vid_10f7&pid_0261&mi_00"
    };

    struct Refusal {
        std::string node;
        std::string reason;  // "cannot open /dev/hidraw3: Permission denied"
        bool permission = false;
    };

    // A node dropped because its read failed, or a node opened after the first scan.
    struct Event {
        enum Kind { Lost, Opened } kind;
        std::string node;
        std::string detail;  // Lost: why; Opened: "10F7:0261"
    };

    explicit HidInputLinux(std::chrono::milliseconds rescan_interval = std::chrono::milliseconds(1000));
    ~HidInputLinux();
    HidInputLinux(const HidInputLinux&) = delete;
    HidInputLinux& operator=(const HidInputLinux&) = delete;

    // Opens every present input node that is not open yet. false: enumeration failed.
    bool rescan();

    // Waits up to `timeout` for one input report; true with the report, report ID first.
    // Returns false early when a module's node went away or appeared (take_changes()).
    bool read(std::vector<std::uint8_t>* report, std::chrono::milliseconds timeout);

    // The changes since the last call, oldest first (modules of vendor 0x10F7 only).
    std::vector<Change> take_changes();

    std::size_t open_nodes() const { return devices_.size(); }
    // Nodes that the latest rescan could not open.
    const std::vector<Refusal>& refusals() const { return refusals_; }
    const std::string& last_error() const { return last_error_; }
    // The events since the last call, in the order they happened.
    std::vector<Event> take_events();

private:
    struct Device {
        std::string node;
        void* handle;
        HidEnumRecord record;  // vendor and product as enumerated
    };
    void drop(std::size_t index);

    std::chrono::milliseconds rescan_interval_;
    std::chrono::steady_clock::time_point next_rescan_;
    std::vector<Device> devices_;
    std::vector<Refusal> refusals_;
    std::vector<Event> events_;
    std::vector<Change> changes_;
    bool scanned_ = false;  // the first scan opens what is there without an event
    std::string last_error_;
    std::size_t next_ = 0;  // where the next read round starts, so no node starves the others
};

}  // namespace kestrum
