// The edges of every module's input lines as an engine sees them (signal/edges.h), and of
// the watched modules those not taken yet: the library's kestrum_watch_edges,
// kestrum_wait_edge and kestrum_edge_counts, and per unit (kestrum_unit_watch_edges, ...)
// the edges of one unit among several of a product ID: a unit's lines are those of its own
// reports and of its product ID's reports that do not say their unit (see input_queue.h).
// Fed with every report under the input queues' lock, and waited on there.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "failure.h"
#include "input_queue.h"
#include "signal/edges.h"

namespace kestrum::host {

class EdgeWaits {
public:
    // Edges kept per watched module that nobody took; beyond that the oldest go.
    static constexpr std::size_t kCapacity = 4096;
    // The longest debounce time, in milliseconds: an hour.
    static constexpr std::uint32_t kMaxDebounceMs = 3600000;

    // `now_us`: the engine's clock; `start`: its time 0 on the steady clock.
    EdgeWaits(InputQueues& queues, std::function<long long()> now_us, InputQueues::Clock::time_point start)
        : queues_(queues), now_us_(std::move(now_us)), start_(start) {}

    // Under the queues' lock: a report's input lines at `t_us` (`serial`: the unit that sent
    // it, null when the report does not say); a module (with `serial`, that unit) unplugged.
    void sample(std::uint16_t product_id, const std::string* serial, std::uint8_t lines, long long t_us);
    void forget(std::uint16_t product_id, const std::string* serial = nullptr);

    // Watches the edges of `product_id` from now on with `debounce_ms`, its counts from 0.
    // When nothing was heard of the module yet, `ask` sends it an input request (true when
    // written) and the watch waits up to 1000 ms for the answer, which sets the levels the
    // edges start from (TimedOut when none comes; `explain` says why a request failed).
    // Each call with `serial` (null: the product ID's edges) acts on that unit's.
    Failure watch(std::uint16_t product_id, std::uint32_t debounce_ms, const std::function<bool()>& ask,
                  const std::function<Failure()>& explain, const std::string* serial = nullptr);
    // The oldest edge of `line` (-1: any) of `kinds` (signal::EdgeKinds) not taken yet,
    // within `timeout_ms`; edges of the line before it are passed over.
    Failure wait(std::uint16_t product_id, int line, unsigned kinds, int timeout_ms, signal::EdgeEvent* found,
                 const std::string* serial = nullptr);
    Failure counts(std::uint16_t product_id, int line, signal::LineCounts* counts, const std::string* serial = nullptr);

private:
    // A product ID's lines (no serial) or one unit's.
    using Key = std::pair<std::uint16_t, std::optional<std::string>>;
    struct Lines {
        signal::EdgeDetector detector;  // of this key's module alone
        bool watched = false;
        std::deque<signal::EdgeEvent> edges;  // found while watched, not taken
    };
    static Key key_of(std::uint16_t product_id, const std::string* serial) {
        return {product_id, serial ? std::optional<std::string>(*serial) : std::nullopt};
    }
    void sample(Lines& lines, std::uint16_t product_id, std::uint8_t levels, signal::Micros t);
    void found(Lines& lines, const std::vector<signal::EdgeEvent>& edges);
    void advance();  // under the lock
    signal::Micros next_due() const;
    Failure not_watched(std::uint16_t product_id, const std::string* serial) const;

    InputQueues& queues_;
    std::function<long long()> now_us_;
    InputQueues::Clock::time_point start_;
    std::map<Key, Lines> lines_;
};

}  // namespace kestrum::host
