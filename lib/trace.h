// A trace of one run of the library: the input reports received and the output reports
// sent, recorded as they happen by the recorder (tools/record/trace.h) to a Value Change
// Dump with out1..out4 and to JSON Lines ("input", "output", "write_failed").
//
// What this adds to the recorder is the library's side: output reports read as commands
// (a plain report sets its outputs' levels, a reset sets all four low, a blink report
// blinks them from the report on), what every output was last commanded (so a trace that
// starts later shows it, a blink in its phase), and the bench's clock: times are
// microseconds on the caller's clock, and the trace's time 0 is when it started.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "input/usb_in.h"
#include "tools/record/trace.h"

namespace kestrum::lib {

// What the host last commanded one output to do, and when (the caller's clock).
struct Commanded {
    OutputCommand command;
    long long since_us = 0;
};
using OutputCommands = std::array<Commanded, 4>;

// The outputs after an output report sent at `t_us`.
void apply_output_report(OutputCommands* outputs, const std::uint8_t* report, long long t_us);
// After a failed write: the outputs the report named are unknown.
void forget_output_report(OutputCommands* outputs, const std::uint8_t* report);

class Trace {
public:
    // Creates the files (either path may be empty, not both) and writes the VCD's header
    // with one scope per module in `modules`, their outputs as `commanded` and their inputs
    // unknown. `start_us` on the caller's clock is the trace's time 0. Null with *error
    // (naming the file) when a file cannot be created; a file that cannot be written is
    // reported by close().
    static std::unique_ptr<Trace> open(const std::string& vcd_path, const std::string& jsonl_path,
                                       const std::vector<std::uint16_t>& modules,
                                       const std::map<std::uint16_t, OutputCommands>& commanded, long long start_us,
                                       std::string* error);
    ~Trace();
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

    // Every call below takes times on the caller's clock, never earlier than the call before.
    void input(const usb_in_report& report, std::uint32_t count, long long t_us);
    // An output report just sent to module `pid`.
    void output(std::uint16_t pid, const std::uint8_t* report, long long t_us);
    // The write of that report failed: the outputs it named are unknown from then on.
    void write_failed(std::uint16_t pid, const std::uint8_t* report, long long t_us);

    // Draws the outputs up to `t_us`, ends the VCD there and closes both files. false with
    // *error (naming the file) when anything could not be written.
    bool close(long long t_us, std::string* error);

private:
    Trace() = default;
    record::Micros at(long long t_us) const;
    void record_report(record::Event::Kind kind, std::uint16_t pid, const std::uint8_t* report, long long t_us);

    std::unique_ptr<record::FileOutput> vcd_file_;
    std::unique_ptr<record::FileOutput> jsonl_file_;
    std::unique_ptr<record::VcdWriter> vcd_;
    std::unique_ptr<record::Recorder> recorder_;
    long long start_us_ = 0;
};

}  // namespace kestrum::lib
