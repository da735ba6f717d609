// A Value Change Dump (IEEE 1364) of modules' inputs, status and outputs.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "clock.h"
#include "output.h"
#include "protocol/report.h"

namespace kestrum::record {

// A Value Change Dump of modules: `$timescale 1 us`, a `$comment` saying what was recorded
// (comment()), one scope per module named after its product ID as the dialog's list writes
// it (m261), in it the 1-bit wires in0..in7 (the input byte AND the mask), status0..status7
// (the status byte) and, when asked for, out1..out4 (the outputs as commanded; a blink is
// drawn with its commanded phases, high first; a zero high time keeps the output low, a
// zero low time keeps it high). With more than one module every wire's name carries its
// module as well (m261_in0), for viewers that ignore scopes. At most kMaxWires wires: the
// most some viewers read (fits() says whether modules fit).
// `$dumpvars` at #0 holds each module's state as it told it when asked at the start
// (initial()) and outputs commanded before the recording began (commanded_before); every
// other wire is x. A wire stays x until the module first reports it, goes back to x while
// its module is unplugged, and an output is x after a command of unknown result.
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

    // PulseView on Debian 12 reads no more wires than this from a file.
    static constexpr std::size_t kMaxWires = 64;
    // Whether `modules` modules fit in one file; false with *why (how many wires they need).
    static bool fits(std::size_t modules, bool outputs, std::string* why);

    VcdWriter(TraceOutput& out, std::vector<std::uint16_t> product_ids, Settings settings);

    // The text of the `$comment` (any lines; "$" is written as "\x24"). Before begin() only.
    void comment(std::string text);
    // The module's inputs and status at #0, as it told them when asked. Before begin() only.
    bool initial(std::uint16_t product_id, std::uint8_t status, std::uint8_t button);

    // Output `output` (1..4) as commanded `ago` microseconds before the recording began:
    // its level at #0, and a blink's phases counted from that moment. Before begin() only.
    bool commanded_before(std::uint16_t product_id, int output, const OutputCommand& command, Micros ago);
    bool begin();  // the header and the values at #0
    bool declared(std::uint16_t product_id) const;
    bool input(Micros t, std::uint16_t product_id, std::uint8_t status, std::uint8_t button);
    bool has_outputs() const { return settings_.outputs; }
    // One command to outputs 1..4 at t, in one time stamp: each output whose command is not
    // Unknown takes it, or is x when `failed` (a command whose write failed).
    bool outputs(Micros t, std::uint16_t product_id, const OutputCommand (&commands)[4], bool failed = false);
    bool disconnected(Micros t, std::uint16_t product_id);
    // Writes the blink phases up to t and a last time stamp, so viewers show the last values
    // for as long as the recording ran.
    bool end(Micros t);

    const std::string& error() const { return out_.error(); }

private:
    struct Wire {
        std::string id;
        char value = 'x';
    };
    struct Blinker {
        OutputCommand command;
        std::int64_t since = 0;  // when the current command began (before #0: negative)
        Micros next = 0;         // the next phase change, when blinking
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
    std::string comment_;
    std::vector<Module> modules_;
    Micros last_ = 0;
    bool begun_ = false;
    bool failed_ = false;
};

}  // namespace kestrum::record
