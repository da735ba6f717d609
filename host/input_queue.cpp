/*
 * Keeps received reports in one queue per key of product ID, whether the unit is known, and
 * serial, until a read takes them. push() files a report under its key, and a read merges the
 * queues matches() lets it see. A read that finds nothing runs a pass of the reading itself
 * through reader_, or sleeps until notify(). An unplug or a shutdown changes a counter or a flag
 * under the lock and then notifies, which ends such waits. Entries stay in the map once made, so
 * their drop and unplug counts outlast the reports.
 */
#include "input_queue.h"

#include <algorithm>
#include <string>

#include "protocol/identity.h"
#include "protocol/product_id.h"

namespace kestrum::host {
namespace {

// How long a read sleeps after its own pass was refused, or less if its deadline is nearer, before
// it tries again.
constexpr std::chrono::milliseconds kReaderRetry(5);

}  // namespace

// A key without a known unit matches every serial: a read for serial A takes reports under A and
// those without a serial, not those under B.
bool InputQueues::matches(const Key& key, std::uint16_t product_id, const std::string* serial) {
    const auto& [pid, known, unit] = key;
    if (product_id != 0 && pid != product_id) return false;
    return serial == nullptr || !known || unit == *serial;
}

bool InputQueues::push(const QueuedReport& report, QueuedReport* oldest, unsigned long long* total) {
    Module& module = modules_[Key{report.pid, report.unit_known, report.unit_known ? report.serial : std::string()}];
    bool dropped = false;
    // With 4096 waiting, the next report pushes out the front one and the size stays 4096. Without
    // a drop, *oldest and *total are left untouched.
    if (module.reports.size() == kCapacity) {
        *oldest = module.reports.front();
        module.reports.pop_front();
        *total = ++module.dropped;
        dropped = true;
    }
    module.reports.push_back(report);
    return dropped;
}

Failure InputQueues::read(std::uint32_t product_id, int timeout_ms, QueuedReport* report) {
    std::size_t count = 0;
    return read(product_id, timeout_ms, report, 1, &count);
}

Failure InputQueues::read(std::uint32_t product_id, int timeout_ms, QueuedReport* reports, std::size_t capacity,
                          std::size_t* count) {
    return read(product_id, nullptr, timeout_ms, reports, capacity, count);
}

Failure InputQueues::read(std::uint32_t product_id, const std::string* serial, int timeout_ms, QueuedReport* reports,
                          std::size_t capacity, std::size_t* count) {
    *count = 0;
    // Must come before the cast below: 0x10000 would be cut to 0 and read from any module.
    if (product_id > 0xFFFF) {
        return {FailureKind::BadArgument, "a module needs a USB product ID (1 to 0xFFFF; 0: any module)"};
    }
    if (product_id == 0 && serial != nullptr) {
        return {FailureKind::BadArgument, "a unit needs its module's USB product ID (1 to 0xFFFF)"};
    }
    const auto id = static_cast<std::uint16_t>(product_id);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    Lock held = lock();
    // Only unplugs from here on end the read: if the sum is 2 now, it fails once the sum is no
    // longer 2.
    const std::uint64_t unplugged = id == 0 ? 0 : unplugs(id, serial);
    // The oldest waiting reports the read takes: of its unit or module, or the oldest of all.
    const auto take = [&]() -> bool {
        // Each queue is in order already, so comparing the fronts is enough: of fronts 7, 5 and 9
        // it takes 5, then compares again.
        while (*count < capacity) {
            Module* from = nullptr;
            for (auto& [key, module] : modules_) {
                if (module.reports.empty() || !matches(key, id, serial)) continue;
                if (from == nullptr || module.reports.front().count < from->reports.front().count) from = &module;
            }
            if (from == nullptr) break;
            reports[(*count)++] = from->reports.front();
            from->reports.pop_front();
        }
        return *count > 0;
    };
    for (;;) {
        // Waiting reports go first, so a read still gets what came before a shutdown or an unplug.
        if (take()) return {};
        if (shut_down_) return {FailureKind::WrongState, "the bench was closed while the read waited"};
        if (id != 0 && unplugs(id, serial) != unplugged) {
            return {FailureKind::NotFound, "module " + product_label(id) +
                                               (serial == nullptr ? std::string() : " with serial " + *serial) +
                                               " was unplugged while the read waited for its report"};
        }
        if (reader_ && Clock::now() < deadline) {
            // The pass runs unlocked because the reports it brings are pushed under this same
            // mutex. Everything is checked afresh afterwards.
            held.unlock();
            const bool read = reader_(deadline);
            held.lock();
            if (read) continue;
            // Another reader has the turn: its pass wakes this one. Asked again after a while.
            wait_until(held, std::min(deadline, Clock::now() + kReaderRetry));
            if (Clock::now() < deadline) continue;
        } else if (wait_until(held, deadline) || Clock::now() < deadline) {
            continue;
        }
        if (take()) return {};  // one last look: a report may have come with the deadline
        return {FailureKind::TimedOut, "no input report within " + std::to_string(timeout_ms) + " ms"};
    }
}

std::size_t InputQueues::discard(std::uint32_t product_id) { return discard(product_id, nullptr); }

std::size_t InputQueues::discard(std::uint32_t product_id, const std::string* serial) {
    if (product_id > 0xFFFF) return 0;
    Lock held = lock();
    std::size_t discarded = 0;
    for (auto& [key, module] : modules_) {
        if (!matches(key, static_cast<std::uint16_t>(product_id), serial)) continue;
        discarded += module.reports.size();
        // Only the reports go; the unplug count stays, so a waiting read does not mistake a
        // discard for an unplug.
        module.reports.clear();
    }
    return discarded;
}

unsigned long long InputQueues::dropped(std::uint32_t product_id) {
    Lock held = lock();
    unsigned long long dropped = 0;
    if (product_id > 0xFFFF) return 0;
    for (const auto& [key, module] : modules_) {
        if (matches(key, static_cast<std::uint16_t>(product_id), nullptr)) dropped += module.dropped;
    }
    return dropped;
}

void InputQueues::unplugged(std::uint16_t product_id, const std::string* serial) {
    {
        Lock held = lock();
        // Makes the entry if the module has sent nothing yet, so a read waiting for its first
        // report sees the sum change.
        ++modules_[Key{product_id, serial != nullptr, serial != nullptr ? *serial : std::string()}].unplugged;
    }
    notify();
}

// The sum only grows, as no entry is removed, so two sums that differ mean an unplug in between.
std::uint64_t InputQueues::unplugs(std::uint16_t product_id, const std::string* serial) const {
    std::uint64_t unplugs = 0;
    for (const auto& [key, module] : modules_) {
        if (matches(key, product_id, serial)) unplugs += module.unplugged;
    }
    return unplugs;
}

void InputQueues::shut_down() {
    {
        Lock held = lock();
        shut_down_ = true;
    }
    notify();
}

}  // namespace kestrum::host
