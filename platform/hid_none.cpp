// Systems without a HID back end in this build: no interface is ever present.
#include "hid_platform.h"

namespace kestrum {
namespace {

// Stands in for a device back end by reporting an empty list and refusing every open and write.
// Opening the set still succeeds, so a walk ends normally with nothing visited instead of
// reporting the list as unavailable.
class NoHid final : public HidPlatform {
public:
    bool open_interface_set(HidInterfaceSet* set) override {
        *set = 0;
        return true;
    }
    bool enum_interface(HidInterfaceSet, std::uint32_t) override { return false; }
    bool detail_size(HidInterfaceSet, std::size_t*) override { return false; }
    bool read_detail(HidInterfaceSet, void*, std::size_t, const char**) override { return false; }
    void close_interface_set(HidInterfaceSet) override {}
    HidHandle open_device(const char*) override { return kInvalidHandle; }
    void close_device(HidHandle) override {}
    bool write_report(HidHandle, const std::uint8_t*, std::uint32_t) override { return false; }
    // Returns at once, without blocking the caller.
    void pause(std::uint32_t) override {}
    std::string last_error() const override { return "no HID back end in this build"; }
};

}  // namespace

HidPlatform& hid_platform_system() {
    // Built on the first call; every caller shares this one object.
    static NoHid platform;
    return platform;
}

}  // namespace kestrum
