// Playing an output pattern (steps.h) on one output, timed by the host: kestrumctl's
// pattern, the library's kestrum_play and Python's Module.play all play through here.
//
// Step k is due at the start plus the times of the steps before it (over every round), so
// a late step does not shift the ones after it; each step is one output report, sent when
// it is due (at once when the one before took longer than its time). After the last step
// the player holds its level for its time, then returns: the output stays at the last
// step's level. Interrupted (Ctrl+C, a stop), the player drives the output low with one
// more report and returns: a pattern never ends halfway at a level nobody chose.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "edges.h"
#include "steps.h"

namespace kestrum::signal {

// The player's view of time: microseconds on a monotonic clock, and a wait until a time
// that returns false when the play is to stop.
struct PlayClock {
    std::function<Micros()> now;
    std::function<bool(Micros until)> sleep_until;
};

// One step as it was played.
struct PlayedStep {
    std::uint64_t index = 0;  // over all rounds
    std::uint32_t round = 0;
    std::size_t step = 0;
    bool level = false;
    Micros due_us = 0;   // when it was due, from the start of the play
    Micros sent_us = 0;  // when its report was written, from the start of the play
    bool written = false;
};

struct PlayResult {
    std::uint64_t steps = 0;   // steps played (written or not)
    std::uint64_t total = 0;   // steps of all rounds
    bool interrupted = false;  // stopped before the end; the output was then driven low
    bool left_low = false;     // interrupted and the low report was written
    bool failed = false;       // a step's report could not be written: the play stopped there
};

// Plays `steps` `repeat` times (1 or more). `send(level)` writes one output report and
// says whether it was written; `played` hears every step.
PlayResult play_pattern(const std::vector<PatternStep>& steps, std::uint32_t repeat, const PlayClock& clock,
                        const std::function<bool(bool level)>& send,
                        const std::function<void(const PlayedStep&)>& played = {});

}  // namespace kestrum::signal
