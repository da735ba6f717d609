// Linux: input reports from the hidraw nodes of the modules' input collection, read by
// the same reader kestrumctl uses, on a thread of the library's own.
#include <atomic>
#include <thread>

#include "kestrum.h"
#include "platform/hid_input_linux.h"
#include "platform/hid_linux.h"
#include "system_input.h"

namespace kestrum::lib {
namespace {

// Owns the reader and the thread that polls it. The sink runs on that thread, so it must not
// destroy this object: the destructor would then try to join its own thread.
class LinuxInput final : public SystemInput {
public:
    LinuxInput(std::unique_ptr<HidInputLinux> reader, ReportSink sink)
        : reader_(std::move(reader)), sink_(std::move(sink)), thread_([this] { run(); }) {}
    ~LinuxInput() override {
        // The flag must be set before the join, as run() ends only when it sees it. The join then
        // waits for the read in progress, asked to last 50 ms at most, and for a sink call under
        // way.
        stop_ = true;
        thread_.join();
    }

private:
    void run() {
        std::vector<std::uint8_t> bytes;
        while (!stop_) {
            // A read that yields no report comes back here so that stop_ is checked again.
            if (!reader_->read(&bytes, std::chrono::milliseconds(50))) continue;
            usb_in_report report{};
            usb_in_decode_report(bytes.data(), bytes.size(), &report);
            sink_(report);
        }
    }

    std::unique_ptr<HidInputLinux> reader_;
    ReportSink sink_;
    std::atomic<bool> stop_{false};
    // Declared last because members are initialised in this order: run() starts at once and uses
    // the reader, the sink and the flag.
    std::thread thread_;
};

}  // namespace

const char* system_permission_hint() {
    return "To give your user access to the modules' hidraw nodes, install the udev rule "
           "contrib/60-kestrum.rules:\n"
           "  sudo install -m 644 contrib/60-kestrum.rules /etc/udev/rules.d/\n"
           "  sudo udevadm control --reload-rules && sudo udevadm trigger\n"
           "then unplug the module and plug it in again.";
}

bool system_open_denied() { return hid_linux_last_open_failure() == HidOpenFailure::PermissionDenied; }

std::unique_ptr<SystemInput> start_system_input(ReportSink sink, std::string* error, int* code) {
    auto reader = std::make_unique<HidInputLinux>();
    if (!reader->rescan()) {
        *error = "cannot list the hidraw nodes: " + reader->last_error();
        *code = KESTRUM_ERROR_SYSTEM;
        return nullptr;
    }
    // Modules present and none of them readable: say so now, not by silence later.
    if (reader->open_nodes() == 0 && !reader->refusals().empty()) {
        // Only the first refusal is reported. With no open node and no refusal either, the start
        // goes on, so an absent module is not an error.
        const HidInputLinux::Refusal& refusal = reader->refusals().front();
        *error = "cannot read input reports: " + refusal.reason;
        *code = KESTRUM_ERROR_SYSTEM;
        if (refusal.permission) {
            *error += std::string("\n") + system_permission_hint();
            *code = KESTRUM_ERROR_PERMISSION;
        }
        return nullptr;
    }
    return std::make_unique<LinuxInput>(std::move(reader), std::move(sink));
}

}  // namespace kestrum::lib
