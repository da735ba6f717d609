// The module's two reports on the wire, and what an output report asks of the module.
//
// Output report, host to module, 9 bytes with the report ID first:
//   00 55 AA 'E' blink k1 k2 k3 k4   outputs: code k (1..4 high, -1..-4 low, 0 none); a
//                                    blink byte of 0 makes a plain report, else every
//                                    positive code blinks (high nibble high, low nibble
//                                    low, in tenths of a second)
//   00 55 AA 'G' 01 00 00 00 00      input request: the module answers with an input report
//   00 55 AA 'G' 00 00 00 00 00      reset: all four outputs low
// Input report, module to host, report ID first (bytes past the mask are not read):
//   00 pidH pidL status inputs mask
//
// Portable, no I/O: the module layer writes these reports, the input layer reads input
// reports, the virtual module and the recorder read output reports back through here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "identity.h"

namespace kestrum {

// ---- Output report ---------------------------------------------------------------------
inline constexpr std::size_t kOutputReportLength = 9;
inline constexpr std::uint8_t kReportSync1 = 0x55;
inline constexpr std::uint8_t kReportSync2 = 0xAA;
inline constexpr std::uint8_t kCommandOutput = 'E';
inline constexpr std::uint8_t kCommandInput = 'G';
inline constexpr std::uint8_t kInputArgumentRequest = 1;  // 'G' 1
inline constexpr std::uint8_t kInputArgumentReset = 0;    // 'G' 0
// Byte positions in an output report.
inline constexpr std::size_t kOutputSync1At = 1;
inline constexpr std::size_t kOutputSync2At = 2;
inline constexpr std::size_t kOutputCommandAt = 3;
inline constexpr std::size_t kOutputArgumentAt = 4;  // argument 1 (the blink byte); 2..5 follow

inline constexpr int kOutputCount = 4;

// ---- Input report ----------------------------------------------------------------------
inline constexpr std::size_t kInputReportLength = 9;  // as a module sends it, report ID first
inline constexpr std::size_t kInputPidHighAt = 1;
inline constexpr std::size_t kInputPidLowAt = 2;
inline constexpr std::size_t kInputStatusAt = 3;
inline constexpr std::size_t kInputLinesAt = 4;
inline constexpr std::size_t kInputMaskAt = 5;

// An input report as a module sends it: 00 pidH pidL status inputs mask 00 00 00.
std::array<std::uint8_t, kInputReportLength> input_report(ProductId product_id, std::uint8_t status,
                                                          std::uint8_t inputs, std::uint8_t mask = 0xFF);

// ---- What an output report asks ------------------------------------------------------------
// What an output does. Unknown: not named by a report, or of unknown result.
enum class OutputMode { Unknown, Low, High, Blink };

struct OutputCommand {
    OutputMode mode = OutputMode::Unknown;
    std::uint8_t high_tenths = 0;  // Blink: tenths of a second high, then low
    std::uint8_t low_tenths = 0;
};

bool operator==(const OutputCommand& a, const OutputCommand& b);
inline bool operator!=(const OutputCommand& a, const OutputCommand& b) { return !(a == b); }

// What one output report (kOutputReportLength bytes, report ID first) asks of a module.
// outputs[i] is what it commands of output i + 1, Unknown where it names that output not:
// a reset names all four, low; an 'E' report names those of its codes 1..4 and -1..-4
// (other codes are ignored), high or blinking for a positive code, low for a negative one.
// Reports with other sync bytes or commands ask nothing.
struct ReportCommands {
    bool input_request = false;
    bool reset = false;
    std::array<OutputCommand, kOutputCount> outputs;
};
ReportCommands commands_of_report(const std::uint8_t* report);

// What a report means, in a log's words: "output 1 high", "output 2 blink 0.3 s/0.7 s",
// "input request", "reset", "bad sync bytes", "wrong length", ...
std::string describe_report(const std::uint8_t* report, std::size_t length);

// Bytes as a log writes them: "00 55 AA 45 00 01 00 00 00".
std::string hex_text(const std::uint8_t* bytes, std::size_t length);

// One output's command in those words: "output 1 high"; "" for Unknown.
std::string describe_command(int output, const OutputCommand& command);

// ---- Blinking -----------------------------------------------------------------------------
// A blink begins high. A high time of 0 keeps the output low, a low time of 0 keeps it high
// (a nibble of 0 never gives a phase of zero length).
inline constexpr std::uint64_t kMicrosPerTenth = 100000;

struct BlinkPhase {
    bool high = false;
    std::uint64_t next_change_us = 0;  // from `elapsed_us` to the next change; 0: never
};

// Where a blink of `high_tenths`/`low_tenths` stands `elapsed_us` after it began.
BlinkPhase blink_phase(std::uint8_t high_tenths, std::uint8_t low_tenths, std::uint64_t elapsed_us);

// The level of a commanded output `elapsed_us` after the command; false for Unknown.
bool commanded_level(const OutputCommand& command, std::uint64_t elapsed_us);

}  // namespace kestrum
