/*
 * Turns sampled line levels into debounced edges, with the state of each module kept in modules_.
 * sample() starts and drops waiting changes, while advance() flips the stored level and makes the
 * event. When no report comes, the caller can use next_due() to know when to call advance().
 */
#include "edges.h"

#include <algorithm>
#include <cstring>

namespace kestrum::signal {

unsigned parse_edge_kinds(const char* text) {
    if (std::strcmp(text, "rising") == 0) return kRisingEdges;
    if (std::strcmp(text, "falling") == 0) return kFallingEdges;
    if (std::strcmp(text, "both") == 0) return kBothEdges;
    return 0;
}

void EdgeDetector::set_debounce(std::uint16_t product_id, Micros debounce_us) {
    Module& m = modules_[product_id];
    m.own_debounce = true;
    m.debounce_us = debounce_us;
}

void EdgeDetector::sample(std::uint16_t product_id, std::uint8_t lines, Micros t, std::vector<EdgeEvent>* edges) {
    // Changes whose time is up are confirmed before the new levels are compared. With a debounce
    // of 5000, a line that changed at 1000 and is back at 6000 gives an edge at 1000 and starts a
    // new change, not a glitch.
    advance(t, edges);
    Module& m = modules_[product_id];
    if (!m.known) {
        m.known = true;
        m.levels = lines;
        for (Line& line : m.lines) line.waiting = false;
        return;
    }
    for (int k = 0; k < kLines; ++k) {
        Line& line = m.lines[k];
        const bool now = (lines >> k) & 1;
        const bool level = (m.levels >> k) & 1;
        if (line.waiting && now == level) {
            line.waiting = false;  // back before the debounce time was up
            ++line.counts.glitches;
        } else if (!line.waiting && now != level) {
            line.waiting = true;
            line.since = t;
        }
    }
    // Without this, a change with no debounce would wait for the next call.
    if (debounce(m) == 0) advance(t, edges);
}

void EdgeDetector::advance(Micros t, std::vector<EdgeEvent>* edges) {
    // Only the events added by this call are sorted; those already in *edges keep their place.
    const std::size_t first = edges->size();
    for (auto& [id, m] : modules_) {
        const Micros wait = debounce(m);
        for (int k = 0; k < kLines; ++k) {
            Line& line = m.lines[k];
            // The times are unsigned: without the middle test, a t before since would wrap to a
            // huge wait and confirm the change.
            if (!line.waiting || t < line.since || t - line.since < wait) continue;
            line.waiting = false;
            m.levels = static_cast<std::uint8_t>(m.levels ^ (1u << k));
            EdgeEvent e;
            e.product_id = id;
            e.line = k;
            e.edge = ((m.levels >> k) & 1) ? Edge::Rising : Edge::Falling;
            e.t_us = line.since;
            ++(e.edge == Edge::Rising ? line.counts.rising : line.counts.falling);
            edges->push_back(e);
        }
    }
    // Oldest first; at one time, by module and line.
    std::stable_sort(edges->begin() + static_cast<std::ptrdiff_t>(first), edges->end(),
                     [](const EdgeEvent& a, const EdgeEvent& b) { return a.t_us < b.t_us; });
}

Micros EdgeDetector::next_due() const {
    Micros due = kNever;
    for (const auto& [id, m] : modules_) {
        for (const Line& line : m.lines) {
            if (line.waiting) due = std::min(due, line.since + debounce(m));
        }
    }
    return due;
}

void EdgeDetector::forget(std::uint16_t product_id) {
    const auto found = modules_.find(product_id);
    if (found == modules_.end()) return;
    // The counts and the module's own debounce time are kept.
    found->second.known = false;
    for (Line& line : found->second.lines) line.waiting = false;
}

void EdgeDetector::restart(std::uint16_t product_id) {
    Module& m = modules_[product_id];
    for (Line& line : m.lines) line = Line{};
}

bool EdgeDetector::known(std::uint16_t product_id) const {
    const auto found = modules_.find(product_id);
    return found != modules_.end() && found->second.known;
}

LineCounts EdgeDetector::counts(std::uint16_t product_id, int line) const {
    // Looked up with find(), since [] would add a module just by asking. An unknown module or line
    // gives zeros.
    const auto found = modules_.find(product_id);
    if (found == modules_.end() || line < 0 || line >= kLines) return {};
    return found->second.lines[line].counts;
}

std::vector<std::uint16_t> EdgeDetector::modules() const {
    std::vector<std::uint16_t> ids;
    for (const auto& [id, m] : modules_) ids.push_back(id);
    return ids;
}

}  // namespace kestrum::signal
