/*
 * Plays a pattern on a worker thread while callers start, await or end it from other threads.
 * play() checks its arguments and starts run(), which plays through play_output() and leaves one
 * result for wait() and another for stop(). The flags and results are shared under mutex_, and
 * changed_ wakes both the callers and the worker's sleep between steps. The thread is joined by
 * the next play() or by close().
 */
#include "pattern_playback.h"

#include "play.h"
#include "protocol/product_id.h"
#include "signal/player.h"

namespace kestrum::host {

Failure PatternPlayback::play(ProductId id, int output, const std::string& text, std::uint32_t repeat,
                              OutputPath path) {
    if (output < 1 || output > 4) return {FailureKind::BadArgument, "outputs are 1 to 4"};
    std::vector<signal::PatternStep> steps;
    std::string error;
    if (!signal::parse_pattern(text, &steps, &error)) return {FailureKind::BadArgument, error};
    if (repeat < 1 || repeat > signal::kMaxRepeat) return {FailureKind::BadArgument, "repeat is 1 to 999999999"};
    std::unique_lock<std::mutex> lock(mutex_);
    if (closed_) return {FailureKind::WrongState, "the bench is closing"};
    if (playing_ && !done_) return {FailureKind::WrongState, "a pattern is playing already; wait for it or stop it"};
    // Joining with mutex_ held cannot deadlock: done_ is true here, and run() takes the mutex for
    // the last time to set it.
    if (player_.joinable()) player_.join();  // one that ended and was never waited for
    playing_ = true;
    done_ = false;
    stop_ = false;
    result_ = {};
    stop_result_ = {};
    player_ = std::thread(&PatternPlayback::run, this, id, output, std::move(steps), repeat, std::move(path));
    return {};
}

bool PatternPlayback::sleep_until(std::int64_t until_us) {
    std::unique_lock<std::mutex> wait(mutex_);
    // The pattern's clock counts microseconds from start_, so until_us = 2500 means start_ plus
    // 2.5 ms. A stop_ set beforehand returns false without sleeping.
    const auto at = start_ + std::chrono::microseconds(until_us);
    return !changed_.wait_until(wait, at, [&] { return stop_; });
}

void PatternPlayback::run(ProductId id, int output, std::vector<signal::PatternStep> steps, std::uint32_t repeat,
                          OutputPath path) {
    const signal::PlayClock clock{[this] { return static_cast<signal::Micros>(now_us_()); },
                                  [this](signal::Micros until) { return sleep_until(static_cast<std::int64_t>(until)); }};
    const signal::PlayResult result =
        path.send ? play_output(path, output, steps, repeat, clock) : play_output(id, output, steps, repeat, clock);
    Failure outcome;
    Failure stopped;
    // A failed step is reported to wait(), an interrupted play whose output was not left low to
    // stop(). An interruption that did leave it low gives both an empty Failure.
    if (result.failed || (result.interrupted && !result.left_low)) {
        Failure why = explain_(id);
        if (!why) why = {FailureKind::WriteFailed, "the write failed"};
        const std::string played = std::to_string(result.steps) + " of " + std::to_string(result.total) + " steps";
        const std::string what = result.failed ? ": the pattern stopped after " + played + ": "
                                               : ": stopped after " + played + ", not driven low: ";
        Failure& into = result.failed ? outcome : stopped;
        into = {why.kind, "module " + product_label(id) + " output " + std::to_string(output) + what + why.message};
    }
    {
        std::lock_guard<std::mutex> done(mutex_);
        result_ = outcome;
        stop_result_ = stopped;
        done_ = true;
    }
    changed_.notify_all();
}

Failure PatternPlayback::wait(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto ended = [&] { return !playing_ || done_ || closed_; };
    if (timeout_ms < 0) {
        changed_.wait(lock, ended);
    } else if (!changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), ended)) {
        // A timeout leaves playing_ set, so wait() can be called again for the same pattern.
        return {FailureKind::TimedOut, "the pattern still plays after " + std::to_string(timeout_ms) + " ms"};
    }
    if (closed_) return {FailureKind::WrongState, "the bench was closed while the pattern played"};
    if (!playing_) return {FailureKind::WrongState, "no pattern is playing"};
    // Taking the result clears playing_: a second wait() gets WrongState, and play() may start
    // anew.
    playing_ = false;
    return result_;
}

Failure PatternPlayback::stop() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!playing_) return {};
    stop_ = true;
    changed_.notify_all();
    // Waiting releases mutex_, which the player needs to see stop_ and to set done_.
    changed_.wait(lock, [&] { return done_; });
    playing_ = false;
    return stop_result_;
}

void PatternPlayback::shut_down() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        stop_ = true;
    }
    changed_.notify_all();
}

void PatternPlayback::close() {
    std::thread player;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        stop_ = true;
        // The thread is moved out under the lock but joined without it, since run() needs mutex_
        // to end. A second close() finds nothing to join.
        player = std::move(player_);
    }
    changed_.notify_all();
    if (player.joinable()) player.join();
}

}  // namespace kestrum::host
