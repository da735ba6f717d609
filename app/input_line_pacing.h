// When the status bar paints the input line.
//
// Every input report still sets the bar's text at once (so its text is always the latest
// line with its count), but painting waits for the display: the first line after a quiet
// spell paints at once and starts a timer; the first line that comes while the timer runs
// stops the bar's painting, and the next tick lets it paint again, with the latest line.
// A tick that finds nothing new stops the timer, so a quiet dialog has no timer at all.
//
// The timer's period is a display frame, longer when a paint takes long (a busy display
// server): painting then takes a small share of the dialog's time (1/kPaintShare, unless
// one paint takes longer than kSlowestMs/kPaintShare).
// Portable: the dialog makes the calls and does what they answer.
#pragma once

#include <cstdint>

namespace kestrum {

class InputLinePacing {
public:
    static constexpr std::uint32_t kFrameMs = 16;  // about 60 Hz
    static constexpr std::uint32_t kSlowestMs = 250;
    // A paint may take at most 1/kPaintShare of the period (2 %).
    static constexpr std::uint32_t kPaintShare = 50;

    enum class Line {
        PaintNow,      // set the text and let it paint; then start the timer with period_ms()
        StartHolding,  // stop the bar's painting, then set the text; the timer runs already
        Hold,          // set the text: the bar's painting is stopped already
    };
    enum class Tick {
        Paint,  // let the bar paint again and paint it now; keep the timer at period_ms()
        Stop,   // nothing new since the last paint: stop the timer
    };

    // A new line for the bar.
    Line line();
    // The timer fired.
    Tick tick();
    // How long the last paint took, in microseconds: sets the timer's period.
    void painted(std::uint64_t micros);
    // The window closed; its timer went with it.
    void closed();

    bool timer_running() const { return timer_running_; }
    std::uint32_t period_ms() const { return period_ms_; }

    // The timer's period for a paint of `micros` microseconds.
    static std::uint32_t period_for(std::uint64_t micros);

private:
    bool timer_running_ = false;
    bool held_ = false;
    std::uint32_t period_ms_ = kFrameMs;
};

}  // namespace kestrum
