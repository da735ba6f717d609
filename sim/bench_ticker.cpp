/*
 * Runs the bench's tick() on a background thread, sleeping between calls for the time tick()
 * returned, capped at max_sleep. The destructor sets stop_, wakes the sleeper and joins.
 */
#include "bench_ticker.h"

#include <algorithm>

namespace kestrum::sim {

BenchTicker::BenchTicker(VirtualBench& bench, std::chrono::milliseconds max_sleep)
    : bench_(bench), max_sleep_(max_sleep), thread_([this] { run(); }) {}

BenchTicker::~BenchTicker() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void BenchTicker::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        // The mutex is free during tick(), so the destructor can set stop_ meanwhile; the loop or
        // the wait's predicate then sees it.
        lock.unlock();
        const std::uint64_t next = bench_.tick();
        lock.lock();
        const auto sleep = next == VirtualBench::kNoChange
                               ? max_sleep_
                               : std::min(max_sleep_, std::chrono::milliseconds(static_cast<long long>(next)));
        wake_.wait_for(lock, sleep, [this] { return stop_; });
    }
}

}  // namespace kestrum::sim
