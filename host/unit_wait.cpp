/*
 * Waits for a unit to appear or vanish by giving the session's wait a single stop callback that
 * combines interruption, giving up and the deadline. The outcome then becomes a Failure, empty on
 * success or with text naming the unit.
 */
#include "unit_wait.h"

#include <chrono>
#include <string>

#include "protocol/product_id.h"

namespace kestrum::host {

Failure wait_for_unit(Session& session, const WatchedHid::Unit& unit, bool gone, int timeout_ms,
                      const std::function<bool()>& interrupted, const std::function<bool()>& give_up) {
    using Clock = std::chrono::steady_clock;
    // A negative timeout sets the clock's largest time point, which the comparison in the callback
    // does not reach in practice.
    const Clock::time_point deadline =
        timeout_ms >= 0 ? Clock::now() + std::chrono::milliseconds(timeout_ms) : Clock::time_point::max();
    bool stopped = false;
    Failure failure;
    const bool reached = session.wait_for_module(
        unit, gone,
        [&] {
            // Set by the interruption alone, so a stop through give_up or the deadline carries no
            // "interrupted: " prefix.
            stopped = interrupted && interrupted();
            return stopped || (give_up && give_up()) || Clock::now() >= deadline;
        },
        &failure);
    // A failure of the list itself comes before the wait's result, so it is not reported as a
    // time-out.
    if (failure) return failure;
    if (reached) return {};
    const std::string name =
        product_label(unit.product_id) + (unit.serial.empty() ? "" : " with serial " + unit.serial);
    return {FailureKind::TimedOut, std::string(stopped ? "interrupted: " : "") + "module " + name +
                                       (gone ? " did not go" : " did not come") +
                                       (timeout_ms >= 0 ? " within " + std::to_string(timeout_ms) + " ms" : "")};
}

}  // namespace kestrum::host
