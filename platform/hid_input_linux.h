// Linux: input reports from every module input collection, the counterpart of the
// raw-input registration on Windows.
//
// The reader opens each present hidraw node of a module (vendor 0x10F7, a module's product
// ID) that has a top-level collection of usage page 0xFF02, usage 0x80, and hands its
// descriptor to a reading thread of its own (ReportPoller): one thread waits on every node
// at once, reads each ready node empty, stamps each report with the time it was read and
// queues it, so a report waits for nobody and none is lost while the consumer is busy.
//
// A module plugged in later is heard too: an inotify watch on /dev tells when a hidraw node
// appears or its access changes, and only then is the node list read again (hidapi), on the
// consumer's side (in read()), never on the reading thread. A node the list shows but that
// could not be opened is tried again every `retry_interval` without reading the list. A node
// whose read fails (unplugged) is dropped and picked up again when it is back. Both are told
// as events, so a user sees why reports stopped and when they can come again; for a module,
// also as changes that name it by product ID and path.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hid_linux.h"
#include "report_poller_linux.h"

namespace kestrum {

class HidInputLinux {
public:
    using Clock = std::chrono::steady_clock;

    // A module's node that went away, or one that appeared after the first scan.
    struct Change {
        bool present = false;
        std::uint16_t product_id = 0;
        std::string path;  // as the back end presents it: "/dev/hidraw3#vid_10f7&pid_0261&mi_00"
        std::string serial;  // the unit's serial string as enumerated (UTF-8; may be empty)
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

    // An input report, report ID first, when the reading thread read it, and the serial
    // string of the unit whose node it came from (as enumerated; may be empty).
    struct Report {
        std::vector<std::uint8_t> bytes;
        Clock::time_point arrived;
        std::string serial;
    };

    struct Settings {
        std::chrono::milliseconds retry_interval{1000};  // a refused node tried again
        std::chrono::milliseconds settle{50};            // after the watch told of a node, before the list is read
        std::size_t queue_limit = 65536;                 // reports read and not taken yet
        std::string watch_directory = "/dev";
    };

    HidInputLinux() : HidInputLinux(Settings{}) {}
    explicit HidInputLinux(Settings settings);
    HidInputLinux(const HidInputLinux&) = delete;
    HidInputLinux& operator=(const HidInputLinux&) = delete;

    // Reads the node list and opens every present input node that is not open yet. false:
    // enumeration failed, or the reading thread has nothing to wait with (last_error()).
    bool rescan();

    // Waits up to `timeout` for one input report; true with the report, report ID first.
    // Returns false early when a module's node went away or appeared (take_changes()), or
    // on interrupt(). The reading thread's rounds run on the caller's thread while it waits
    // (report_poller_linux.h).
    bool read(std::vector<std::uint8_t>* report, std::chrono::milliseconds timeout);
    // The same for every report waiting, oldest first, up to the next change: true with at
    // least one appended to *reports.
    bool read_batch(std::vector<Report>* reports, std::chrono::milliseconds timeout);

    // Ends the read() or read_batch() that waits, or the next one, soon (any thread).
    void interrupt() { poller_->interrupt(); }

    // The changes since the last call, oldest first (modules of vendor 0x10F7 only).
    std::vector<Change> take_changes();

    std::size_t open_nodes() const { return devices_.size(); }
    // Nodes that the latest rescan (or retry) could not open.
    const std::vector<Refusal>& refusals() const { return refusals_; }
    const std::string& last_error() const { return last_error_; }
    // The events since the last call, in the order they happened.
    std::vector<Event> take_events();
    // Reports the reading thread dropped because its queue was full, since the start.
    std::uint64_t dropped() const { return poller_->dropped(); }
    // Why new nodes are looked for every `retry_interval` instead of being watched for;
    // empty while the watch works.
    const std::string& watch_error() const { return poller_->watch_error(); }

private:
    struct Device {
        std::string node;
        int source;
        HidEnumRecord record;  // vendor and product as enumerated
    };
    bool open(const HidEnumRecord& record);
    void retry_refused();
    void lost(const ReportPoller::Entry& entry);
    // Takes what the reading thread has, and does what is due, until a report or a change
    // is waiting or `deadline` passes. true: the front of pending_ is a report.
    bool wait(Clock::time_point deadline);

    Settings settings_;
    std::unique_ptr<ReportPoller> poller_;
    std::vector<Device> devices_;
    std::vector<Refusal> refusals_;
    std::vector<HidEnumRecord> refused_;  // the records of refusals_, in the same order
    std::vector<Event> events_;
    std::vector<Change> changes_;
    std::deque<ReportPoller::Entry> pending_;  // taken from the reading thread, not handed out
    ReportPoller::Taken taken_;
    std::optional<Clock::time_point> rescan_at_;  // the watch told of a node
    std::optional<Clock::time_point> retry_at_;   // refusals are tried again
    bool scanned_ = false;                        // the first scan opens what is there without an event
    std::string last_error_;
    int next_source_ = 0;
};

}  // namespace kestrum
