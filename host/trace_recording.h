// An engine's trace (trace.h) while it runs: what was commanded to every output (known
// before any trace starts), the states at the start (initial_state.h, whose answers are the
// trace's and not the reads'), a module back from an unplug asked again, and every output
// report the engine's seam writes, with its result. One lock keeps the trace's events in
// time order; the engine holds it while it hands a report to the queues.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend.h"
#include "failure.h"
#include "initial_state.h"
#include "input_queue.h"
#include "input/usb_in.h"
#include "session.h"
#include "trace.h"

namespace kestrum::host {

class TraceRecording {
public:
    using Lock = std::unique_lock<std::mutex>;

    struct Settings {
        bool replace = false;       // empty files that exist, instead of refusing them
        bool initial_state = true;  // ask each present module for its state first
        std::string tool;           // the header's program and version
        std::string version;
    };

    // `now_us`: the engine's clock.
    explicit TraceRecording(std::function<long long()> now_us) : now_us_(std::move(now_us)) {}

    Lock lock() { return Lock(mutex_); }
    // The thread that receives: its input requests (a module asked again) are the trace's own.
    void set_receiving_thread(std::thread::id id);

    // Under the lock, a report received at `t_us`: true when it is the trace's (an answer
    // to its request for a state; the lock may then have been given up), so no read sees it.
    bool claim(const usb_in_report& report, std::uint32_t count, long long t_us, Lock& lock);
    // Under the lock: an input report the reads see, and the one dropped for it, if any.
    void input(const usb_in_report& report, std::uint32_t count, long long t_us, const QueuedReport* dropped,
               unsigned long long total);
    // A module went away or came back; back, it is asked for its state again.
    void changed(const ModuleChange& change);
    // From the engine's seam: an output report about to go out, and its result.
    void sending(std::uint32_t slot, const std::uint8_t* report);
    void sent(std::uint32_t slot, const std::uint8_t* report, bool written);

    // Starts a trace of `modules` (none: `default_modules()`): creates the files, asks each
    // present module for its state (its answer goes to the trace, not to the reads) and
    // writes the header. `closing` ends the wait for the answers.
    Failure start(const std::string& vcd, const std::string& jsonl, std::vector<std::uint16_t> modules,
                  const Settings& settings, Session& session, const std::function<std::vector<std::uint16_t>()>& default_modules,
                  const std::function<bool()>& closing);
    Failure stop();
    // The running trace's first failed write, once (None when none).
    Failure failure();
    // Wakes a start that waits for the states: the engine closes.
    void shut_down() { told_.notify_all(); }

private:
    bool own_request() const;  // under the lock: this thread's writes are the trace's own

    std::function<long long()> now_us_;
    mutable std::mutex mutex_;
    std::unique_ptr<Trace> trace_;
    bool starting_ = false;
    std::shared_ptr<InitialState> initial_;  // while a trace asks for the states
    std::condition_variable told_;
    std::thread::id asking_thread_;
    // A running trace's states: a module that comes back is asked again, from the receiving
    // thread (whose input requests are the trace's own as well).
    std::shared_ptr<InitialState> states_;
    std::thread::id receiving_thread_;
    std::map<std::uint16_t, OutputCommands> commanded_;
};

// Matched modules carry "pid_02" and their slot in the path: the slot names the module.
inline std::uint16_t slot_product(std::uint32_t slot) { return static_cast<std::uint16_t>(0x0200 | (slot & 0xFF)); }

}  // namespace kestrum::host
