/*
 * Plays the steps in order through the functions it is given, for time as well as for output. All
 * due times are measured from one start.
 */
#include "player.h"

namespace kestrum::signal {

PlayResult play_pattern(const std::vector<PatternStep>& steps, std::uint32_t repeat, const PlayClock& clock,
                        const std::function<bool(bool level)>& send,
                        const std::function<void(const PlayedStep&)>& played) {
    PlayResult result;
    result.total = static_cast<std::uint64_t>(steps.size()) * repeat;
    const Micros start = clock.now();
    Micros due = 0;
    const auto stop = [&] {
        result.interrupted = true;
        // The result tells whether this low report was written.
        result.left_low = send(false);
        return result;
    };
    for (std::uint32_t round = 0; round < repeat; ++round) {
        for (std::size_t k = 0; k < steps.size(); ++k) {
            if (!clock.sleep_until(start + due)) return stop();
            PlayedStep step;
            step.index = result.steps;
            step.round = round;
            step.step = k;
            step.level = steps[k].level;
            step.due_us = due;
            step.written = send(steps[k].level);
            step.sent_us = clock.now() - start;
            ++result.steps;
            if (played) played(step);
            if (!step.written) {
                // Returns without a low report, so left_low stays false.
                result.failed = true;
                return result;
            }
            // Steps of 100 and 50 ms are due at 0 and 100000, and the next round at 150000.
            // Widened first, as 999999999 * 1000 does not fit 32 bits.
            due += Micros{steps[k].ms} * 1000;
        }
    }
    // A stop during this last hold still counts as interrupted, though every step was sent.
    if (!clock.sleep_until(start + due)) return stop();
    return result;
}

}  // namespace kestrum::signal
