// An input report as a recorded event: the one place where a decoded report becomes what
// kestrumctl's monitor and `input --json` and the library's traces write of it.
#pragma once

#include <cstdint>

#include "input/usb_in.h"
#include "json_text.h"
#include "recorder.h"

namespace kestrum::record {

// The report with its running count and the input line as the dialog shows it.
Event input_event(const usb_in_report& report, std::int32_t count);

// Its fields in JSON, in this order: line, pid, status, button, mask, count.
void input_json(Json& object, const Event& event);

}  // namespace kestrum::record
