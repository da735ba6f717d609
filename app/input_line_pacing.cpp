/*
 * Two flags carry the state: line() raises timer_running_ and then held_, tick() lowers them in
 * the opposite order, one per tick, and painted() turns the cost of each paint into the next
 * period.
 */
#include "input_line_pacing.h"

namespace kestrum {

InputLinePacing::Line InputLinePacing::line() {
    if (!timer_running_) {
        timer_running_ = true;
        return Line::PaintNow;
    }
    if (held_) return Line::Hold;
    held_ = true;
    return Line::StartHolding;
}

InputLinePacing::Tick InputLinePacing::tick() {
    if (held_) {
        held_ = false;
        return Tick::Paint;
    }
    timer_running_ = false;
    return Tick::Stop;
}

void InputLinePacing::painted(std::uint64_t micros) { period_ms_ = period_for(micros); }

void InputLinePacing::closed() {
    timer_running_ = false;
    held_ = false;
}

std::uint32_t InputLinePacing::period_for(std::uint64_t micros) {
    if (micros >= std::uint64_t{kSlowestMs} * 1000) return kSlowestMs;  // and no overflow below
    // Whole milliseconds, rounded up, of kPaintShare paints.
    const std::uint64_t ms = (micros * kPaintShare + 999) / 1000;
    // A 1000 microsecond paint gives 50 ms; one of 300 gives 15, raised to 16.
    if (ms <= kFrameMs) return kFrameMs;
    if (ms >= kSlowestMs) return kSlowestMs;
    return static_cast<std::uint32_t>(ms);
}

}  // namespace kestrum
