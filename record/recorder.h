// Recording a run of modules: events as JSON Lines, text lines, and a Value Change Dump.
//
// A recording begins with its header (begin()): what was recorded, by which tool, of which
// modules (product ID, serial string, present or not) and the state each module told when
// asked at the start. Then a Recorder takes events as they happen (an input report, a module unplugged or plugged
// in again, outputs as they were commanded, a write that failed), gives each its sequence
// number and its time (microseconds since the recording began, from a monotonic clock or
// as the caller took it, and the calendar time) and writes it to whichever outputs it was
// given:
//   - JSON Lines: one object per event, flushed at once, the header first; the format,
//     every event and its fields, is described in docs/traces.md ("The JSON Lines format");
//   - text: one line per event, with the local time stamp in front;
//   - VCD (IEEE 1364), as VcdWriter (vcd.h) describes.
// A path that is not UTF-8 is written with U+FFFD for each bad byte and its exact bytes in
// hexadecimal under "path_bytes".
//
// Nothing here knows about devices or the operating system: the caller decodes reports and
// watches devices, the recorder only writes. kestrumctl's monitor and libkestrum's traces
// record with it. The parts: output.h (files, streams), vcd.h (the VCD), commanded.h (what
// output reports command), input_event.h (an input report as an event).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "clock.h"
#include "output.h"
#include "protocol/report.h"
#include "vcd.h"

namespace kestrum::record {

// One event of a recording.
struct Event {
    enum class Kind { Input, Disconnected, Reconnected, Output, WriteFailed, Edge, EdgeCounts, State, Dropped };
    Kind kind = Kind::Input;
    std::uint16_t product_id = 0;
    // Input, and State when known: the decoded report, its count and the input line as the
    // dialog shows it. Dropped: the count of the report dropped.
    bool known = true;
    std::string why;            // State, not known: why not ("absent", "no answer within 1000 ms")
    bool reconnected = false;   // State: told after the module came back, not at the start
    std::uint64_t dropped = 0;  // Dropped: reports of the module dropped so far
    std::uint8_t status = 0;
    std::uint8_t button = 0;
    std::uint8_t mask = 0;
    std::int32_t count = 0;
    std::string line;
    // Disconnected, Reconnected: the device path.
    std::string path;
    // Output: the report sent (report ID first), what it means ("output 4 high") and what
    // it commanded of outputs 1..4. WriteFailed: the same of the report whose write failed.
    std::vector<std::uint8_t> report;
    std::string command;
    OutputCommand outputs[4];
    // Edge: an input line (0..7, input_line) that rose or fell (its time is when it changed, which
    // may be before the event recorded last: an edge is known once its debounce time has
    // passed). EdgeCounts: a line's edges and glitches over the run. Neither is in the VCD,
    // which has the inputs themselves.
    int input_line = 0;
    bool rising = false;
    std::uint64_t rising_edges = 0;
    std::uint64_t falling_edges = 0;
    std::uint64_t glitches = 0;
};

// A module a recording is of.
struct RecordedModule {
    std::uint16_t product_id = 0;
    std::string serial;   // as the module reports it; empty where it has none
    bool present = true;  // when the recording began
};

// What a recording is of: the header of its files.
struct Header {
    std::string tool = "Kestrum";  // "kestrumctl", "libkestrum"
    std::string version;
    std::vector<RecordedModule> modules;  // the VCD's, in its order
    bool initial_state = true;            // the modules were asked for their state at the start
};

// The header as VCD comment lines: the tool, each module with product ID and serial.
std::string header_comment(const Header& header);

class Recorder {
public:
    struct Outputs {
        TraceOutput* json_lines = nullptr;
        TraceOutput* text = nullptr;
        VcdWriter* vcd = nullptr;  // begun by the recorder
    };

    // The recording begins now: t_us counts from here. The clocks come from the caller (the
    // system's: host/clock.h).
    Recorder(Outputs outputs, Clocks clocks);
    // The recording began at `start` on the clocks' monotonic scale (not later than now):
    // t_us counts from there.
    Recorder(Outputs outputs, Clocks clocks, Micros start);

    // Writes the header: the VCD's declarations and $comment, its values at #0 from
    // `states` (Event::Kind::State, one per module asked; the others are x), and in JSON Lines
    // the "session" event and the "state" events, all at t_us 0. false: see error().
    bool begin(const Header& header = Header{}, const std::vector<Event>& states = {});
    // Records one event in every output. false once an output failed (error() says which
    // and why, the first): that output is written no more, the others go on.
    bool record(const Event& event);
    // The same at `at`, microseconds since the recording began as the caller took them
    // (never earlier than the event before).
    bool record(const Event& event, Micros at);
    // Ends the VCD at the current time, or at `at`.
    bool end();
    bool end(Micros at);

    Micros now() const;
    std::uint64_t events() const { return seq_; }
    const std::string& error() const { return error_; }
    // Events of modules the VCD has no scope for, by product ID (each listed once).
    const std::vector<std::uint16_t>& undeclared() const { return undeclared_; }

private:
    void check(TraceOutput*& out, bool ok);
    bool check_vcd(bool ok);

    Outputs outputs_;
    Clocks clocks_;
    Micros start_;
    std::uint64_t seq_ = 0;
    std::string error_;
    std::vector<std::uint16_t> undeclared_;
};

}  // namespace kestrum::record
