// Outputs as commanded: what the output reports a host sent asked of each output, and when,
// so that a recording that starts later still shows it (a blink in its phase).
#pragma once

#include <array>
#include <cstdint>

#include "protocol/report.h"
#include "recorder.h"

namespace kestrum::record {

// What the host last commanded one output to do, and when (the caller's clock).
struct Commanded {
    OutputCommand command;
    long long since_us = 0;
};
using OutputCommands = std::array<Commanded, 4>;

// The outputs after an output report sent at `t_us`: a plain report sets its outputs'
// levels, a reset sets all four low, a blink report blinks them from the report on.
void apply_output_report(OutputCommands* outputs, const std::uint8_t* report, long long t_us);
// After a failed write: the outputs the report named are unknown.
void forget_output_report(OutputCommands* outputs, const std::uint8_t* report);

// The event of an output report (kOutputReportLength bytes) sent to module `pid`, or of its
// failed write: the report, what it means and what it commands of outputs 1..4.
Event output_event(Event::Kind kind, std::uint16_t pid, const std::uint8_t* report);

}  // namespace kestrum::record
