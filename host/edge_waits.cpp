/*
 * Keeps one debouncing detector for each product ID and for each unit heard of, and queues the
 * edges of those being watched until wait() takes them. Reports come in through sample(); time
 * alone can also turn a held change into an edge, which advance() collects before wait() and
 * counts() look. The input queues' lock guards all of it: sample() and forget() expect the caller
 * to hold it, while watch(), wait() and counts() take it themselves. wait() and counts() need an
 * earlier watch() with the same product ID and serial.
 */
#include "edge_waits.h"

#include <algorithm>
#include <string>

#include "protocol/product_id.h"

namespace kestrum::host {
namespace {

std::string module_text(std::uint16_t product_id, const std::string* serial = nullptr) {
    return "module " + product_label(product_id) + (serial ? " with serial " + *serial : std::string());
}

}  // namespace

void EdgeWaits::sample(std::uint16_t product_id, const std::string* serial, std::uint8_t lines, long long t_us) {
    const auto t = static_cast<signal::Micros>(t_us);
    // Entries are created and fed whether or not anyone watches, so a later watch() of a module
    // already heard from knows its levels and need not ask.
    sample(lines_[key_of(product_id, nullptr)], product_id, lines, t);
    if (serial != nullptr) {
        sample(lines_[key_of(product_id, serial)], product_id, lines, t);
        return;
    }
    // A report that does not say its unit is every unit's of its product ID.
    for (auto& [key, unit] : lines_) {
        // The test of key.second skips the product ID's own entry, which has already been given
        // this report above.
        if (key.first == product_id && key.second) sample(unit, product_id, lines, t);
    }
}

void EdgeWaits::sample(Lines& lines, std::uint16_t product_id, std::uint8_t levels, signal::Micros t) {
    std::vector<signal::EdgeEvent> edges;
    lines.detector.sample(product_id, levels, t, &edges);
    found(lines, edges);
}

void EdgeWaits::forget(std::uint16_t product_id, const std::string* serial) {
    for (auto& [key, lines] : lines_) {
        if (key.first != product_id) continue;
        // A unit that goes is forgotten as a unit and as its product ID; one that does not
        // say which it was, as every unit of the ID.
        if (serial == nullptr || !key.second || *key.second == *serial) lines.detector.forget(product_id);
    }
}

void EdgeWaits::found(Lines& lines, const std::vector<signal::EdgeEvent>& edges) {
    // The detector has run by now even when nobody watches, so its levels stay current; only the
    // edges are dropped.
    if (!lines.watched) return;
    for (const signal::EdgeEvent& e : edges) {
        // At 4096 waiting edges the oldest makes room, so the queue never grows past kCapacity.
        if (lines.edges.size() == kCapacity) lines.edges.pop_front();
        lines.edges.push_back(e);
    }
}

// The clock read here must be on the same scale as the times given to sample(), since the
// detectors compare the two.
void EdgeWaits::advance() {
    const auto now = static_cast<signal::Micros>(now_us_());
    for (auto& [key, lines] : lines_) {
        std::vector<signal::EdgeEvent> edges;
        lines.detector.advance(now, &edges);
        found(lines, edges);
    }
}

signal::Micros EdgeWaits::next_due() const {
    signal::Micros due = signal::kNever;
    for (const auto& [key, lines] : lines_) due = std::min(due, lines.detector.next_due());
    return due;
}

Failure EdgeWaits::not_watched(std::uint16_t product_id, const std::string* serial) const {
    return {FailureKind::WrongState, "the edges of " + module_text(product_id) + " are not watched" +
                                         (serial ? " (the unit with serial " + *serial + ")" : std::string()) +
                                         ": call " + (serial ? "kestrum_unit_watch_edges" : "kestrum_watch_edges") +
                                         " first"};
}

// Starting again on a module already watched discards its untaken edges and applies the new
// debounce time. The watch stays on when the request fails or times out, so wait() can still be
// called afterwards.
Failure EdgeWaits::watch(std::uint16_t product_id, std::uint32_t debounce_ms, const std::function<bool()>& ask,
                         const std::function<Failure()>& explain, const std::string* serial) {
    if (debounce_ms > kMaxDebounceMs) {
        return {FailureKind::BadArgument, "the debounce time is 0 to " + std::to_string(kMaxDebounceMs) + " ms"};
    }
    // Set before the request goes out, so the time spent sending it counts towards the one second.
    const auto deadline = InputQueues::Clock::now() + std::chrono::seconds(1);
    InputQueues::Lock lock = queues_.lock();
    Lines& lines = lines_[key_of(product_id, serial)];  // std::map: stays where it is
    lines.detector.set_debounce(product_id, signal::Micros{debounce_ms} * 1000);
    lines.detector.restart(product_id);
    lines.watched = true;
    lines.edges.clear();
    if (lines.detector.known(product_id)) return {};
    // Nothing heard from the module yet: its answer to an input request sets the levels.
    lock.unlock();
    // Asked with the lock released: the answer arrives through sample(), which runs under that
    // same lock.
    if (!ask()) {
        Failure why = explain();
        // The explanation may find nothing wrong by the time it is asked for; a failed request
        // must still return a failure.
        if (!why) why = {FailureKind::WriteFailed, "the input request failed"};
        why.message = module_text(product_id, serial) + ": its edges are watched, but " + why.message;
        return why;
    }
    lock.lock();
    // Any report can end a wait, not just this module's, so the detector is asked again each time
    // round.
    while (!lines.detector.known(product_id) && !queues_.closed()) {
        if (!queues_.wait_until(lock, deadline) && InputQueues::Clock::now() >= deadline) break;
    }
    if (lines.detector.known(product_id)) return {};
    return {FailureKind::TimedOut, module_text(product_id, serial) +
                                       " did not answer the input request within 1000 ms: its first report will set "
                                       "the levels its edges start from"};
}

Failure EdgeWaits::wait(std::uint16_t product_id, int line, unsigned kinds, int timeout_ms, signal::EdgeEvent* edge,
                        const std::string* serial) {
    using Clock = InputQueues::Clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    InputQueues::Lock lock = queues_.lock();
    const auto watched = lines_.find(key_of(product_id, serial));
    if (watched == lines_.end() || !watched->second.watched) return not_watched(product_id, serial);
    // Stays valid while the lock is released during waits, because entries are not erased from the
    // map.
    std::deque<signal::EdgeEvent>& edges = watched->second.edges;
    // Compared again after each wake: a changed count means the module went away during this wait,
    // even if it is already back.
    const std::uint64_t unplugged = queues_.unplugs(product_id, serial);
    // The oldest edge of the line and kind; older ones of the line are passed over.
    const auto take = [&] {
        advance();
        for (auto e = edges.begin(); e != edges.end(); ++e) {
            if (line >= 0 && e->line != line) continue;
            if (!signal::wanted(kinds, e->edge)) continue;
            *edge = *e;
            const auto passed = std::remove_if(edges.begin(), e + 1,
                                               [&](const signal::EdgeEvent& x) { return line < 0 || x.line == line; });
            edges.erase(passed, e + 1);
            return true;
        }
        return false;
    };
    const Failure timed_out{FailureKind::TimedOut, "no edge within " + std::to_string(timeout_ms) + " ms"};
    for (;;) {
        // Looked at first, so an edge already found is returned even if the bench has closed or
        // the module has gone.
        if (take()) return {};
        if (queues_.closed()) return {FailureKind::WrongState, "the bench was closed while the wait for an edge went on"};
        if (queues_.unplugs(product_id, serial) != unplugged) {
            return {FailureKind::NotFound,
                    module_text(product_id, serial) + " was unplugged while the wait for its edge went on"};
        }
        // Wake when a waiting change becomes an edge, if that is before the deadline.
        auto until = deadline;
        const signal::Micros due = next_due();
        // Due times count from the engine's time 0; adding start_ puts them on the steady clock
        // that the deadline uses.
        if (due != signal::kNever) until = std::min(until, start_ + std::chrono::microseconds(due));
        if (!queues_.wait_until(lock, until) && Clock::now() >= deadline) {
            // One last look, for a change whose debounce time ran out just as the deadline came.
            return take() ? Failure{} : timed_out;
        }
    }
}

Failure EdgeWaits::counts(std::uint16_t product_id, int line, signal::LineCounts* counts, const std::string* serial) {
    InputQueues::Lock lock = queues_.lock();
    const auto watched = lines_.find(key_of(product_id, serial));
    if (watched == lines_.end() || !watched->second.watched) return not_watched(product_id, serial);
    // Brings the counts up to now, including changes that have been held long enough since the
    // last report.
    advance();
    *counts = watched->second.detector.counts(product_id, line);
    return {};
}

}  // namespace kestrum::host
