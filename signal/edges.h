// Edges of the modules' input lines, with debounce: one detector under kestrumctl's
// monitor --edges and the library's kestrum_watch_edges / kestrum_wait_edge (and so Python's
// wait_edge).
//
// The detector is fed the lines of each input report with the time it arrived, and told
// when time has passed; it never reads a clock itself. Per module it keeps the level of
// each of the eight lines. The first report of a module (or the first after forget())
// only sets the levels: no edge. After that, a line that reads another level starts a
// change; the change becomes an edge once the line has kept the new level for the
// debounce time (a report that shows the line back at its old level sooner drops the
// change and counts a glitch). With a debounce of 0 every change is an edge at once. An
// edge carries the time the line changed, not the time it was confirmed.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace kestrum::signal {

using Micros = std::uint64_t;  // microseconds, on whatever clock the caller feeds in

inline constexpr int kLines = 8;
inline constexpr Micros kNever = ~Micros{0};

enum class Edge : std::uint8_t { Rising = 1, Falling = 2 };
// Which edges a caller takes: a mask of Edge values.
enum EdgeKinds : unsigned { kRisingEdges = 1, kFallingEdges = 2, kBothEdges = 3 };

inline bool wanted(unsigned kinds, Edge edge) { return (kinds & static_cast<unsigned>(edge)) != 0; }
inline const char* edge_name(Edge edge) { return edge == Edge::Rising ? "rising" : "falling"; }
// "rising", "falling" or "both" to a mask; 0 for anything else.
unsigned parse_edge_kinds(const char* text);

struct EdgeEvent {
    std::uint16_t product_id = 0;
    int line = 0;  // 0..7
    Edge edge = Edge::Rising;
    Micros t_us = 0;  // when the line changed
    int level() const { return edge == Edge::Rising ? 1 : 0; }
};

struct LineCounts {
    std::uint64_t rising = 0;
    std::uint64_t falling = 0;
    std::uint64_t glitches = 0;  // changes shorter than the debounce time, dropped
};

class EdgeDetector {
public:
    explicit EdgeDetector(Micros debounce_us = 0) : debounce_us_(debounce_us) {}

    // The debounce time of one module from now on (others keep the detector's).
    void set_debounce(std::uint16_t product_id, Micros debounce_us);

    // An input report of `product_id` with its eight lines, at `t` (never earlier than the
    // time fed before). Edges confirmed by then go to *edges, oldest first.
    void sample(std::uint16_t product_id, std::uint8_t lines, Micros t, std::vector<EdgeEvent>* edges);
    // Time has reached `t`: the changes that have held for their debounce time are edges.
    void advance(Micros t, std::vector<EdgeEvent>* edges);
    // When the next waiting change becomes an edge if nothing else arrives; kNever if none waits.
    Micros next_due() const;

    // The module's levels are unknown again (it was unplugged): a waiting change is
    // dropped, and its next report only sets the levels.
    void forget(std::uint16_t product_id);
    // Counts from zero again; waiting changes are dropped, the levels kept.
    void restart(std::uint16_t product_id);

    // Whether a report of the module has set its levels, and which they are.
    bool known(std::uint16_t product_id) const;
    LineCounts counts(std::uint16_t product_id, int line) const;
    // Every module fed so far, by product ID.
    std::vector<std::uint16_t> modules() const;

private:
    struct Line {
        bool waiting = false;  // a change to the other level, not confirmed yet
        Micros since = 0;
        LineCounts counts;
    };
    struct Module {
        bool known = false;
        std::uint8_t levels = 0;
        bool own_debounce = false;
        Micros debounce_us = 0;
        Line lines[kLines];
    };
    Micros debounce(const Module& m) const { return m.own_debounce ? m.debounce_us : debounce_us_; }

    Micros debounce_us_;
    std::map<std::uint16_t, Module> modules_;
};

}  // namespace kestrum::signal
