// A trace of one run of the library: the input reports received and the output reports
// sent, written as they happen to a Value Change Dump and to JSON Lines.
//
// Times are microseconds since the trace started (the VCD's #0). The VCD has one scope
// per module (m261) with one-bit wires in0..in7 (the Button value's bits), status0..7 and
// out1..out4, the outputs as commanded: a plain report sets its output's level, a reset
// sets all four low, a blink report draws its commanded phases (high first, from the
// report on) until the next command for that output, and an output whose report failed
// to go out is unknown (x) from then on, since nobody knows what the module did.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "input/usb_in.h"

namespace kestrum::lib {

// What the host last commanded one output to do.
struct OutputCommand {
    enum class Kind { Unknown, Low, High, Blink };
    Kind kind = Kind::Unknown;
    long long high_us = 0;  // Blink: the phases; a zero phase never happens (see below)
    long long low_us = 0;
    long long since_us = 0;  // Blink: when the report went out; the high phase starts then
};
using OutputCommands = std::array<OutputCommand, 4>;

// The outputs after an output report (9 bytes, report ID first) sent at `t_us`. A blink
// whose high time is 0 keeps its output low, one whose low time is 0 keeps it high.
// Reports other than 'E' and 'G' change nothing.
void apply_output_report(OutputCommands* outputs, const std::uint8_t* report, long long t_us);

// After a failed write: the outputs the report named are unknown.
void forget_output_report(OutputCommands* outputs, const std::uint8_t* report);

class Trace {
public:
    // Opens the files (either path may be empty, not both) and writes the VCD's header
    // with one scope per module in `modules`, their outputs as `commanded` (times on the
    // caller's clock) and their inputs unknown. `start_us` on the caller's clock is the
    // trace's time 0. Null with *error when a file cannot be written.
    static std::unique_ptr<Trace> open(const std::string& vcd_path, const std::string& jsonl_path,
                                       const std::vector<std::uint16_t>& modules,
                                       const std::map<std::uint16_t, OutputCommands>& commanded, long long start_us,
                                       std::string* error);
    ~Trace();
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

    // Every call below takes times on the caller's clock, never earlier than the call before.
    void input(const usb_in_report& report, std::uint32_t count, long long t_us);
    // An output report just sent to module `pid`, and the commands in force after it.
    void output(std::uint16_t pid, const std::uint8_t* report, const OutputCommands& after, long long t_us);
    // The write of that report failed.
    void write_failed(std::uint16_t pid, const std::uint8_t* report, const OutputCommands& after, long long t_us);

    // Draws the outputs up to `t_us`, ends the VCD there and closes both files. false with
    // *error (naming the file) when anything could not be written.
    bool close(long long t_us, std::string* error);

private:
    struct Wire {
        std::string id;
        char value = 'x';
    };
    struct Scope {
        std::uint16_t pid = 0;
        Wire in[8];
        Wire status[8];
        Wire out[4];
        OutputCommands commanded;
        long long next_edge[4] = {};  // the next phase change of a blinking output, -1: none
    };

    Trace() = default;
    Scope* scope(std::uint16_t pid);
    void commands(Scope& s, const OutputCommands& after, long long t);
    void draw_until(long long t);  // every blink phase change up to t, in time order
    void change(Wire& w, char value, long long t);
    void at(long long t);
    void json(const std::string& event, long long t, const std::string& fields);
    void json_output(const char* event, std::uint16_t pid, const std::uint8_t* report, long long t);

    std::FILE* vcd_ = nullptr;
    std::FILE* jsonl_ = nullptr;
    std::string vcd_path_;
    std::string jsonl_path_;
    long long start_us_ = 0;
    long long written_t_ = -1;  // the latest "#t" in the VCD
    std::uint64_t seq_ = 0;
    std::vector<Scope> scopes_;
};

}  // namespace kestrum::lib
