/*
 * Passes arrivals from push() to next() through one queue under a mutex; next() sleeps until
 * signalled or, with a reader set, runs that on the caller's own thread.
 */
#include "arrival_stream.h"

#include <algorithm>
#include <utility>

namespace kestrum::host {

void ArrivalStream::push(Arrival arrival) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only reports are refused when full; changes, warnings and events still go in, so the
        // queue can outgrow kCapacity.
        if (arrival.kind == Arrival::Kind::Report && arrivals_.size() >= kCapacity) {
            ++dropped_;
            return;
        }
        arrivals_.push_back(std::move(arrival));
    }
    arrived_.notify_one();
}

bool ArrivalStream::next(Arrival* arrival, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + timeout;
    const auto waiting = [&] { return !arrivals_.empty() || dropped_ != 0; };
    std::unique_lock<std::mutex> lock(mutex_);
    while (!waiting()) {
        if (reader_ && Clock::now() < deadline) {
            // Released while the reader runs, because a push() made from inside it takes this same
            // mutex.
            lock.unlock();
            const bool read = reader_(deadline);
            lock.lock();
            if (read) continue;
            // Another reader has the turn: its pass wakes this one. Asked again after a while.
            arrived_.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(5)), waiting);
            continue;
        }
        if (!arrived_.wait_until(lock, deadline, waiting)) return false;
    }
    // Told ahead of the queue, though what is queued is older: three drops give one warning, and
    // the count restarts.
    if (dropped_ != 0) {
        *arrival = Arrival{};
        arrival->kind = Arrival::Kind::Warning;
        arrival->warning = std::to_string(dropped_) + " input reports dropped: they were not taken in time";
        dropped_ = 0;
        return true;
    }
    *arrival = std::move(arrivals_.front());
    arrivals_.pop_front();
    return true;
}

}  // namespace kestrum::host
