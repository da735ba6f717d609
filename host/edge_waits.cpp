#include "edge_waits.h"

#include <algorithm>
#include <string>

#include "protocol/product_id.h"

namespace kestrum::host {
namespace {

std::string module_text(std::uint16_t product_id) { return "module " + product_label(product_id); }

}  // namespace

void EdgeWaits::sample(std::uint16_t product_id, std::uint8_t lines, long long t_us) {
    std::vector<signal::EdgeEvent> edges;
    detector_.sample(product_id, lines, static_cast<signal::Micros>(t_us), &edges);
    found(edges);
}

void EdgeWaits::found(const std::vector<signal::EdgeEvent>& edges) {
    for (const signal::EdgeEvent& e : edges) {
        const auto watched = watched_.find(e.product_id);
        if (watched == watched_.end()) continue;
        if (watched->second.size() == kCapacity) watched->second.pop_front();
        watched->second.push_back(e);
    }
}

void EdgeWaits::advance() {
    std::vector<signal::EdgeEvent> edges;
    detector_.advance(static_cast<signal::Micros>(now_us_()), &edges);
    found(edges);
}

Failure EdgeWaits::not_watched(std::uint16_t product_id) const {
    return {FailureKind::WrongState,
            "the edges of " + module_text(product_id) + " are not watched: call kestrum_watch_edges first"};
}

Failure EdgeWaits::watch(std::uint16_t product_id, std::uint32_t debounce_ms, const std::function<bool()>& ask,
                         const std::function<Failure()>& explain) {
    if (debounce_ms > kMaxDebounceMs) {
        return {FailureKind::BadArgument, "the debounce time is 0 to " + std::to_string(kMaxDebounceMs) + " ms"};
    }
    const auto deadline = InputQueues::Clock::now() + std::chrono::seconds(1);
    InputQueues::Lock lock = queues_.lock();
    detector_.set_debounce(product_id, signal::Micros{debounce_ms} * 1000);
    detector_.restart(product_id);
    watched_[product_id].clear();
    if (detector_.known(product_id)) return {};
    // Nothing heard from the module yet: its answer to an input request sets the levels.
    lock.unlock();
    if (!ask()) {
        Failure why = explain();
        if (!why) why = {FailureKind::WriteFailed, "the input request failed"};
        why.message = module_text(product_id) + ": its edges are watched, but " + why.message;
        return why;
    }
    lock.lock();
    while (!detector_.known(product_id) && !queues_.closed()) {
        if (!queues_.wait_until(lock, deadline) && InputQueues::Clock::now() >= deadline) break;
    }
    if (detector_.known(product_id)) return {};
    return {FailureKind::TimedOut, module_text(product_id) +
                                       " did not answer the input request within 1000 ms: its first report will set "
                                       "the levels its edges start from"};
}

Failure EdgeWaits::wait(std::uint16_t product_id, int line, unsigned kinds, int timeout_ms,
                        signal::EdgeEvent* edge) {
    using Clock = InputQueues::Clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    InputQueues::Lock lock = queues_.lock();
    const auto watched = watched_.find(product_id);
    if (watched == watched_.end()) return not_watched(product_id);
    std::deque<signal::EdgeEvent>& edges = watched->second;
    const std::uint64_t unplugged = queues_.unplugs(product_id);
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
        if (take()) return {};
        if (queues_.closed()) return {FailureKind::WrongState, "the bench was closed while the wait for an edge went on"};
        if (queues_.unplugs(product_id) != unplugged) {
            return {FailureKind::NotFound, module_text(product_id) + " was unplugged while the wait for its edge went on"};
        }
        // Wake when a waiting change becomes an edge, if that is before the deadline.
        auto until = deadline;
        const signal::Micros due = detector_.next_due();
        if (due != signal::kNever) until = std::min(until, start_ + std::chrono::microseconds(due));
        if (!queues_.wait_until(lock, until) && Clock::now() >= deadline) {
            return take() ? Failure{} : timed_out;
        }
    }
}

Failure EdgeWaits::counts(std::uint16_t product_id, int line, signal::LineCounts* counts) {
    InputQueues::Lock lock = queues_.lock();
    if (watched_.find(product_id) == watched_.end()) return not_watched(product_id);
    advance();
    *counts = detector_.counts(product_id, line);
    return {};
}

}  // namespace kestrum::host
