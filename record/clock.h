// The time of a recording: microseconds since it began on a monotonic clock, and the
// calendar time, both read through clocks the caller hands in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace kestrum::record {

using Micros = std::uint64_t;  // microseconds since the recording began

// The clocks of a recording: monotonic microseconds since an arbitrary start, and the
// calendar time.
struct Clocks {
    std::function<Micros()> monotonic;
    std::function<std::chrono::system_clock::time_point()> calendar;
};

// "2026-12-15T10:04:31.250Z"
std::string utc_text(std::chrono::system_clock::time_point time);
// "2026-12-15 11:04:31.250" in the machine's time zone
std::string local_text(std::chrono::system_clock::time_point time);

}  // namespace kestrum::record
