// The HID seam over the virtual module: what the search and the sender see when the
// program runs against simulated modules.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/path_list_hid.h"
#include "sim/virtual_module.h"

namespace kestrum {

class VirtualHid final : public PathListHid {
public:
    // real_pauses: true sleeps as the real system does; false only counts the pauses.
    explicit VirtualHid(sim::VirtualBench& bench, bool real_pauses = true);

    HidHandle open_device(const char* path) override;
    void close_device(HidHandle handle) override;
    bool write_report(HidHandle handle, const std::uint8_t* data, std::uint32_t length) override;
    void pause(std::uint32_t milliseconds) override;
    std::string last_error() const override;
    HidOpenFailure last_open_failure() const override;
    std::string serial_of(const char* path) override { return bench_.serial_of_path(path); }

    std::uint64_t pauses() const { return pauses_; }
    std::uint64_t paused_ms() const { return paused_ms_; }
    sim::VirtualBench& bench() { return bench_; }

protected:
    bool list_paths(std::vector<std::string>* paths) override;

private:
    sim::VirtualBench& bench_;
    bool real_pauses_;
    std::atomic<std::uint64_t> pauses_{0};
    std::atomic<std::uint64_t> paused_ms_{0};
};

}  // namespace kestrum
