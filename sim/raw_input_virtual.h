// The raw-input seam over the virtual module, for Windows builds.
//
// A window registered for the module's collection (usage page 0xFF02, usage 0x80)
// receives a WM_INPUT message for every input report a virtual module sends, and
// reading that input fills the system's own RAWINPUT layout (type HID, one report), so
// a WM_INPUT handler cannot tell it from the system's service.
//
// Every input report becomes one record kept under a fresh handle and posted to the
// registered window as WM_INPUT (wParam RIM_INPUTSINK, lParam the handle). A record is
// dropped once it has been read. At most `capacity` unread records are held (below the
// system's limit of posted messages per queue); while that many wait, new reports are
// refused and counted in dropped(), so a WM_INPUT never arrives without its record.
// Reports are received synchronously inside the bench's call that sends them, possibly
// on another thread; the posted message is what makes them reach the window's thread.
//
// Registered with RIDEV_DEVNOTIFY, the window also receives WM_INPUT_DEVICE_CHANGE: at once
// GIDC_ARRIVAL for every module attached (as the system announces the devices present), then
// GIDC_REMOVAL and GIDC_ARRIVAL whenever a module is unplugged and plugged in again, with
// the module's device handle (device_handle()) in lParam.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/raw_input_platform.h"
#include "sim/virtual_module.h"

namespace kestrum {

class VirtualRawInput final : public RawInputPlatform {
public:
    static constexpr std::size_t kDefaultCapacity = 8192;

    // Installs itself as the bench's input sink and plug sink.
    explicit VirtualRawInput(sim::VirtualBench& bench, std::size_t capacity = kDefaultCapacity);
    // Removes the sinks again. No other thread may be sending reports at that moment.
    ~VirtualRawInput() override;
    VirtualRawInput(const VirtualRawInput&) = delete;
    VirtualRawInput& operator=(const VirtualRawInput&) = delete;

    RawInputLayout layout() const override;

    // As RegisterRawInputDevices with one record. The module's collection records the
    // target window; any other collection is accepted and never delivers anything.
    // RIDEV_INPUTSINK needs a window; RIDEV_REMOVE (without a window) ends delivery.
    // Without RIDEV_INPUTSINK, input is delivered only while a window of this process is
    // in the foreground (to the foreground window when no target was given).
    int register_devices(std::uint16_t usage_page, std::uint16_t usage, std::uint32_t flags,
                         WindowHandle target) override;

    // As GetRawInputData with RID_INPUT: the header size must be the system's; a null
    // buffer asks for the record's size (result 0); a buffer smaller than the record
    // fails with 0xFFFFFFFF and stays untouched; otherwise the record is copied, dropped,
    // and its size returned. Unknown handles fail.
    std::uint32_t get_input_data(RawInputHandle input, void* buffer, std::uint32_t* size,
                                 std::uint32_t header_size) override;

    // A module's path, by its device handle (device_handle()), attached or not.
    bool device_name(RawInputHandle device, std::string* name) override;

    // The device handle of module `module` in WM_INPUT_DEVICE_CHANGE.
    static RawInputHandle device_handle(std::size_t module) { return kDeviceHandle + 1 + module; }

    std::size_t held() const;       // records posted and not yet read
    std::uint64_t posted() const;   // WM_INPUT messages posted so far
    std::uint64_t dropped() const;  // reports refused: buffer full or window gone
    WindowHandle target() const;    // the registered window, 0 when none

    // The hDevice value of every record.
    static constexpr std::uintptr_t kDeviceHandle = 0x4B10;

private:
    struct Record {
        RawInputHandle handle;
        std::vector<std::uint8_t> bytes;
    };

    void receive(const std::uint8_t* report, std::size_t length);
    void plugged(std::size_t module, bool attached);

    sim::VirtualBench& bench_;
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    bool registered_ = false;
    bool input_sink_ = false;
    bool notify_ = false;  // RIDEV_DEVNOTIFY
    WindowHandle target_ = 0;
    std::deque<Record> records_;  // oldest first
    RawInputHandle next_handle_;
    std::uint64_t posted_ = 0;
    std::uint64_t dropped_ = 0;
};

}  // namespace kestrum
