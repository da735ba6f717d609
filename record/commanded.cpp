/*
 * Decodes an output report and either stores its commands with their time, resets the outputs it
 * names, or packs it into an event for the recorder.
 */
#include "commanded.h"

#include <algorithm>

namespace kestrum::record {

void apply_output_report(OutputCommands* outputs, const std::uint8_t* report, long long t_us) {
    const auto commands = commands_of_report(report).outputs;
    for (std::size_t i = 0; i < 4; ++i) {
        // An output the report does not name keeps its earlier command and time, so a running
        // blink keeps its phase.
        if (commands[i].mode != OutputMode::Unknown) (*outputs)[i] = {commands[i], t_us};
    }
}

void forget_output_report(OutputCommands* outputs, const std::uint8_t* report) {
    const auto commands = commands_of_report(report).outputs;
    for (std::size_t i = 0; i < 4; ++i) {
        if (commands[i].mode != OutputMode::Unknown) (*outputs)[i] = Commanded{};
    }
}

Event output_event(Event::Kind kind, std::uint16_t pid, const std::uint8_t* report) {
    Event event;
    event.kind = kind;
    event.product_id = pid;
    const auto commands = commands_of_report(report).outputs;
    std::copy(commands.begin(), commands.end(), event.outputs);
    // `report` must hold kOutputReportLength bytes; the event keeps its own copy.
    event.report.assign(report, report + kOutputReportLength);
    event.command = describe_report(report, kOutputReportLength);
    return event;
}

}  // namespace kestrum::record
