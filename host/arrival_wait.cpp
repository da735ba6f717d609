#include "arrival_wait.h"

#include <algorithm>

#include "engine.h"

namespace kestrum::host {

bool ArrivalWait::run(Engine& engine, std::chrono::steady_clock::time_point deadline) const {
    using Clock = std::chrono::steady_clock;
    constexpr int kLateReports = 64;  // looked at after the deadline, at most
    int late = 0;
    bool settled = false;
    while (!(interrupted && interrupted())) {
        std::chrono::milliseconds slice = kSlice;
        if (tick && tick(&slice)) return true;
        const Clock::time_point now = Clock::now();
        const auto left = now < deadline ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                                         : std::chrono::milliseconds(0);
        // Everything in the order the engine's reading thread heard it: what happened on the
        // way to a report comes before it.
        Arrival a;
        const bool got = engine.next_arrival(&a, std::min(left, slice));
        const bool report = got && a.kind == Arrival::Kind::Report;
        if (got && !report) {
            if (a.kind == Arrival::Kind::Change) {
                if (changed && !changed(a.change)) return false;
            } else if (notice) {
                notice(a);
            }
        }
        if (report && take(a.report)) return true;
        if (Clock::now() >= deadline) {
            // Time is up: what has arrived is still looked at (so many, at most; a notice or a
            // change may stand before the report), and once nothing is waiting, once more with
            // what reached the engine's reading thread by now.
            if (got) {
                if (++late > kLateReports) return false;
            } else {
                if (settled) return false;
                settled = true;
                engine.settle();
            }
        }
    }
    return false;
}

}  // namespace kestrum::host
