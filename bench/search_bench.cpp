// The device search over N interfaces: N - 1 that are no module, the module last, so every
// interface is read, opened and closed before the match.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_hid.h"
#include "module/usb_io_internal.h"
#include "sim/hid_virtual.h"
#include "sim/virtual_module.h"

namespace kestrum::bench {
namespace {

constexpr unsigned kModule = 0x261;

void BM_SearchFake(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    BenchHid hid;
    for (std::size_t i = 0; i + 1 < n; ++i) hid.paths.push_back(other_interface_path(i));
    hid.paths.push_back(sim::module_path(kModule, 0));
    SeamScope scope(hid);
    for (auto _ : state) {
        if (usb_io_search(kModule) != 1) {
            state.SkipWithError("the module was not found");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));  // interfaces passed
}
BENCHMARK(BM_SearchFake)->ArgName("interfaces")->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMicrosecond);

// The same list in the virtual module, whose handles are tracked and whose list is copied
// for every search, as the program sees it with --simulate.
void BM_SearchVirtual(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    sim::VirtualBench bench;
    for (std::size_t i = 0; i + 1 < n; ++i) bench.add_foreign_interface(other_interface_path(i));
    bench.add_module(static_cast<std::uint16_t>(kModule));
    VirtualHid hid(bench, false);
    SeamScope scope(hid);
    for (auto _ : state) {
        if (usb_io_search(kModule) != 1) {
            state.SkipWithError("the module was not found");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SearchVirtual)->ArgName("interfaces")->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestrum::bench
