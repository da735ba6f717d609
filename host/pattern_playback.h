// An output pattern playing on a thread of its own while the program goes on (the
// library's kestrum_play, kestrum_play_wait and kestrum_play_stop; Python's Module.play):
// one at a time, through host::play_output.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "failure.h"
#include "play.h"
#include "protocol/identity.h"
#include "signal/steps.h"

namespace kestrum::host {

class PatternPlayback {
public:
    // `now_us`: the engine's clock, whose time 0 is `start` on the steady clock; `explain`
    // says why the module's latest write failed.
    PatternPlayback(std::function<long long()> now_us, std::chrono::steady_clock::time_point start,
                    std::function<Failure(ProductId)> explain)
        : now_us_(std::move(now_us)), start_(start), explain_(std::move(explain)) {}
    ~PatternPlayback() { close(); }
    PatternPlayback(const PatternPlayback&) = delete;
    PatternPlayback& operator=(const PatternPlayback&) = delete;

    // Starts `steps` (signal/steps.h) `repeat` times on output `output` of module `id`
    // (through `path`, when it has one: a unit among several of the ID; see play.h).
    Failure play(ProductId id, int output, const std::string& steps, std::uint32_t repeat, OutputPath path = {});
    // Until the pattern ends (timeout_ms < 0: no limit): how it ended (TimedOut while it plays).
    Failure wait(int timeout_ms);
    // Stops it (the output is driven low); a failure when that low could not be written.
    Failure stop();
    // No pattern from now on; one that plays stops. Ends the thread.
    void close();
    // Wakes a wait: the engine closes.
    void shut_down();

private:
    void run(ProductId id, int output, std::vector<signal::PatternStep> steps, std::uint32_t repeat, OutputPath path);
    bool sleep_until(std::int64_t until_us);  // false: the play is to stop

    std::function<long long()> now_us_;
    std::chrono::steady_clock::time_point start_;
    std::function<Failure(ProductId)> explain_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread player_;
    bool playing_ = false;  // a player thread was started and its result not taken
    bool done_ = false;     // it has ended: result_ holds how
    bool stop_ = false;     // it is to stop
    bool closed_ = false;   // the engine is closing
    Failure result_;
    Failure stop_result_;
};

}  // namespace kestrum::host
