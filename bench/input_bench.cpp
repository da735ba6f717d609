// Input reports: decoding a raw-input record and building the status bar's line.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "input/usb_in.h"
#include "platform/raw_input_platform.h"

namespace kestrum::bench {
namespace {

// One HID record as the raw-input service delivers it: a module's 9-byte input report.
std::vector<std::uint8_t> hid_record(const RawInputLayout& layout) {
    const std::uint8_t report[9] = {0x00, 0x02, 0x61, 0x05, 0x3C, 0xFF, 0x00, 0x00, 0x00};
    std::vector<std::uint8_t> record(layout.data_offset + sizeof report, 0);
    const std::uint32_t type = kRimTypeHid;
    const std::uint32_t size = static_cast<std::uint32_t>(record.size());
    const std::uint32_t size_hid = sizeof report;
    const std::uint32_t count = 1;
    std::memcpy(&record[0], &type, 4);
    std::memcpy(&record[4], &size, 4);
    std::memcpy(&record[layout.hid_offset], &size_hid, 4);
    std::memcpy(&record[layout.hid_offset + 4], &count, 4);
    std::memcpy(&record[layout.data_offset], report, sizeof report);
    return record;
}

// Stands in for the raw-input service: copies the record when it fits, as the system does.
class RecordSource final : public RawInputPlatform {
public:
    explicit RecordSource(RawInputLayout layout) : layout_(layout), record_(hid_record(layout)) {}
    RawInputLayout layout() const override { return layout_; }
    int register_devices(std::uint16_t, std::uint16_t, std::uint32_t, WindowHandle) override { return 1; }
    std::uint32_t get_input_data(RawInputHandle, void* buffer, std::uint32_t* size,
                                 std::uint32_t header_size) override {
        if (header_size != layout_.header_size || *size < record_.size()) return 0xFFFFFFFFu;
        std::memcpy(buffer, record_.data(), record_.size());
        return static_cast<std::uint32_t>(record_.size());
    }

private:
    RawInputLayout layout_;
    std::vector<std::uint8_t> record_;
};

RawInputLayout layout_of(const benchmark::State& state) {
    return state.range(0) == 64 ? kRawInputLayout64 : kRawInputLayout32;
}

// The record already in memory: the decode proper.
void BM_DecodeBuffer(benchmark::State& state) {
    const RawInputLayout layout = layout_of(state);
    std::vector<std::uint8_t> buffer = hid_record(layout);
    buffer.resize(usb_in_buffer_size(layout), 0);
    for (auto _ : state) {
        usb_in_report report{};
        benchmark::DoNotOptimize(buffer.data());
        usb_in_decode_buffer(buffer.data(), buffer.size(), layout, &report);
        benchmark::DoNotOptimize(report);
    }
}
BENCHMARK(BM_DecodeBuffer)->ArgName("layout")->Arg(32)->Arg(64);

void BM_InputLine(benchmark::State& state) {
    const usb_in_report report{0x261, 0x05, 0x3C, 0xFF};
    std::int32_t count = 0;
    for (auto _ : state) {
        std::wstring line = usb_in_line_wide(report, count++);
        benchmark::DoNotOptimize(line.data());
    }
}
BENCHMARK(BM_InputLine);

// What the WM_INPUT handler does before the status bar: read the record through the
// seam, decode it, take the count, build the line.
void BM_InputReportToLine(benchmark::State& state) {
    RecordSource source(layout_of(state));
    raw_input_platform_select(&source);
    for (auto _ : state) {
        usb_in_report report{};
        usb_in_decode(0x5150, &report);
        std::wstring line = usb_in_line_wide(report, usb_in_take_count());
        benchmark::DoNotOptimize(line.data());
    }
    raw_input_platform_select(nullptr);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InputReportToLine)->ArgName("layout")->Arg(32)->Arg(64);

}  // namespace
}  // namespace kestrum::bench
