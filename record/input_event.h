// An input report as a recorded event: the one place where a decoded report becomes what
// kestrumctl's monitor and `input --json` and the library's traces write of it.
#pragma once

#include <cstdint>
#include <string>

#include "input/usb_in.h"
#include "json_text.h"
#include "recorder.h"

namespace kestrum::record {

// The report with its running count and the input line as the dialog shows it.
Event input_event(const usb_in_report& report, std::int32_t count);

// Its fields in JSON, in this order: line, pid, status, button, mask, count.
void input_json(Json& object, const Event& event);

// The recorder's whole JSON line of an input event (without the newline), byte for byte
// what json_line() makes of {"event":"input", "seq", "t_us", "utc", "time", input_json()},
// written straight into a string: a monitor prints one for every report it hears.
std::string input_json_line(const Event& event, std::uint64_t seq, std::uint64_t t_us, const std::string& utc,
                            const std::string& time);

}  // namespace kestrum::record
