// What a module does, written once for every module Kestrum plays: the in-process virtual
// module (sim/) and kestrum-gadget, a Linux machine on a real USB cable (gadget/).
//
// One module: its four outputs (low, high or blinking), its eight input lines, the wiring
// of outputs to input lines, stuck lines, and when it sends an input report. It does no
// I/O and keeps no clock of its own: every call takes the time now (milliseconds, any
// monotonic clock) and returns the input reports the module sends, for the caller to put
// on its wire. Not safe to call from several threads at once (the caller locks).
//
// An input report, as the module sends it (report ID first):
//   0: report ID 0   1: product ID high byte   2: product ID low byte
//   3: status, the outputs' current levels in bits 0..3 (a blinking output: its phase)
//   4: the eight input lines   5: mask 0xFF   6..8: 0
//
// Inputs as the module reads them: the lines set from outside (set_input_lines), then every
// wired output drives its line with its level (a loop-back bench), then every stuck line
// holds its level whatever drives it. A change of what the module reads is reported at once
// (unless the module only reports when asked); a blinking output on a wire changes its line
// by itself, and tick() is what notices that.
//
// Blinking: the blink byte's upper nibble is the high time, the lower nibble the low time,
// in 0.1 s (protocol/report.h). The phase starts high at the moment the blink report arrives.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "protocol/report.h"

namespace kestrum::device {

// What an output of the module does (never Unknown), and since when.
struct OutputState {
    OutputMode mode = OutputMode::Low;
    std::uint8_t high_tenths = 0;  // Blink only
    std::uint8_t low_tenths = 0;   // Blink only
    std::uint64_t since_ms = 0;    // when this state began
};

using InputReport = std::array<std::uint8_t, kInputReportLength>;

// The wiring of a loop-back bench: output N (1..4) drives input line N-1.
inline constexpr int loopback_line(int output_index) { return output_index; }

class ModuleBehaviour {
public:
    static constexpr int kNotWired = -1;
    static constexpr int kNotStuck = -1;
    static constexpr std::uint64_t kNoChange = ~std::uint64_t{0};

    ModuleBehaviour(std::uint16_t product_id, std::uint64_t now_ms);

    std::uint16_t product_id() const { return product_id_; }

    // --- Reports from the host ----------------------------------------------------------
    struct Received {
        std::optional<InputReport> send;  // what the module sends in answer, if anything
        bool unplugged = false;           // the unplug-after fault took the module off
    };
    // One output report, kOutputReportLength bytes with the report ID first. The module
    // applies it, answers an input request (at once, or queued by the answer delay), and
    // reports lines its wired outputs changed.
    Received receive(const std::uint8_t* report, std::uint64_t now_ms);
    std::uint64_t reports_received() const { return received_; }

    // --- Plugging and faults -------------------------------------------------------------
    bool attached() const { return attached_; }
    // Unplugging drops the answers still due; an unplugged module reports nothing.
    void set_attached(bool attached);
    // Unplugs the module once it has received `reports` more output reports (the last of
    // them still counts as received). 0 cancels.
    void set_unplug_after(std::uint64_t reports);
    // Answers each input request `ms` after it arrives (0: at once), from tick().
    void set_answer_delay(std::uint64_t ms) { answer_delay_ms_ = ms; }
    // Reports a change of what the module reads (true, the default) or stays silent until asked.
    void set_report_changes(bool report) { report_changes_ = report; }

    // --- Wiring and input lines ----------------------------------------------------------
    // Output 0..3 drives input line 0..7 (kNotWired: nothing). Throws std::out_of_range.
    std::optional<InputReport> set_wire(int output, int line, std::uint64_t now_ms);
    int wire(int output) const;
    // Holds line 0..7 at `level` (0 or 1) whatever drives it; kNotStuck frees it.
    std::optional<InputReport> set_stuck_input(int line, int level, std::uint64_t now_ms);
    std::uint8_t input_lines() const { return inputs_; }
    // Changes the lines as set from outside; the report to send when what the module reads changed.
    std::optional<InputReport> set_input_lines(std::uint8_t lines, std::uint64_t now_ms);
    // The eight lines as the module reads them (wiring and stuck lines applied).
    std::uint8_t input_levels(std::uint64_t now_ms) const;

    // --- Outputs and reports -------------------------------------------------------------
    OutputState output_state(int output) const;  // output 0..3; throws std::out_of_range
    bool output_level(int output, std::uint64_t now_ms) const;
    std::uint8_t status_byte(std::uint64_t now_ms) const;
    // The input report the module would send now.
    InputReport input_report(std::uint64_t now_ms) const;
    // The report the module sends when asked now: what it reads is then reported.
    InputReport report_now(std::uint64_t now_ms);
    // Reads the lines again and sends the answers that are due: the reports go to `send`,
    // in order. Returns the milliseconds until a wired blinking output changes next or an
    // answer is due (kNoChange: neither).
    std::uint64_t tick(std::uint64_t now_ms, std::vector<InputReport>* send);
    // The milliseconds until any output changes its level by itself (kNoChange: none blinks):
    // a program driving real lines from the outputs wakes then.
    std::uint64_t next_output_change(std::uint64_t now_ms) const;

private:
    std::optional<InputReport> reread(std::uint64_t now_ms);
    std::uint64_t next_blink_change(std::uint64_t now_ms, bool wired_only) const;

    std::uint16_t product_id_;
    bool attached_ = true;
    std::uint8_t inputs_ = 0;       // as set from outside
    std::uint8_t read_inputs_ = 0;  // as the module last read them
    int wires_[kOutputCount] = {kNotWired, kNotWired, kNotWired, kNotWired};
    std::uint8_t stuck_mask_ = 0;
    std::uint8_t stuck_levels_ = 0;
    std::uint64_t unplug_at_ = 0;  // the received count that unplugs it; 0: never
    std::uint64_t answer_delay_ms_ = 0;
    std::deque<std::uint64_t> answers_due_;  // when the requests waiting for an answer are due
    bool report_changes_ = true;
    OutputState outputs_[kOutputCount];
    std::uint64_t received_ = 0;
};

}  // namespace kestrum::device
