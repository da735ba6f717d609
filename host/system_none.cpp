// Builds without a HID back end: no device is ever present.
#include "backend.h"

namespace kestrum::host {
namespace {

// Supplies a backend whose input source refuses to start: start() puts the reason in *error, which
// must not be null, and next() returns false at once instead of waiting out its timeout, while HID
// calls still go to hid_platform_system().
class NoInput final : public InputSource {
public:
    bool start(std::string* error, bool*) override {
        *error = "this build has no HID back end (Linux: install libhidapi-dev and rebuild); virtual modules work";
        return false;
    }
    bool next(usb_in_report*, std::chrono::milliseconds) override { return false; }
};

class NoBackend final : public Backend {
public:
    HidPlatform& hid() override { return hid_platform_system(); }
    std::unique_ptr<InputSource> input() override { return std::make_unique<NoInput>(); }
    bool available() const override { return false; }
};

}  // namespace

std::unique_ptr<Backend> system_backend() { return std::make_unique<NoBackend>(); }

std::string system_help_note() { return {}; }

}  // namespace kestrum::host
