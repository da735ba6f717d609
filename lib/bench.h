// What a kestrum_bench handle stands for: the HID seam the module operations use while the
// bench is open (the system's or the virtual modules'), watched for failures and for the
// output reports sent; the input reports received; the virtual modules' controls; a trace.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kestrum.h"
#include "platform/forwarding_hid.h"
#include "sim/bench_ticker.h"
#include "sim/hid_virtual.h"
#include "sim/virtual_module.h"
#include "system_input.h"
#include "trace.h"

namespace kestrum::lib {

// A failed call's result and message, as the C functions hand them on.
struct Failure {
    int code = KESTRUM_OK;
    std::string message;
};

class Bench;

// The seam as the module operations see it while a bench is open: passes everything on,
// and keeps per product ID what went wrong and every output report for the trace.
class WatchedHid final : public ForwardingHid {
public:
    // system: the system's seam, whose refusals may be for lack of permission.
    WatchedHid(HidPlatform& inner, Bench& bench, bool system) : ForwardingHid(inner), bench_(bench), system_(system) {}

    bool open_interface_set(HidInterfaceSet* set) override;
    bool enum_interface(HidInterfaceSet set, std::uint32_t index) override;
    HidHandle open_device(const char* path) override;
    bool write_report(HidHandle handle, const std::uint8_t* data, std::uint32_t length) override;

    // Why the latest operation for `product_id` found nothing or failed.
    Failure explain(std::uint32_t product_id) const;

private:
    struct OpenFailure {
        std::string path;
        std::string error;
        bool denied = false;
    };
    struct WriteFailure {
        std::uint64_t search = 0;  // the search in force when it failed
        std::string error;
    };
    mutable std::mutex mutex_;
    Bench& bench_;
    const bool system_;
    // The latest search: its number, the interfaces it saw, what it could not open.
    std::uint64_t search_ = 0;
    std::size_t interfaces_ = 0;
    std::string list_error_;
    std::vector<OpenFailure> open_failures_;
    std::map<std::uint32_t, WriteFailure> write_failures_;  // by slot
};

class Bench {
public:
    static constexpr std::size_t kQueueCapacity = 4096;

    // Null with *failure when the bench cannot be opened. Selects the bench's seam.
    static std::unique_ptr<Bench> open_system(Failure* failure);
    static std::unique_ptr<Bench> open_virtual(const std::vector<std::uint16_t>& product_ids, Failure* failure);
    ~Bench();  // stops the trace and the input, closes what the operations opened
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    long long now_us() const;

    int read_input(std::uint32_t product_id, int timeout_ms, kestrum_input_report* report);
    int discard_input(std::uint32_t product_id);

    // Null with *failure on the system's bench or for a product ID it does not have.
    sim::VirtualBench* virtual_module(std::uint32_t product_id, std::size_t* index, Failure* failure);

    Failure explain(std::uint32_t product_id) const { return hid_->explain(product_id); }

    Failure start_trace(const std::string& vcd, const std::string& jsonl, std::vector<std::uint16_t> modules);
    Failure stop_trace();

    // From the watched seam: an output report about to go out, and its result.
    void sending(std::uint32_t slot, const std::uint8_t* report);
    void sent(std::uint32_t slot, const std::uint8_t* report, bool written);

private:
    Bench();
    void received(const usb_in_report& report);
    void select();

    const std::chrono::steady_clock::time_point start_;
    std::unique_ptr<sim::VirtualBench> virtual_;
    std::unique_ptr<VirtualHid> virtual_hid_;
    std::unique_ptr<WatchedHid> hid_;
    std::unique_ptr<sim::BenchTicker> ticker_;
    std::unique_ptr<SystemInput> system_input_;

    std::mutex queue_mutex_;
    std::condition_variable arrived_;
    std::deque<kestrum_input_report> queue_;
    std::uint32_t received_count_ = 0;

    // The trace, and what was commanded to every output (known before any trace starts).
    mutable std::mutex trace_mutex_;
    std::unique_ptr<Trace> trace_;
    std::map<std::uint16_t, OutputCommands> commanded_;
};

}  // namespace kestrum::lib
