// Edges shown as they are found (kestrumctl's monitor --edges): the input reports through
// the edge detector (signal/edges.h), the edges and at the end each line's counts as events
// of their own recorder. (The library's edges, waited for and counted: edge_waits.h.)
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "input/usb_in.h"
#include "record/recorder.h"
#include "signal/edges.h"

namespace kestrum::host {

class EdgeWatch {
public:
    // `lines`: the lines shown, line N in bit N; `kinds`: a mask of signal::EdgeKinds.
    EdgeWatch(record::Recorder& shown, unsigned kinds, std::uint8_t lines, std::uint32_t debounce_ms);

    // A report that arrived at `t` (the recording's microseconds). false once the events
    // could not be written.
    bool report(const usb_in_report& report, record::Micros t);
    // Time has reached `t`: changes held long enough are shown.
    bool advance(record::Micros t);
    // The module was unplugged: its levels are unknown until its next report.
    void unplugged(std::uint16_t product_id) { detector_.forget(product_id); }
    // How long a wait that starts at `now` may last before a change becomes an edge.
    std::chrono::milliseconds slice(record::Micros now, std::chrono::milliseconds longest) const;
    // Edges shown so far.
    std::uint32_t shown() const { return shown_; }
    // At the end: the counts of every line shown, of the modules seen and of `present`.
    bool summary(record::Micros t, const std::vector<std::uint16_t>& present);

private:
    bool show(const std::vector<signal::EdgeEvent>& edges);

    record::Recorder& recorder_;
    unsigned kinds_;
    std::uint8_t lines_;
    signal::EdgeDetector detector_;
    std::uint32_t shown_ = 0;
};

}  // namespace kestrum::host
