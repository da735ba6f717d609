// The input reports an engine received, one queue per unit, for the reads that take them
// (the library's kestrum_read_input and kestrum_unit_read_inputs): in the order they came,
// each with its number among all reports and the time it came; a full queue drops its
// oldest report. A unit is a module named by product ID and serial string where the source
// tells which unit sent a report (hidraw); a report that does not say (raw input, the
// virtual modules) is its product ID's, and a read for any unit of that ID takes it. The lock guards
// the queues and, for the engine, whatever moves with them (the edges, see edge_waits.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include "failure.h"

namespace kestrum::host {

struct QueuedReport {
    std::uint16_t pid = 0;
    std::uint8_t status = 0;
    std::uint8_t button = 0;
    std::uint8_t mask = 0;
    std::uint32_t count = 0;  // its number among every report the engine received
    long long t_us = 0;       // when it came, on the engine's clock
    bool unit_known = false;  // the serial string of the unit that sent it is known:
    std::string serial;
};

class InputQueues {
public:
    // Reports waiting per module; beyond that the oldest of that module are dropped.
    static constexpr std::size_t kCapacity = 4096;
    using Lock = std::unique_lock<std::mutex>;
    using Clock = std::chrono::steady_clock;

    // What a read that would wait runs instead, without the lock: one pass of the reading
    // until `until` on the reader's own thread (true), or false when it cannot now (the
    // read then waits for a report as without it). Set before the first read.
    using Reader = std::function<bool(Clock::time_point until)>;
    void set_reader(Reader reader) { reader_ = std::move(reader); }

    Lock lock() { return Lock(mutex_); }
    // Under the lock: adds `report` to its module's queue. true when that queue was full and
    // its oldest report was dropped for it: *oldest, and *total the module's drops so far.
    bool push(const QueuedReport& report, QueuedReport* oldest, unsigned long long* total);
    // Wakes every wait: a report came, an edge is due, the bench closes.
    void notify() { arrived_.notify_all(); }
    // Under the lock: waits for notify() until `until`; false when the time came first.
    bool wait_until(Lock& lock, Clock::time_point until) {
        return arrived_.wait_until(lock, until) == std::cv_status::no_timeout;
    }

    // The oldest waiting report of `product_id` (0: the oldest of any module) within
    // `timeout_ms`: None; TimedOut; NotFound when the module is unplugged while the read
    // waits; WrongState when the queues are shut down; BadArgument for an ID that is no USB
    // product ID (no queue is made for it).
    Failure read(std::uint32_t product_id, int timeout_ms, QueuedReport* report);
    // As read(), then every report of the same queue(s) waiting, oldest first, up to
    // `capacity` in all, into reports[0..*count).
    Failure read(std::uint32_t product_id, int timeout_ms, QueuedReport* reports, std::size_t capacity,
                 std::size_t* count);
    // As read(), of the unit of `product_id` (1 to 0xFFFF) with `serial` (null: any unit of
    // it): its reports and those of the product ID that do not say their unit. NotFound
    // when that unit (or, for reports that do not say theirs, any unit of the ID) is
    // unplugged while the read waits.
    Failure read(std::uint32_t product_id, const std::string* serial, int timeout_ms, QueuedReport* reports,
                 std::size_t capacity, std::size_t* count);
    // Empties the queue of `product_id` (0: every queue); how many reports it held.
    std::size_t discard(std::uint32_t product_id);
    // Empties the queues a read of the unit (see read()) takes from.
    std::size_t discard(std::uint32_t product_id, const std::string* serial);
    // Reports dropped because their module's queue was full, of one module or (0) all.
    unsigned long long dropped(std::uint32_t product_id);
    // A module went away: the reads and waits for it end (with `serial`, those for that
    // unit and for its product ID; without, every read for the product ID).
    void unplugged(std::uint16_t product_id, const std::string* serial = nullptr);
    // Under the lock: how often the module (with `serial`, as read() matches units) went away.
    std::uint64_t unplugs(std::uint16_t product_id, const std::string* serial = nullptr) const;
    // Ends every read that waits, and every later one.
    void shut_down();
    // Under the lock.
    bool closed() const { return shut_down_; }
    bool closing() {
        Lock held = lock();
        return shut_down_;
    }
    // The modules with a queue.
    std::size_t modules() {
        Lock held = lock();
        return modules_.size();
    }

private:
    struct Module {
        std::deque<QueuedReport> reports;
        unsigned long long dropped = 0;
        std::uint64_t unplugged = 0;
    };
    // Product ID; whether the unit is known; its serial string.
    using Key = std::tuple<std::uint16_t, bool, std::string>;
    // Whether a read of `product_id` (0: any) for `serial` (null: any unit) takes from `key`.
    static bool matches(const Key& key, std::uint16_t product_id, const std::string* serial);
    Reader reader_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::map<Key, Module> modules_;
    bool shut_down_ = false;
};

}  // namespace kestrum::host
