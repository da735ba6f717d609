// The HID seam over the virtual module: what the search and the sender see when the
// program runs against simulated modules.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "hid_platform.h"
#include "sim/virtual_module.h"

namespace kestrum {

class VirtualHid final : public HidPlatform {
public:
    // real_pauses: true sleeps as the real system does; false only counts the pauses.
    explicit VirtualHid(sim::VirtualBench& bench, bool real_pauses = true);

    bool open_interface_set(HidInterfaceSet* set) override;
    bool enum_interface(HidInterfaceSet set, std::uint32_t index) override;
    bool detail_size(HidInterfaceSet set, std::size_t* size) override;
    bool read_detail(HidInterfaceSet set, void* record, std::size_t size, const char** path) override;
    void close_interface_set(HidInterfaceSet set) override;
    HidHandle open_device(const char* path) override;
    void close_device(HidHandle handle) override;
    bool write_report(HidHandle handle, const std::uint8_t* data, std::uint32_t length) override;
    void pause(std::uint32_t milliseconds) override;
    std::string last_error() const override;

    std::uint64_t pauses() const { return pauses_; }
    std::uint64_t paused_ms() const { return paused_ms_; }
    sim::VirtualBench& bench() { return bench_; }

    // The detail record's fixed part before the path (its size field).
    static constexpr std::size_t kDetailHeader = 4;

private:
    struct Snapshot {
        std::vector<std::string> paths;
        std::uint32_t current = 0;
    };
    sim::VirtualBench& bench_;
    bool real_pauses_;
    std::atomic<std::uint64_t> pauses_{0};
    std::atomic<std::uint64_t> paused_ms_{0};
};

// Parses the --simulate value: "" gives one module 0x0261; "261,289" gives the listed
// modules, each written as the dialog's list writes it (three decimal digits read as
// hexadecimal ones; also 0x261). Returns false with a message for anything else.
bool parse_simulate_list(const std::string& text, std::vector<std::uint16_t>* product_ids,
                         std::string* error);

// A bench as --simulate builds it: the listed modules among two interfaces that are not
// modules (a mouse and a keyboard, as Wine lists them).
void populate_bench(sim::VirtualBench& bench, const std::vector<std::uint16_t>& product_ids);

}  // namespace kestrum
