// Recording a run of modules: events as JSON Lines, text lines, and a Value Change Dump.
//
// A Recorder takes events as they happen (an input report, a module unplugged or plugged
// in again, outputs as they were commanded, a write that failed), gives each its sequence
// number and its time (microseconds since the recording began, from a monotonic clock or
// as the caller took it, and the calendar time) and writes it to whichever outputs it was
// given:
//   - JSON Lines: one object per event, flushed at once:
//       {"event":"input","seq":0,"t_us":1250,"utc":"2026-12-15T10:04:31.250Z",
//        "time":"2026-12-15 11:04:31.250","line":" pID:261, ...","pid":609,"status":0,
//        "button":5,"mask":255,"count":0}
//       {"event":"disconnected","seq":1,...,"pid":609,"path":"..."}  (and "reconnected")
//       {"event":"output","seq":2,...,"pid":609,"call":"usb_io_output(...);",
//        "outputs":[{"mode":"high"},{"mode":"blink","high_tenths":2,"low_tenths":3},
//                   {"mode":"unknown"},{"mode":"unknown"}]}
//       {"event":"write_failed","seq":3,...}  (the fields of "output")
//     "outputs" says what the event commanded of outputs 1..4 ("unknown": not named); after
//     "write_failed" the outputs it named are unknown, since nobody knows what the module
//     did. An output report that a program sent as bytes (the library) has "report" (its
//     nine bytes in hexadecimal, "00 55 AA 45 00 04 00 00 00") and "command" (what it
//     means, "output 4 high") instead of "call".
//   - text: one line per event, with the local time stamp in front;
//   - VCD (IEEE 1364), as VcdWriter below describes.
// A path that is not UTF-8 is written with U+FFFD for each bad byte and its exact bytes in
// hexadecimal under "path_bytes".
//
// Nothing here knows about devices or the operating system: the caller decodes reports and
// watches devices, the recorder only writes. kestrumctl's monitor and libkestrum's traces
// record with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "protocol/product_id.h"
#include "protocol/report.h"

namespace kestrum::record {

using Micros = std::uint64_t;  // microseconds since the recording began

// Where a trace's text goes. Each write is passed on (flushed) before write() returns, so
// what was written is complete whenever the program ends.
class TraceOutput {
public:
    virtual ~TraceOutput() = default;
    // false once anything could not be written; error() then says why.
    virtual bool write(const std::string& text) = 0;
    virtual const std::string& error() const = 0;
};

// A file, created (or emptied) when opened.
class FileOutput final : public TraceOutput {
public:
    // null with *error ("cannot create run.vcd: Permission denied") when it cannot be created.
    static std::unique_ptr<FileOutput> create(const std::string& path, std::string* error);
    ~FileOutput() override;
    FileOutput(const FileOutput&) = delete;
    FileOutput& operator=(const FileOutput&) = delete;

    bool write(const std::string& text) override;
    const std::string& error() const override { return error_; }
    // Closes the file; false when the last of it could not be written.
    bool close();

private:
    FileOutput(std::FILE* file, std::string path) : file_(file), path_(std::move(path)) {}
    bool fail();

    std::FILE* file_;
    std::string path_;
    std::string error_;
};

// A stream (standard output).
class StreamOutput final : public TraceOutput {
public:
    StreamOutput(std::ostream& stream, std::string name) : stream_(stream), name_(std::move(name)) {}
    bool write(const std::string& text) override;
    const std::string& error() const override { return error_; }

private:
    std::ostream& stream_;
    std::string name_;
    std::string error_;
};

// A Value Change Dump of modules: `$timescale 1 us`, one scope per module named after its
// product ID as the dialog's list writes it (m261), in it the 1-bit wires in0..in7 (the
// input byte AND the mask), status0..status7 (the status byte) and, when asked for,
// out1..out4 (the outputs as commanded; a blink is drawn with its commanded phases, high
// first; a zero high time keeps the output low, a zero low time keeps it high).
// `$dumpvars` at #0 sets every wire to x, except outputs commanded before the recording
// began (commanded_before); a wire stays x until the module first reports it, goes back to
// x while its module is unplugged, and an output is x after a command of unknown result.
//
// Time stamps strictly increase: an event at or before the last written time is written
// 1 us after it. Only modules declared at the start have wires; events of others are
// refused (declared() tells).
class VcdWriter {
public:
    struct Settings {
        bool outputs = false;  // out1..out4 wires
        std::string version = "Kestrum";
        std::string date;  // the $date text; empty: none
    };

    VcdWriter(TraceOutput& out, std::vector<std::uint16_t> product_ids, Settings settings);

    // Output `output` (1..4) as commanded `ago` microseconds before the recording began:
    // its level at #0, and a blink's phases counted from that moment. Before begin() only.
    bool commanded_before(std::uint16_t product_id, int output, const OutputCommand& command, Micros ago);
    bool begin();  // the header and the values at #0
    bool declared(std::uint16_t product_id) const;
    bool input(Micros t, std::uint16_t product_id, std::uint8_t status, std::uint8_t button);
    bool has_outputs() const { return settings_.outputs; }
    // Output `output` (1..4) as commanded at t (outputs() for one output).
    bool output(Micros t, std::uint16_t product_id, int output, const OutputCommand& command);
    // One command to outputs 1..4 at t, in one time stamp: each output whose command is not
    // Unknown takes it, or is x when `failed` (a command whose write failed).
    bool outputs(Micros t, std::uint16_t product_id, const OutputCommand (&commands)[4], bool failed = false);
    bool disconnected(Micros t, std::uint16_t product_id);
    // Writes the blink phases up to t and a last time stamp, so viewers show the last values
    // for as long as the recording ran.
    bool end(Micros t);

    Micros last_time() const { return last_; }
    const std::string& error() const { return out_.error(); }

private:
    struct Wire {
        std::string id;
        char value = 'x';
    };
    struct Blinker {
        OutputCommand command;
        std::int64_t since = 0;  // when the current command began (before #0: negative)
        Micros next = 0;   // the next phase change, when blinking
    };
    struct Module {
        std::uint16_t product_id;
        std::vector<Wire> wires;  // in0..7, status0..7, out1..4
        Blinker blink[4];
    };

    Module* find(std::uint16_t product_id);
    bool advance(Micros t);  // blink phases before t
    Micros stamp(Micros t);  // the time to write an event at t
    bool change(Micros t, std::vector<std::pair<Wire*, char>> changes);

    TraceOutput& out_;
    Settings settings_;
    std::vector<Module> modules_;
    Micros last_ = 0;
    bool begun_ = false;
    bool failed_ = false;
};

// One event of a recording.
struct Event {
    enum class Kind { Input, Disconnected, Reconnected, Output, WriteFailed };
    Kind kind = Kind::Input;
    std::uint16_t product_id = 0;
    // Input: the decoded report, its count and the input line as the dialog shows it.
    std::uint8_t status = 0;
    std::uint8_t button = 0;
    std::uint8_t mask = 0;
    std::int32_t count = 0;
    std::string line;
    // Disconnected, Reconnected: the device path.
    std::string path;
    // Output: the call as the dialog echoes it, and what it commanded of outputs 1..4.
    // WriteFailed: the same of the command whose write failed.
    std::string call;
    OutputCommand outputs[4];
    // Output, WriteFailed of a report sent as bytes: the report (report ID first) and what
    // it means; written instead of an empty call.
    std::vector<std::uint8_t> report;
    std::string command;
};

// The clocks of a recording: monotonic microseconds since an arbitrary start, and the
// calendar time.
struct Clocks {
    std::function<Micros()> monotonic;
    std::function<std::chrono::system_clock::time_point()> calendar;
    static Clocks system();
};

class Recorder {
public:
    struct Outputs {
        TraceOutput* json_lines = nullptr;
        TraceOutput* text = nullptr;
        VcdWriter* vcd = nullptr;  // begun by the recorder
    };

    // The recording begins now: t_us counts from here.
    Recorder(Outputs outputs, Clocks clocks = Clocks::system());

    // Writes the header of the VCD. false: see error().
    bool begin();
    // Records one event in every output. false when an output failed (error() says which
    // and why); nothing more is written then.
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
    bool check(TraceOutput* out, bool ok);
    bool check_vcd(bool ok);

    Outputs outputs_;
    Clocks clocks_;
    Micros start_;
    std::uint64_t seq_ = 0;
    std::string error_;
    std::vector<std::uint16_t> undeclared_;
};

// "2026-12-15T10:04:31.250Z"
std::string utc_text(std::chrono::system_clock::time_point time);
// "2026-12-15 11:04:31.250" in the machine's time zone
std::string local_text(std::chrono::system_clock::time_point time);

}  // namespace kestrum::record
