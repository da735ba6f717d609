/*
 * Turns input reports and the passing of time into recorded edge events. report() and advance()
 * both drive one detector and pass what it finds to show(), which filters by line and kind before
 * recording. slice() tells the waiting loop when advance() is next worth calling, and summary()
 * records the counts per line.
 */
#include "edge_watch.h"

#include <algorithm>

namespace kestrum::host {

EdgeWatch::EdgeWatch(record::Recorder& shown, unsigned kinds, std::uint8_t lines, std::uint32_t debounce_ms)
    : recorder_(shown), kinds_(kinds), lines_(lines), detector_(signal::Micros{debounce_ms} * 1000) {}

bool EdgeWatch::report(const usb_in_report& report, record::Micros t) {
    std::vector<signal::EdgeEvent> edges;
    detector_.sample(static_cast<std::uint16_t>(report.pid), report.button, t, &edges);
    return show(edges);
}

bool EdgeWatch::advance(record::Micros t) {
    std::vector<signal::EdgeEvent> edges;
    detector_.advance(t, &edges);
    return show(edges);
}

bool EdgeWatch::show(const std::vector<signal::EdgeEvent>& edges) {
    bool written = true;
    for (const signal::EdgeEvent& e : edges) {
        if (((lines_ >> e.line) & 1) == 0 || !signal::wanted(kinds_, e.edge)) continue;
        record::Event event;
        event.kind = record::Event::Kind::Edge;
        event.product_id = e.product_id;
        event.input_line = e.line;
        event.rising = e.edge == signal::Edge::Rising;
        // Stamped with the edge's own time, not that of the call that found it. record() stands
        // before the && so that one failed write does not keep later edges from being tried.
        written = recorder_.record(event, e.t_us) && written;
        ++shown_;
    }
    return written;
}

// Whole milliseconds, rounded up: 1 microsecond left gives 1 ms and 1001 give 2. Rounding down
// would return 0 for the last fraction of a millisecond and make the caller spin.
std::chrono::milliseconds EdgeWatch::slice(record::Micros now, std::chrono::milliseconds longest) const {
    const signal::Micros due = detector_.next_due();
    if (due == signal::kNever) return longest;
    if (due <= now) return std::chrono::milliseconds(0);
    // Rounded up: a wait that ends a little early only loops once more.
    const auto left = std::chrono::milliseconds((due - now + 999) / 1000);
    return std::min(left, longest);
}

bool EdgeWatch::summary(record::Micros t, const std::vector<std::uint16_t>& present) {
    std::vector<std::uint16_t> modules = detector_.modules();
    // Adds the modules the detector does not list, without duplicates, so that a module that sent
    // no report still gets its lines in the summary.
    for (const std::uint16_t id : present) {
        if (std::find(modules.begin(), modules.end(), id) == modules.end()) modules.push_back(id);
    }
    std::sort(modules.begin(), modules.end());
    bool written = true;
    for (const std::uint16_t id : modules) {
        for (int line = 0; line < signal::kLines; ++line) {
            if (((lines_ >> line) & 1) == 0) continue;
            // Taken straight from the detector, so the counts cover both directions and glitches
            // even when kinds_ hid some of those edges.
            const signal::LineCounts counts = detector_.counts(id, line);
            record::Event event;
            event.kind = record::Event::Kind::EdgeCounts;
            event.product_id = id;
            event.input_line = line;
            event.rising_edges = counts.rising;
            event.falling_edges = counts.falling;
            event.glitches = counts.glitches;
            written = recorder_.record(event, t) && written;
        }
    }
    return written;
}

}  // namespace kestrum::host
