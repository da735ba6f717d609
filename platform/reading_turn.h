// Whose turn it is to read a source of reports: a reading thread of its own, which reads
// whenever nobody else does, or a caller that would otherwise sit waiting for what is read.
// A caller that reads itself gets its report on its own thread, the moment the system hands
// it over, with no hand-over between threads on the way.
//
// A caller asks for the turn with take(); the reading thread, woken by `wake`, ends its pass,
// publishes what it read and gives the turn up at thread_end(). Once the caller gives it
// back, the turn stays free for `grace`, so a caller that comes straight back takes it again
// without asking anybody; after that the reading thread takes it, so nothing waits unread
// for a caller that went away. The reading thread looks every `look` whether that is so (a
// caller gives the turn back without waking anybody, so its own path stays short), unless
// the caller says it will be busy for a while (a pass that brought many reports): then it
// wakes the reading thread, which takes the turn at once. Only the one whose turn it is
// reads: the turn's lock orders one reader's work before the next's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace kestrum {

class ReadingTurn {
public:
    using Clock = std::chrono::steady_clock;

    // `wake` ends the reading thread's pass soon (from any thread); it is called under the
    // turn's lock, so it must not take the turn.
    ReadingTurn(Clock::duration grace, Clock::duration look, std::function<void()> wake);
    ReadingTurn(const ReadingTurn&) = delete;
    ReadingTurn& operator=(const ReadingTurn&) = delete;

    // The reading thread, before each pass: waits until the turn is its own; false once
    // `stop` is set or the turn is closed.
    bool thread_begin(const std::atomic<bool>& stop);
    // The reading thread, after each pass: gives the turn up if a caller asked for it.
    void thread_end();

    // A caller: takes the turn, asking the reading thread for it if that has it. false at
    // once when another caller has it (its pass brings what everybody waits for) or the
    // turn is closed; false at `deadline` when the reading thread did not give it up by then.
    bool take(Clock::time_point deadline);
    // The caller's pass is over; `busy`: the caller will not read again soon.
    void give_back(bool busy = false);

    // From now on no caller takes the turn and thread_begin() returns false; waits until a
    // caller that has it gave it back. The reading thread calls it once it reads no more,
    // and whoever stops that thread may call it first, so that it ends at once.
    void close();

private:
    enum class Owner { None, Thread, Caller };

    const Clock::duration grace_;
    const Clock::duration look_;
    const std::function<void()> wake_;
    std::mutex mutex_;
    std::condition_variable changed_;
    Owner owner_ = Owner::None;
    int asking_ = 0;  // callers waiting for the reading thread to give the turn up
    bool closed_ = false;
    std::optional<Clock::time_point> free_since_;  // when a caller gave it back, if within a grace
};

}  // namespace kestrum
