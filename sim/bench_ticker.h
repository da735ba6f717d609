// A thread that keeps a virtual bench's wired inputs moving with its blinking outputs:
// it calls VirtualBench::tick() at each phase change, and at least every `max_sleep` so
// that a blink started in between is picked up well before its first change.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "virtual_module.h"

namespace kestrum::sim {

class BenchTicker {
public:
    explicit BenchTicker(VirtualBench& bench, std::chrono::milliseconds max_sleep = std::chrono::milliseconds(20));
    ~BenchTicker();  // stops and joins the thread
    BenchTicker(const BenchTicker&) = delete;
    BenchTicker& operator=(const BenchTicker&) = delete;

private:
    void run();

    VirtualBench& bench_;
    const std::chrono::milliseconds max_sleep_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace kestrum::sim
