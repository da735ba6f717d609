// kestrumctl --simulate: virtual modules, and their input reports straight from the bench.
#include <condition_variable>
#include <deque>
#include <mutex>

#include "kestrumctl.h"
#include "sim/simulate_option.h"

#if defined(KESTRUM_CTL_VIRTUAL_RAW_INPUT)
#include "sim/raw_input_virtual.h"
#include "window_input.h"
#endif

namespace kestrum::ctl {
namespace {

// Reports arrive on whatever thread the bench sends them from. The queue is shared with
// the sink, so a report still being delivered after this source is gone lands safely.
struct InputQueue {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<std::vector<std::uint8_t>> reports;
};

class BenchInput final : public InputSource {
public:
    explicit BenchInput(sim::VirtualBench& bench) : bench_(bench), queue_(std::make_shared<InputQueue>()) {}
    ~BenchInput() override {
        if (started_) bench_.set_input_sink({});
    }

    bool start(std::string*, bool*) override {
        std::shared_ptr<InputQueue> queue = queue_;
        bench_.set_input_sink([queue](const std::uint8_t* report, std::size_t length) {
            {
                std::lock_guard<std::mutex> lock(queue->mutex);
                queue->reports.emplace_back(report, report + length);
            }
            queue->arrived.notify_one();
        });
        started_ = true;
        return true;
    }

    bool next(usb_in_report* report, std::chrono::milliseconds timeout) override {
        std::vector<std::uint8_t> bytes;
        {
            std::unique_lock<std::mutex> lock(queue_->mutex);
            if (!queue_->arrived.wait_for(lock, timeout, [&] { return !queue_->reports.empty(); })) return false;
            bytes = std::move(queue_->reports.front());
            queue_->reports.pop_front();
        }
        usb_in_decode_report(bytes.data(), bytes.size(), report);
        return true;
    }

private:
    sim::VirtualBench& bench_;
    std::shared_ptr<InputQueue> queue_;
    bool started_ = false;
};

}  // namespace

std::unique_ptr<InputSource> bench_input(sim::VirtualBench& bench) { return std::make_unique<BenchInput>(bench); }

SimulatedBackend::SimulatedBackend(const std::vector<std::uint16_t>& product_ids, bool real_pauses)
    : hid_(bench_, real_pauses) {
    populate_bench(bench_, product_ids);
}

std::unique_ptr<InputSource> SimulatedBackend::input() {
#if defined(KESTRUM_CTL_VIRTUAL_RAW_INPUT)
    // As the dialog hears them: WM_INPUT to a registered window.
    return window_input(std::make_unique<VirtualRawInput>(bench_));
#else
    return bench_input(bench_);
#endif
}

}  // namespace kestrum::ctl
