/*
 * Turns a pattern's high and low levels into signed output codes and hands them to
 * signal::play_pattern, which keeps the time.
 */
#include "play.h"

#include <mutex>

#include "module/usb_io.h"
#include "module/usb_io_ext.h"
#include "session.h"

namespace kestrum::host {

signal::PlayResult play_output(ProductId id, int output, const std::vector<signal::PatternStep>& steps,
                               std::uint32_t repeat, const signal::PlayClock& clock,
                               const std::function<void(const signal::PlayedStep&)>& played) {
    {
        // One lock covers the check and the opening, and is released before the pattern plays, so
        // it is not held through the pauses between steps.
        std::lock_guard<std::recursive_mutex> lock(module_lock());
        if (usb_io_slot_status(id) != 1) usb_io_init(id);
    }
    const auto send = [id, output](bool level) {
        // The sign carries the level: output 3 is sent as 3 for high and -3 for low.
        const auto code = static_cast<signed char>(level ? output : -output);
        return usb_io_output(id, 0, code, 0, 0, 0) != 0;
    };
    return signal::play_pattern(steps, repeat, clock, send, played);
}

signal::PlayResult play_output(const OutputPath& path, int output, const std::vector<signal::PatternStep>& steps,
                               std::uint32_t repeat, const signal::PlayClock& clock) {
    // Both functions of the path must be set here, as calling an empty std::function throws.
    path.open();
    const auto send = [&](bool level) { return path.send(static_cast<signed char>(level ? output : -output)); };
    return signal::play_pattern(steps, repeat, clock, send, {});
}

}  // namespace kestrum::host
