// Virtual modules, and their input reports straight from the bench (or, on Windows, as raw
// input to a window).
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "backend.h"
#include "sim/simulate_option.h"

#if defined(KESTRUM_HOST_VIRTUAL_RAW_INPUT)
#include "sim/raw_input_virtual.h"
#include "window_input.h"
#endif

namespace kestrum::host {
namespace {

// Reports arrive on whatever thread the bench sends them from. The queue is shared with
// the sink, so a report still being delivered after this source is gone lands safely.
struct InputQueue {
    // Guards reports and changes, which the bench's sinks fill and the source empties.
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<std::vector<std::uint8_t>> reports;
    std::vector<ModuleChange> changes;
};

// Turns the bench's callbacks into a source that can be polled: the sinks append to the queue
// under its mutex, and next() and changes() take from it.
class BenchInput final : public InputSource {
public:
    explicit BenchInput(sim::VirtualBench& bench) : bench_(bench), queue_(std::make_shared<InputQueue>()) {}
    ~BenchInput() override {
        // A source that never started leaves the bench's sinks alone, as they may belong to
        // another source.
        if (started_) {
            bench_.set_input_sink({});
            bench_.set_plug_sink({});
        }
    }

    bool start(std::string*, bool*) override {
        std::shared_ptr<InputQueue> queue = queue_;
        // Captures the shared queue rather than this, so the sink stays valid without the source.
        // The bytes are copied because they are decoded later, in next().
        bench_.set_input_sink([queue](const std::uint8_t* report, std::size_t length) {
            {
                std::lock_guard<std::mutex> lock(queue->mutex);
                queue->reports.emplace_back(report, report + length);
            }
            queue->arrived.notify_one();
        });
        sim::VirtualBench& bench = bench_;
        bench_.set_plug_sink([queue, &bench](std::size_t module, bool attached) {
            {
                std::lock_guard<std::mutex> lock(queue->mutex);
                // Product ID and path are looked up now, so the queued change is complete by
                // itself.
                queue->changes.push_back({attached, bench.product_id(module), bench.path(module)});
            }
            queue->arrived.notify_one();
        });
        started_ = true;
        return true;
    }

    bool deliver_directly(std::function<void(const usb_in_report&)> deliver) override {
        if (!started_) return false;
        // Replaces the queueing sink: from here reports are decoded and delivered on the bench's
        // sending thread and no longer reach next(). The plug sink stays, so changes are still
        // queued.
        bench_.set_input_sink([deliver = std::move(deliver)](const std::uint8_t* bytes, std::size_t length) {
            usb_in_report report{};
            usb_in_decode_report(bytes, length, &report);
            deliver(report);
        });
        return true;
    }

    std::vector<ModuleChange> changes() override {
        std::lock_guard<std::mutex> lock(queue_->mutex);
        // Moving from the vector leaves it empty, so each change is handed out once.
        return std::move(queue_->changes);
    }

    bool next(usb_in_report* report, std::chrono::milliseconds timeout) override {
        std::vector<std::uint8_t> bytes;
        {
            std::unique_lock<std::mutex> lock(queue_->mutex);
            const auto ready = [&] { return !queue_->reports.empty() || !queue_->changes.empty(); };
            // False means either a timeout or a waiting change, even when a report is queued too.
            // The caller has to take changes() before the next call; while one is pending, next()
            // returns false at once.
            if (!queue_->arrived.wait_for(lock, timeout, ready) || !queue_->changes.empty()) return false;
            bytes = std::move(queue_->reports.front());
            queue_->reports.pop_front();
        }
        // Decoded after the lock is released, on bytes this call owns, so the bench can go on
        // queueing.
        usb_in_decode_report(bytes.data(), bytes.size(), report);
        return true;
    }

private:
    sim::VirtualBench& bench_;
    std::shared_ptr<InputQueue> queue_;
    bool started_ = false;
};

// Starts the backend's steps once the source listens.
class PlayingInput final : public InputSource {
public:
    PlayingInput(std::unique_ptr<InputSource> inner, SimulatedBackend& backend)
        : inner_(std::move(inner)), backend_(backend) {}
    // The steps end before the source that hears them goes.
    ~PlayingInput() override { backend_.stop_steps(); }
    PlayingInput(const PlayingInput&) = delete;
    PlayingInput& operator=(const PlayingInput&) = delete;
    bool start(std::string* error, bool* permission) override {
        if (!inner_->start(error, permission)) return false;
        // Started only after the inner source listens, since reports from earlier steps would have
        // no sink to go to.
        backend_.play_steps();
        return true;
    }
    bool next(usb_in_report* report, std::chrono::milliseconds timeout) override {
        return inner_->next(report, timeout);
    }
    std::vector<ModuleChange> changes() override { return inner_->changes(); }
    std::vector<std::string> warnings() override { return inner_->warnings(); }
    std::vector<InputEvent> events() override { return inner_->events(); }
    bool deliver_directly(std::function<void(const usb_in_report&)> deliver) override {
        return inner_->deliver_directly(std::move(deliver));
    }

private:
    std::unique_ptr<InputSource> inner_;
    SimulatedBackend& backend_;
};

}  // namespace

std::unique_ptr<InputSource> bench_input(sim::VirtualBench& bench) { return std::make_unique<BenchInput>(bench); }

// State of the thread that plays the steps. The flag and the condition let stop_steps() interrupt
// a step's delay instead of waiting it out.
struct SimulatedBackend::Player {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::thread thread;
};

SimulatedBackend::SimulatedBackend(const std::vector<std::uint16_t>& product_ids, Settings settings)
    : hid_(bench_, settings.real_pauses), settings_(settings) {
    populate_bench(bench_, product_ids);
    if (settings_.ticker) ticker_ = std::make_unique<sim::BenchTicker>(bench_);
}

SimulatedBackend::SimulatedBackend(const std::vector<std::uint16_t>& product_ids, bool real_pauses)
    : SimulatedBackend(product_ids, Settings{real_pauses, false, false}) {}

SimulatedBackend::~SimulatedBackend() {
    // The player thread uses bench_ and steps_, so it is joined before the members are destroyed.
    stop_steps();
    ticker_.reset();
}

void SimulatedBackend::stop_steps() {
    // Makes a second call harmless: PlayingInput's destructor stops the steps, and the backend's
    // destructor calls this again. After the join the thread is no longer joinable.
    if (!player_ || !player_->thread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(player_->mutex);
        // Set under the mutex so that the player cannot miss the wake-up between testing stop and
        // going to sleep.
        player_->stop = true;
    }
    player_->wake.notify_all();
    player_->thread.join();
}

// The player thread reads steps_ without a lock, so the steps must be set before a source starts.
void SimulatedBackend::set_steps(std::vector<InputStep> steps) { steps_ = std::move(steps); }

void SimulatedBackend::play_steps() {
    // player_ is not reset after a stop, so the steps play at most once per backend; a second
    // source hears no replay.
    if (player_ || steps_.empty()) return;
    player_ = std::make_unique<Player>();
    player_->thread = std::thread([this, player = player_.get()] {
        for (const InputStep& step : steps_) {
            {
                std::unique_lock<std::mutex> lock(player->mutex);
                // Returns the value of stop: true ends the thread, false means the delay ran out
                // and the step is due. Delays count from the end of the step before, so delays of
                // 100 and 200 ms act at about 100 and 300 ms.
                if (player->wake.wait_for(lock, std::chrono::milliseconds(step.delay_ms),
                                          [&] { return player->stop; })) {
                    return;
                }
            }
            // Product ID 0 stands for the first module on the bench.
            const std::size_t module = step.product_id == 0 ? 0 : bench_.find_module(step.product_id);
            // Skips a step with no module to act on, such as ID 0 on an empty bench; its delay has
            // passed all the same.
            if (module >= bench_.module_count()) continue;
            switch (step.action) {
            case InputStep::Action::Inputs:
                bench_.set_input_lines(module, step.lines);
                break;
            case InputStep::Action::Unplug:
                bench_.set_attached(module, false);
                break;
            case InputStep::Action::Plug:
                bench_.set_attached(module, true);
                break;
            }
        }
    });
}

std::unique_ptr<InputSource> SimulatedBackend::input() {
#if defined(KESTRUM_HOST_VIRTUAL_RAW_INPUT)
    // As the dialog hears them: WM_INPUT to a registered window.
    if (settings_.raw_input) {
        return std::make_unique<PlayingInput>(window_input(std::make_unique<VirtualRawInput>(bench_)), *this);
    }
#endif
    // Wrapped like the window source, so the steps start and end with whichever source listens.
    return std::make_unique<PlayingInput>(bench_input(bench_), *this);
}

}  // namespace kestrum::host
