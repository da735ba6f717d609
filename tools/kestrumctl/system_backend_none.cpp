// kestrumctl where this build has no HID back end: no device is ever present.
#include "kestrumctl.h"

namespace kestrum::ctl {
namespace {

class NoInput final : public InputSource {
public:
    bool start(std::string* error, bool*) override {
        *error = "this build has no HID back end (Linux: install libhidapi-dev and rebuild); --simulate works";
        return false;
    }
    bool next(usb_in_report*, std::chrono::milliseconds) override { return false; }
};

class NoBackend final : public Backend {
public:
    HidPlatform& hid() override { return hid_platform_system(); }
    std::unique_ptr<InputSource> input() override { return std::make_unique<NoInput>(); }
};

}  // namespace

std::unique_ptr<Backend> system_backend() { return std::make_unique<NoBackend>(); }

}  // namespace kestrum::ctl
