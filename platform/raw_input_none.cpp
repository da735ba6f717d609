// Systems without a raw-input service: registration fails and no input can be read.
#include "raw_input_platform.h"

namespace kestrum {
namespace {

class NoRawInput final : public RawInputPlatform {
public:
    RawInputLayout layout() const override { return sizeof(void*) == 8 ? kRawInputLayout64 : kRawInputLayout32; }
    int register_devices(std::uint16_t, std::uint16_t, std::uint32_t, WindowHandle) override { return 0; }
    std::uint32_t get_input_data(RawInputHandle, void*, std::uint32_t*, std::uint32_t) override { return 0xFFFFFFFFu; }
};

}  // namespace

RawInputPlatform& raw_input_platform_system() {
    static NoRawInput platform;
    return platform;
}

}  // namespace kestrum
