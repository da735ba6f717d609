// The calendar time of the machine's time zone, and of UTC, thread-safe on every system.
#pragma once

#include <ctime>

namespace kestrum {

inline std::tm local_time(std::time_t seconds) {
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    return local;
}

inline std::tm utc_time(std::time_t seconds) {
    std::tm utc{};
#if defined(_WIN32)
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    return utc;
}

}  // namespace kestrum
