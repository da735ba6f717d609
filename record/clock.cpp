/*
 * Formats a calendar time point as date and time with milliseconds; the UTC and local forms share
 * one formatter and differ only in time zone and pattern.
 */
#include "clock.h"

#include <cstdio>
#include <ctime>

#include "platform/local_time.h"

namespace kestrum::record {

namespace {

std::string calendar_text(std::chrono::system_clock::time_point time, bool utc) {
    using namespace std::chrono;
    const auto since_epoch = duration_cast<milliseconds>(time.time_since_epoch()).count();
    auto seconds = static_cast<std::time_t>(since_epoch / 1000);
    auto ms = static_cast<int>(since_epoch % 1000);
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -250 ms
    // gives second 0 and -250, which becomes 750 ms of second -1.
    if (ms < 0) {
        ms += 1000;
        --seconds;
    }
    const std::tm parts = utc ? utc_time(seconds) : local_time(seconds);
    char text[96];
    std::snprintf(text, sizeof text, utc ? "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ" : "%04d-%02d-%02d %02d:%02d:%02d.%03d",
                  parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, ms);
    return text;
}

}  // namespace

std::string utc_text(std::chrono::system_clock::time_point time) { return calendar_text(time, true); }
std::string local_text(std::chrono::system_clock::time_point time) { return calendar_text(time, false); }

}  // namespace kestrum::record
