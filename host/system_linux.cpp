// The system's modules on Linux: hidraw through hidapi.
#include <set>
#include <string>
#include <unistd.h>

#include "backend.h"
#include "platform/hid_input_linux.h"
#include "platform/hid_linux.h"

namespace kestrum::host {
namespace {

constexpr const char* kPackagedRule = "/usr/lib/udev/rules.d/60-kestrum.rules";

// How to get access to the modules' hidraw nodes: the udev rule where the package
// installed it, else the one in contrib/; and the group for users without a local login.
std::string udev_hint() {
    std::string hint;
    // F_OK tests that the file exists, not that its rule has been applied, hence the reload and
    // trigger commands even when it is installed. Both branches end in a newline so that the
    // common text below starts on a line of its own.
    if (access(kPackagedRule, F_OK) == 0) {
        hint = std::string("The udev rule ") + kPackagedRule +
               " is installed: it gives the user logged in at the machine access. To apply\n"
               "it again to the modules plugged in (a rule edited in /etc/udev/rules.d):\n"
               "  sudo udevadm control --reload-rules\n"
               "  sudo udevadm trigger --subsystem-match=hidraw --action=change\n";
    } else {
        hint =
            "To give the user logged in at the machine access to the modules' hidraw nodes, install\n"
            "the udev rule (the Debian package installs it for you):\n"
            "  sudo install -m 644 contrib/60-kestrum.rules /etc/udev/rules.d/\n"
            "  sudo udevadm control --reload-rules\n"
            "  sudo udevadm trigger --subsystem-match=hidraw --action=change\n";
    }
    return hint +
           "Without a local login (ssh, CI): use the rule's GROUP=\"plugdev\" line instead and add the\n"
           "user to the group (sudo usermod -aG plugdev USER, then log in again).";
}

// Adapts HidInputLinux, which finds and reads the hidraw nodes, to the InputSource interface: raw
// bytes become decoded reports, and the reader's changes and events become the host's own types.
// The warning state kept here makes warnings() tell news, not repeat itself on each call.
class LinuxInput final : public InputSource {
public:
    bool start(std::string* error, bool* permission) override {
        // When the scan itself fails, *permission keeps the caller's value; it is written only
        // when nodes were refused.
        if (!reader_.rescan()) {
            *error = reader_.last_error();
            return false;
        }
        // Nothing present is no failure: monitor waits for modules to appear. Modules
        // present and none of them readable is.
        if (reader_.open_nodes() == 0 && !reader_.refusals().empty()) {
            *error = reader_.refusals().front().reason;
            *permission = false;
            for (const auto& r : reader_.refusals()) {
                // These nodes are told of through *error, so warnings() must not name them again.
                // When at least one node opens, start() succeeds and the refused ones are left for
                // warnings().
                warned_.insert(r.node);
                *permission = *permission || r.permission;
            }
            return false;
        }
        return true;
    }

    bool readable_anywhere() const override { return true; }
    void interrupt() override { reader_.interrupt(); }

    bool next(usb_in_report* report, std::chrono::milliseconds timeout) override {
        std::vector<std::uint8_t> bytes;
        // Without a report in time *report is left untouched.
        if (!reader_.read(&bytes, timeout)) return false;
        usb_in_decode_report(bytes.data(), bytes.size(), report);
        return true;
    }

    // Appends to *batch without clearing it, so reports the caller already holds there stay in
    // front. The arrival time is the reader's, not the time of decoding, so a batch taken late
    // keeps its reports' own times.
    bool next_batch(std::vector<ReceivedReport>* batch, std::chrono::milliseconds timeout) override {
        read_.clear();
        if (!reader_.read_batch(&read_, timeout)) return false;
        for (const HidInputLinux::Report& r : read_) {
            ReceivedReport received;
            usb_in_decode_report(r.bytes.data(), r.bytes.size(), &received.report);
            received.arrived = r.arrived;
            received.unit_known = true;
            received.serial = r.serial;
            batch->push_back(std::move(received));
        }
        return true;
    }

    std::uint64_t dropped() const override { return reader_.dropped(); }

    std::vector<ModuleChange> changes() override {
        std::vector<ModuleChange> out;
        // The braces fill ModuleChange by position, so this order must follow its declaration.
        for (const auto& c : reader_.take_changes()) out.push_back({c.present, c.product_id, c.path, true, c.serial});
        return out;
    }

    std::vector<std::string> warnings() override {
        std::vector<std::string> out;
        for (const auto& r : reader_.refusals()) {
            // insert() reports false in .second for a node already in the set, so a node is warned
            // of once in this object's life, even if it is refused again later.
            if (!warned_.insert(r.node).second) continue;
            out.push_back("cannot read input reports: " + r.reason +
                          (r.permission ? "\n" + udev_hint() : std::string()));
        }
        if (!reader_.watch_error().empty() && !told_watch_) {
            told_watch_ = true;
            out.push_back("input reports: cannot watch for modules plugged in (" + reader_.watch_error() +
                          "); looking for them every second instead");
        }
        const std::uint64_t dropped = reader_.dropped();
        // The reader's count is a running total, so the difference from the last one told is what
        // is new. With 5 told and 8 now, the warning says 3 dropped and 8 since the start; a call
        // with no further loss adds nothing.
        if (dropped > told_dropped_) {
            out.push_back("input reports: " + std::to_string(dropped - told_dropped_) +
                          " dropped, the queue of reports not taken yet was full (" + std::to_string(dropped) +
                          " since the start)");
            told_dropped_ = dropped;
        }
        return out;
    }

    std::vector<InputEvent> events() override {
        std::vector<InputEvent> out;
        for (const HidInputLinux::Event& e : reader_.take_events()) {
            // Any kind other than Lost is reported as a node opened, so a new kind in the reader
            // needs a branch of its own here.
            if (e.kind == HidInputLinux::Event::Lost) {
                out.push_back(
                    {"node_lost", e.node,
                     "input reports: " + e.node + " is lost (" + e.detail + "); it is read again when it is back"});
            } else {
                out.push_back({"node_opened", e.node, "input reports: reading " + e.node + " (" + e.detail + ")"});
            }
        }
        return out;
    }

private:
    HidInputLinux reader_;
    std::vector<HidInputLinux::Report> read_;  // next_batch()'s, kept for its capacity
    std::set<std::string> warned_;             // nodes already reported
    bool told_watch_ = false;
    std::uint64_t told_dropped_ = 0;
};

// Each input() call makes a new source with its own reader and its own memory of warnings given,
// while hid() hands out a reference to the platform object the backend does not own. The hint is
// built anew on each call, so it follows whether the packaged rule is installed at that moment.
class LinuxBackend final : public Backend {
public:
    HidPlatform& hid() override { return hid_platform_system(); }
    std::unique_ptr<InputSource> input() override { return std::make_unique<LinuxInput>(); }
    std::string permission_hint() const override { return udev_hint(); }
};

}  // namespace

std::unique_ptr<Backend> system_backend() { return std::make_unique<LinuxBackend>(); }

std::string system_help_note() {
    return "\n"
           "On Linux, modules are hidraw devices; contrib/60-kestrum.rules gives the logged-in\n"
           "user access to them (see the README).\n";
}

}  // namespace kestrum::host
