// Linux: reading the module input collections: identity through hidapi, the reports on a
// reading thread of their own.
#include "hid_input_linux.h"

#include <algorithm>

#include "protocol/identity.h"
#include "protocol/report.h"

namespace kestrum {

namespace {
constexpr const char* kNodePrefix = "hidraw";
}  // namespace

HidInputLinux::HidInputLinux(Settings settings) : settings_(std::move(settings)) {
    ReportPoller::Settings poller;
    poller.frame = kInputReportLength - 1;  // hidraw leaves out the report ID the module does not use
    poller.queue_limit = settings_.queue_limit;
    poller.watch_directory = settings_.watch_directory;
    poller.watch_prefix = kNodePrefix;
    // The watch is set before the first scan, so no node falls between the two.
    poller_ = std::make_unique<ReportPoller>(poller);
}

bool HidInputLinux::open(const HidEnumRecord& record) {
    const std::string& node = record.node;
    HidOpenFailure failure = HidOpenFailure::None;
    std::string error;
    const HidIdentity expected{record.vendor_id, record.product_id};
    const int fd = hid_linux_open_reader(node, &failure, &error, &expected);
    if (fd < 0) {
        refusals_.push_back({node, error, failure == HidOpenFailure::PermissionDenied});
        refused_.push_back(record);
        last_error_ = error;
        return false;
    }
    const int source = next_source_++;
    poller_->add(fd, source);
    devices_.push_back({node, source, record});
    if (scanned_) {
        events_.push_back({Event::Opened, node, hid_linux_identity_text(expected)});
        changes_.push_back({true, record.product_id, hid_linux_interface_path(record), record.serial});
    }
    return true;
}

bool HidInputLinux::rescan() {
    rescan_at_.reset();
    if (!watch_error().empty()) rescan_at_ = Clock::now() + settings_.retry_interval;  // no watch: look again
    if (!poller_->error().empty()) {
        last_error_ = "cannot read input reports: " + poller_->error();
        return false;
    }
    std::vector<HidEnumRecord> records;
    if (!hid_linux_enumerate(&records, &last_error_)) return false;
    refusals_.clear();
    refused_.clear();
    for (const HidEnumRecord& record : hid_linux_input_nodes(records)) {
        const bool open_already =
            std::any_of(devices_.begin(), devices_.end(), [&](const Device& d) { return d.node == record.node; });
        if (!open_already) open(record);
    }
    scanned_ = true;
    retry_at_.reset();
    if (!refusals_.empty()) retry_at_ = Clock::now() + settings_.retry_interval;
    return true;
}

void HidInputLinux::retry_refused() {
    retry_at_.reset();
    std::vector<HidEnumRecord> records;
    records.swap(refused_);
    refusals_.clear();
    for (const HidEnumRecord& record : records) open(record);
    if (!refusals_.empty()) retry_at_ = Clock::now() + settings_.retry_interval;
}

std::vector<HidInputLinux::Event> HidInputLinux::take_events() {
    std::vector<Event> out;
    out.swap(events_);
    return out;
}

std::vector<HidInputLinux::Change> HidInputLinux::take_changes() {
    std::vector<Change> out;
    out.swap(changes_);
    return out;
}

void HidInputLinux::lost(const ReportPoller::Entry& entry) {
    const auto it =
        std::find_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.source == entry.source; });
    if (it == devices_.end()) return;
    const HidEnumRecord& record = it->record;
    last_error_ = "read from " + it->node + " failed; it is dropped until it is back";
    events_.push_back({Event::Lost, it->node, "read failed: " + entry.reason});
    if (record.vendor_id == kUsbIoVendorId) {
        changes_.push_back({false, record.product_id, hid_linux_interface_path(record), record.serial});
    }
    devices_.erase(it);  // the reading thread has closed its descriptor
}

bool HidInputLinux::wait(Clock::time_point deadline) {
    bool looked = false;
    for (;;) {
        while (!pending_.empty() && pending_.front().lost) {
            lost(pending_.front());
            pending_.pop_front();
        }
        if (!changes_.empty()) return false;
        if (!pending_.empty()) return true;
        const Clock::time_point now = Clock::now();
        if (rescan_at_ && now >= *rescan_at_) {
            rescan();
            continue;
        }
        if (retry_at_ && now >= *retry_at_) {
            retry_refused();
            continue;
        }
        if (now >= deadline) {
            // Once, however late: what the reading thread has by now (its rounds may be this
            // thread's, and nobody else's round may have read the nodes since).
            if (looked) return false;
            looked = true;
        }
        Clock::time_point until = deadline;
        if (rescan_at_) until = std::min(until, *rescan_at_);
        if (retry_at_) until = std::min(until, *retry_at_);
        bool interrupted = false;
        if (!poller_->take(&taken_, until, &interrupted)) {
            if (interrupted) return false;
            continue;
        }
        // The list is read once the node has settled (its identity answers, udev has set its
        // access): `settle` after the first notice, however many follow.
        if (!taken_.names.empty() && !rescan_at_) rescan_at_ = Clock::now() + settings_.settle;
        for (ReportPoller::Entry& entry : taken_.entries) pending_.push_back(std::move(entry));
    }
}

bool HidInputLinux::read(std::vector<std::uint8_t>* report, std::chrono::milliseconds timeout) {
    if (!wait(Clock::now() + timeout)) return false;
    const ReportPoller::Entry& entry = pending_.front();
    *report = hid_linux_input_report(entry.bytes.data(), entry.length);
    pending_.pop_front();
    return true;
}

bool HidInputLinux::read_batch(std::vector<Report>* reports, std::chrono::milliseconds timeout) {
    if (!wait(Clock::now() + timeout)) return false;
    // The unit behind each source: mostly one run of reports from one node.
    const Device* from = nullptr;
    while (!pending_.empty() && !pending_.front().lost) {
        const ReportPoller::Entry& entry = pending_.front();
        if (from == nullptr || from->source != entry.source) {
            const auto it = std::find_if(devices_.begin(), devices_.end(),
                                         [&](const Device& d) { return d.source == entry.source; });
            from = it == devices_.end() ? nullptr : &*it;
        }
        reports->push_back({hid_linux_input_report(entry.bytes.data(), entry.length), entry.arrived,
                            from == nullptr ? std::string() : from->record.serial});
        pending_.pop_front();
    }
    return true;
}

}  // namespace kestrum
