// kestrumctl's hidden raw-input window on Windows: what its window procedure does with a
// message whose handling throws.
#include <gtest/gtest.h>

#include <windows.h>

#include <stdexcept>

#include "host/window_input.h"

namespace kestrum::test {
namespace {

// A raw-input service that remembers the registered window and fails every read by throwing.
class ThrowingRawInput final : public RawInputPlatform {
public:
    explicit ThrowingRawInput(HWND* target) : target_(target) {}
    RawInputLayout layout() const override { return kRawInputLayout64; }
    int register_devices(std::uint16_t, std::uint16_t, std::uint32_t, WindowHandle target) override {
        *target_ = reinterpret_cast<HWND>(target);
        return 1;
    }
    std::uint32_t get_input_data(RawInputHandle, void*, std::uint32_t*, std::uint32_t) override {
        throw std::runtime_error("the raw-input record cannot be read");
    }

private:
    HWND* target_;
};

TEST(KestrumctlWindowInput, an_exception_in_the_window_procedure_comes_back_from_next) {
    HWND window = nullptr;
    auto source = host::window_input(std::make_unique<ThrowingRawInput>(&window));
    std::string error;
    bool permission = false;
    ASSERT_TRUE(source->start(&error, &permission)) << error;
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(PostMessageW(window, WM_INPUT, RIM_INPUTSINK, 0x1234));

    usb_in_report report{};
    try {
        source->next(&report, std::chrono::milliseconds(2000));
        FAIL() << "the failure was swallowed";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("the raw-input record cannot be read"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace kestrum::test
