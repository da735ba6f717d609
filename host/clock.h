// The system's clocks for a recording: steady microseconds and the calendar time.
#pragma once

#include <chrono>

#include "record/clock.h"

namespace kestrum::host {

// A steady-clock time on system_clocks()' monotonic scale.
inline record::Micros monotonic_micros(std::chrono::steady_clock::time_point t) {
    return static_cast<record::Micros>(
        std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
}

inline record::Clocks system_clocks() {
    return {[] { return monotonic_micros(std::chrono::steady_clock::now()); },
            [] { return std::chrono::system_clock::now(); }};
}

}  // namespace kestrum::host
