// The system's clocks for a recording: steady microseconds and the calendar time.
#pragma once

#include <chrono>

#include "record/clock.h"

namespace kestrum::host {

inline record::Clocks system_clocks() {
    return {[] {
                return static_cast<record::Micros>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                       std::chrono::steady_clock::now().time_since_epoch())
                                                       .count());
            },
            [] { return std::chrono::system_clock::now(); }};
}

}  // namespace kestrum::host
