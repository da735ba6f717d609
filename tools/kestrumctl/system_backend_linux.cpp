// kestrumctl on Linux: hidraw through hidapi.
#include <set>

#include "kestrumctl.h"
#include "platform/hid_input_linux.h"
#include "platform/hid_linux.h"

namespace kestrum::ctl {
namespace {

// Shown in two places: permission_hint() returns it, and warnings() appends it after a line break
// when a node was refused for lack of permission.
const char* const kUdevHint =
    "To give the logged-in user access to the modules' hidraw nodes, install the udev rule:\n"
    "  sudo install -m 644 contrib/60-kestrum.rules /etc/udev/rules.d/\n"
    "  sudo udevadm control --reload-rules && sudo udevadm trigger\n"
    "then unplug the module and plug it in again.";

// Adapts HidInputLinux to InputSource. start() makes the first scan and next() decodes one raw
// report per call, while changes(), warnings() and events() hand over what the reader has noted in
// the meantime.
class LinuxInput final : public InputSource {
public:
    bool start(std::string* error, bool* permission) override {
        if (!reader_.rescan()) {
            *error = reader_.last_error();
            return false;
        }
        // Nothing present is no failure: monitor waits for modules to appear. Modules
        // present and none of them readable is.
        if (reader_.open_nodes() == 0 && !reader_.refusals().empty()) {
            *error = reader_.refusals().front().reason;
            *permission = false;
            // Nodes named in this failure go into warned_, so warnings() does not repeat them. One
            // refusal for lack of permission is enough to set the flag, even if the first refusal,
            // whose reason becomes the error text, had another cause.
            for (const auto& r : reader_.refusals()) {
                warned_.insert(r.node);
                *permission = *permission || r.permission;
            }
            return false;
        }
        // If some nodes opened and others were refused, start() succeeds without touching warned_,
        // so the refused ones are still reported by warnings().
        return true;
    }

    bool next(usb_in_report* report, std::chrono::milliseconds timeout) override {
        std::vector<std::uint8_t> bytes;
        // When the reader delivers nothing, the caller's report is left untouched.
        if (!reader_.read(&bytes, timeout)) return false;
        usb_in_decode_report(bytes.data(), bytes.size(), report);
        return true;
    }

    std::vector<ModuleChange> changes() override {
        std::vector<ModuleChange> out;
        for (const auto& c : reader_.take_changes()) out.push_back({c.present, c.product_id, c.path});
        return out;
    }

    std::vector<std::string> warnings() override {
        std::vector<std::string> out;
        for (const auto& r : reader_.refusals()) {
            // insert() yields false in second for a node already in the set, so a node is reported
            // once in the lifetime of this source, even if it is refused again later.
            if (!warned_.insert(r.node).second) continue;
            out.push_back("cannot read input reports: " + r.reason +
                          (r.permission ? std::string("\n") + kUdevHint : ""));
        }
        return out;
    }

    std::vector<InputEvent> events() override {
        std::vector<InputEvent> out;
        for (const HidInputLinux::Event& e : reader_.take_events()) {
            // Any kind other than Lost is presented as an opened node, so a new kind in
            // HidInputLinux::Event needs its own branch here.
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
    std::set<std::string> warned_;  // nodes already reported
};

class LinuxBackend final : public Backend {
public:
    HidPlatform& hid() override { return hid_platform_system(); }
    std::unique_ptr<InputSource> input() override { return std::make_unique<LinuxInput>(); }
    bool last_open_denied() const override { return hid_linux_last_open_failure() == HidOpenFailure::PermissionDenied; }
    std::string permission_hint() const override { return kUdevHint; }
};

}  // namespace

std::unique_ptr<Backend> system_backend() { return std::make_unique<LinuxBackend>(); }

}  // namespace kestrum::ctl
