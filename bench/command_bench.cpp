// One command through the sender: the report, the write, and the status bookkeeping,
// with the module already open. The 20 ms pause before each report is counted through
// the seam and not taken, except in BM_CommandSleeping, which takes it for real.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "bench_hid.h"
#include "module/usb_io_internal.h"
#include "sim/hid_virtual.h"
#include "sim/simulate_option.h"
#include "sim/virtual_module.h"

namespace kestrum::bench {
namespace {

constexpr unsigned kModule = 0x261;

using Command = int (*)();
int output_high() { return usb_io_output(kModule, 0, 1, 0, 0, 0); }
int output_four() { return usb_io_output(kModule, 0, 1, -2, 3, -4); }
int output_blink() { return usb_io_output(kModule, 0x55, 1, 2, 3, 4); }
int input_request() { return usb_in_request(kModule); }
int reset() { return usb_io_reset(kModule); }
// A module that is not there: every command pays its pause and a whole search.
int absent_module() { return usb_io_reset(0x262); }

void report_pauses(benchmark::State& state, std::uint64_t paused_ms, bool slept) {
    state.counters[kPauseCounter] =
        benchmark::Counter(static_cast<double>(paused_ms), benchmark::Counter::kAvgIterations);
    state.counters[kRealPauseCounter] = slept ? 1 : 0;
}

void BM_CommandFake(benchmark::State& state, Command command) {
    BenchHid hid;
    hid.paths = {other_interface_path(0), other_interface_path(1), sim::module_path(kModule, 0)};
    SeamScope scope(hid);
    if (usb_io_init(kModule) != static_cast<int>(kModule)) {
        state.SkipWithError("the module was not found");
        return;
    }
    const std::uint64_t paused_before = hid.paused_ms;
    for (auto _ : state) benchmark::DoNotOptimize(command());
    report_pauses(state, hid.paused_ms - paused_before, false);
}
BENCHMARK_CAPTURE(BM_CommandFake, output_high, output_high)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CommandFake, output_four_codes, output_four)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CommandFake, output_blink, output_blink)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CommandFake, input_request, input_request)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CommandFake, reset, reset)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CommandFake, absent_module, absent_module)->Unit(benchmark::kMicrosecond);

// The same through the virtual module, as the program runs with --simulate: the module
// decodes every report, keeps its log and answers input requests. With real pauses it
// measures wall-clock time per command: what exceeds the pause is the sleep's own
// lateness plus everything else a command does.
void run_virtual(benchmark::State& state, Command command, bool real_pauses) {
    sim::VirtualBench bench;
    populate_bench(bench, {static_cast<std::uint16_t>(kModule)});
    VirtualHid hid(bench, real_pauses);
    SeamScope scope(hid);
    if (usb_io_init(kModule) != static_cast<int>(kModule)) {
        state.SkipWithError("the module was not found");
        return;
    }
    const std::uint64_t paused_before = hid.paused_ms();
    for (auto _ : state) benchmark::DoNotOptimize(command());
    report_pauses(state, hid.paused_ms() - paused_before, real_pauses);
}

void BM_CommandVirtual(benchmark::State& state, Command command) { run_virtual(state, command, false); }
BENCHMARK_CAPTURE(BM_CommandVirtual, output_high, output_high)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CommandVirtual, output_four_codes, output_four)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CommandVirtual, input_request, input_request)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CommandVirtual, absent_module, absent_module)->Unit(benchmark::kMicrosecond);

void BM_CommandSleeping(benchmark::State& state, Command command) { run_virtual(state, command, true); }
BENCHMARK_CAPTURE(BM_CommandSleeping, output_high, output_high)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100);
BENCHMARK_CAPTURE(BM_CommandSleeping, output_four_codes, output_four)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(25);

// The floor for the line above: the bare 20 ms sleep, nothing else. Its excess over 20 ms is
// the system's, not the program's.
void BM_SleepAlone(benchmark::State& state) {
    for (auto _ : state) std::this_thread::sleep_for(std::chrono::milliseconds(kUsbIoPauseMs));
    report_pauses(state, kUsbIoPauseMs * state.iterations(), true);
}
BENCHMARK(BM_SleepAlone)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace
}  // namespace kestrum::bench
