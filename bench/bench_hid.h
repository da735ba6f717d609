// A HID seam for benchmarks: a fixed list of device paths, handles that cost nothing,
// writes that always succeed and a pause that only counts. What remains in a measured
// command is the module layer's own work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "module/usb_io_internal.h"
#include "platform/hid_platform.h"
#include "sim/virtual_module.h"

namespace kestrum::bench {

class BenchHid final : public HidPlatform {
public:
    std::vector<std::string> paths;
    std::uint64_t pauses = 0;
    std::uint64_t paused_ms = 0;
    std::uint64_t writes = 0;

    bool open_interface_set(HidInterfaceSet* set) override {
        *set = kSet;
        return true;
    }
    bool enum_interface(HidInterfaceSet, std::uint32_t index) override {
        if (index >= paths.size()) return false;
        current_ = index;
        return true;
    }
    bool detail_size(HidInterfaceSet, std::size_t* size) override {
        *size = kDetailHeader + paths[current_].size() + 1;
        return true;
    }
    bool read_detail(HidInterfaceSet, void* record, std::size_t size, const char** path) override {
        const std::string& p = paths[current_];
        if (size < kDetailHeader + p.size() + 1) return false;
        char* bytes = static_cast<char*>(record);
        const std::uint32_t fixed = kDetailHeader;
        std::memcpy(bytes, &fixed, sizeof fixed);
        std::memcpy(bytes + kDetailHeader, p.c_str(), p.size() + 1);
        *path = bytes + kDetailHeader;
        return true;
    }
    void close_interface_set(HidInterfaceSet) override {}
    HidHandle open_device(const char*) override { return next_handle_++; }
    void close_device(HidHandle) override {}
    bool write_report(HidHandle, const std::uint8_t*, std::uint32_t) override {
        ++writes;
        return true;
    }
    void pause(std::uint32_t milliseconds) override {
        ++pauses;
        paused_ms += milliseconds;
    }

private:
    static constexpr HidInterfaceSet kSet = 0x5E7;
    static constexpr std::size_t kDetailHeader = 4;
    std::size_t current_ = 0;
    HidHandle next_handle_ = 0x100;
};

// Selects a HID seam and clean module tables for one benchmark; restores both after.
class SeamScope {
public:
    explicit SeamScope(HidPlatform& platform) {
        usb_io_clear_state();
        hid_platform_select(&platform);
    }
    ~SeamScope() {
        hid_platform_select(nullptr);
        usb_io_clear_state();
    }
    SeamScope(const SeamScope&) = delete;
    SeamScope& operator=(const SeamScope&) = delete;
};

// Paths that are no module, shaped like the ones a system lists.
inline std::string other_interface_path(std::size_t i) {
    char text[128];
    std::snprintf(text, sizeof text, "\\\\?\\hid#vid_845e&pid_%04zx#1&2d595ca7&0&%04zx#%s", i + 1, i,
                  kHidInterfaceClassText);
    return text;
}

// Counters every command benchmark reports: the mandated pause per command (the summary
// divides the command's time by it) and whether the pause was really taken.
constexpr const char* kPauseCounter = "pause_ms";
constexpr const char* kRealPauseCounter = "slept";

}  // namespace kestrum::bench
