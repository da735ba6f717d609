// Linux: reading the module input collections through hidapi.
#include "hid_input_linux.h"

#include <hidapi.h>

#include <algorithm>
#include <thread>

#include "protocol/identity.h"

namespace kestrum {

namespace {
constexpr std::size_t kReadBuffer = 64;            // longer than any report here
constexpr std::chrono::milliseconds kIdleStep(5);  // between polling rounds
}  // namespace

// The first rescan is due at once, so the first read() opens the nodes already present.
HidInputLinux::HidInputLinux(std::chrono::milliseconds rescan_interval)
    : rescan_interval_(rescan_interval), next_rescan_(std::chrono::steady_clock::now()) {}

HidInputLinux::~HidInputLinux() {
    for (const Device& d : devices_) hid_close(static_cast<hid_device*>(d.handle));
}

bool HidInputLinux::rescan() {
    // Set before the enumeration, so a failed one also waits a full interval instead of being
    // repeated in each polling round.
    next_rescan_ = std::chrono::steady_clock::now() + rescan_interval_;
    std::vector<HidEnumRecord> records;
    if (!hid_linux_enumerate(&records, &last_error_)) return false;
    refusals_.clear();
    for (const HidEnumRecord& record : hid_linux_input_nodes(records)) {
        const std::string& node = record.node;
        // Nodes are compared by name. One that is already open is left alone until a failed read
        // drops it.
        const bool open =
            std::any_of(devices_.begin(), devices_.end(), [&](const Device& d) { return d.node == node; });
        if (open) continue;
        HidOpenFailure failure = HidOpenFailure::None;
        std::string error;
        // The node number may have passed to another device since the listing; hid_linux_open
        // refuses the node if its identity differs from this one.
        const HidIdentity expected{record.vendor_id, record.product_id};
        void* handle = hid_linux_open(node, &failure, &error, &expected);
        if (handle == nullptr) {
            // One refused node does not stop the scan. It stays out of devices_, so the next
            // rescan tries it again.
            refusals_.push_back({node, error, failure == HidOpenFailure::PermissionDenied});
            last_error_ = error;
            continue;
        }
        devices_.push_back({node, handle, record});
        if (scanned_) {
            events_.push_back({Event::Opened, node, hid_linux_identity_text(expected)});
            changes_.push_back({true, record.product_id, hid_linux_interface_path(record)});
        }
    }
    // Reached only after a successful enumeration, so a failed first scan does not make the nodes
    // of the next one count as new.
    scanned_ = true;
    return true;
}

std::vector<HidInputLinux::Event> HidInputLinux::take_events() {
    std::vector<Event> out;
    out.swap(events_);
    return out;
}

// Moving out leaves the member empty. That matters because read() delivers no reports while
// changes are waiting.
std::vector<HidInputLinux::Change> HidInputLinux::take_changes() { return std::move(changes_); }

// The record is a reference into devices_, so the change is copied from it before the erase. Later
// entries move down by one, and indices held by the caller no longer fit.
void HidInputLinux::drop(std::size_t index) {
    const HidEnumRecord& record = devices_[index].record;
    if (record.vendor_id == kUsbIoVendorId) {
        changes_.push_back({false, record.product_id, hid_linux_interface_path(record)});
    }
    hid_close(static_cast<hid_device*>(devices_[index].handle));
    devices_.erase(devices_.begin() + static_cast<std::ptrdiff_t>(index));
}

// Polls each open node without blocking, then sleeps briefly, until a report, a change or the
// deadline ends the wait. The deadline is tested after a round, so a zero timeout still polls once
// if no change is waiting.
bool HidInputLinux::read(std::vector<std::uint8_t>* report, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        if (Clock::now() >= next_rescan_) rescan();
        if (!changes_.empty()) return false;
        const std::size_t count = devices_.size();
        for (std::size_t k = 0; k < count && !devices_.empty(); ++k) {
            // The modulo also brings next_ back into range after a drop. With three nodes and
            // next_ at 2, the order is 2, 0, 1.
            const std::size_t i = (next_ + k) % devices_.size();
            std::uint8_t buffer[kReadBuffer];
            const int n = hid_read_timeout(static_cast<hid_device*>(devices_[i].handle), buffer, sizeof buffer, 0);
            if (n > 0) {
                next_ = i + 1;
                *report = hid_linux_input_report(buffer, static_cast<std::size_t>(n));
                return true;
            }
            if (n < 0) {
                // The text has to be fetched before drop() closes the handle it is asked from.
                const std::string why = hid_linux_error_text(devices_[i].handle);
                const std::string reason = "read failed" + (why.empty() ? std::string() : ": " + why);
                last_error_ = "read from " + devices_[i].node + " failed; it is dropped until it is back";
                events_.push_back({Event::Lost, devices_[i].node, reason});
                drop(i);
                break;  // indices moved: start a new round
            }
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        // Never asks for more than the time left: with 3 ms to go it sleeps 3 ms, not 5.
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(kIdleStep)));
    }
}

}  // namespace kestrum
