// The library's traces on the recorder (record/): the two files, a VCD with out1..out4 and
// JSON Lines ("session", "state", "input", "output", "write_failed", "dropped",
// "disconnected", "reconnected"), and the
// bench's clock: times are microseconds on the caller's clock, and the trace's time 0 is
// when it began (once the modules' states were known).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "input/usb_in.h"
#include "record/commanded.h"
#include "record/output.h"
#include "record/recorder.h"
#include "record/vcd.h"

namespace kestrum::host {

using record::Commanded;
using record::OutputCommands;

class Trace {
public:
    // Creates the files (either path may be empty, not both, nor both the same file) for a
    // trace of header.modules (one VCD scope each). Null with *error (naming the file) when
    // a file cannot be created, or exists and `existing` refuses it; then no existing file
    // was emptied. Events before begin() wait for it.
    static std::unique_ptr<Trace> open(const std::string& vcd_path, const std::string& jsonl_path,
                                       record::Header header, record::Existing existing, std::string* error);
    // Writes the header: the modules' `states` (see host::InitialState) and their outputs as
    // `commanded` at #0; `start_us` on the caller's clock is the trace's time 0. Then the
    // events that came meanwhile. A file that cannot be written is reported by failure()
    // and close(); the other goes on being written.
    void begin(const std::vector<record::Event>& states, const std::map<std::uint16_t, OutputCommands>& commanded,
               long long start_us);
    // The same, at once: no state asked for.
    static std::unique_ptr<Trace> open(const std::string& vcd_path, const std::string& jsonl_path,
                                       const std::vector<std::uint16_t>& modules,
                                       const std::map<std::uint16_t, OutputCommands>& commanded, long long start_us,
                                       std::string* error);
    ~Trace();
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

    // Every call below takes times on the caller's clock, never earlier than the call before.
    void input(const usb_in_report& report, std::uint32_t count, long long t_us);
    // An output report (kOutputReportLength bytes) about to be written to module `pid`:
    // recorded once sent() tells how its write went, at `t_us`, so that a report whose write
    // fails never shows as a level; input reports that arrive meanwhile follow it.
    void sending(std::uint16_t pid, const std::uint8_t* report, long long t_us);
    // Written: "output". Failed: "write_failed", and the outputs it named are unknown.
    void sent(bool written);
    // Module `pid` was unplugged (its inputs unknown until it reports again) or came back.
    void changed(std::uint16_t pid, bool present, const std::string& path, long long t_us);
    // A module's state, told after it came back (a "state" event).
    void state(const record::Event& state, long long t_us);
    // A reader's queue of module `pid` was full: the report numbered `count` was dropped,
    // `total` of the module so far.
    void dropped(std::uint16_t pid, std::uint32_t count, unsigned long long total, long long t_us);

    // The first write to a file that failed, once: "" when none failed since the last call.
    std::string failure();

    // Draws the outputs up to `t_us`, ends the VCD there and closes both files. false with
    // *error (naming the file) when anything could not be written.
    bool close(long long t_us, std::string* error);

private:
    Trace() = default;
    record::Micros at(long long t_us) const;
    void record(const record::Event& event, long long t_us);
    // An event that is no output: after the output report being written, if any.
    void note(record::Event event, long long t_us);

    struct Pending {
        std::uint16_t pid = 0;
        std::vector<std::uint8_t> report;
        long long t_us = 0;
        std::vector<std::pair<record::Event, long long>> inputs;  // arrived meanwhile
    };
    std::unique_ptr<Pending> pending_;
    bool failure_told_ = false;
    record::Header header_;
    bool begun_ = false;
    std::vector<std::pair<record::Event, long long>> early_;  // before begin()

    std::unique_ptr<record::FileOutput> vcd_file_;
    std::unique_ptr<record::FileOutput> jsonl_file_;
    std::unique_ptr<record::VcdWriter> vcd_;
    std::unique_ptr<record::Recorder> recorder_;
    long long start_us_ = 0;
};

}  // namespace kestrum::host
