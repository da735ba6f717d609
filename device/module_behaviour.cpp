#include "module_behaviour.h"

#include <algorithm>
#include <stdexcept>

namespace kestrum::device {
namespace {

void check_output(int output) {
    if (output < 0 || output >= kOutputCount) throw std::out_of_range("outputs are 0..3");
}

void check_line(int line) {
    if (line < 0 || line > 7) throw std::out_of_range("input lines are 0..7");
}

}  // namespace

// All outputs start low with nothing wired or stuck, which matches a read_inputs_ of 0, so a first
// reread reports nothing.
ModuleBehaviour::ModuleBehaviour(std::uint16_t product_id, std::uint64_t now_ms) : product_id_(product_id) {
    for (auto& o : outputs_) o.since_ms = now_ms;
}

ModuleBehaviour::Received ModuleBehaviour::receive(const std::uint8_t* report, std::uint64_t now_ms) {
    Received result;
    ++received_;
    const ReportCommands c = commands_of_report(report);
    for (int i = 0; i < kOutputCount; ++i) {
        const OutputCommand& o = c.outputs[static_cast<std::size_t>(i)];
        if (o.mode == OutputMode::Unknown) continue;
        outputs_[i] = OutputState{o.mode, o.high_tenths, o.low_tenths, now_ms};
    }
    result.send = reread(now_ms);  // wired outputs drive their lines
    // An unplugged module answers nothing, now or later.
    if (c.input_request && attached_ && answer_delay_ms_ != 0) {
        answers_due_.push_back(now_ms + answer_delay_ms_);
    } else if (c.input_request && attached_) {
        result.send = report_now(now_ms);  // the answer carries the lines just read
    }
    if (unplug_at_ != 0 && received_ >= unplug_at_) {
        unplug_at_ = 0;
        set_attached(false);
        result.unplugged = true;
    }
    return result;
}

void ModuleBehaviour::set_attached(bool attached) {
    attached_ = attached;
    if (!attached) answers_due_.clear();
}

void ModuleBehaviour::set_unplug_after(std::uint64_t reports) { unplug_at_ = reports == 0 ? 0 : received_ + reports; }

std::optional<InputReport> ModuleBehaviour::set_wire(int output, int line, std::uint64_t now_ms) {
    check_output(output);
    // Both checks come before the assignment, so a throw leaves the wiring as it was.
    if (line != kNotWired) check_line(line);
    wires_[output] = line;
    return reread(now_ms);
}

int ModuleBehaviour::wire(int output) const {
    check_output(output);
    return wires_[output];
}

std::optional<InputReport> ModuleBehaviour::set_stuck_input(int line, int level, std::uint64_t now_ms) {
    check_line(line);
    if (level != kNotStuck && level != 0 && level != 1) throw std::out_of_range("a stuck line is 0 or 1");
    const auto bit = static_cast<std::uint8_t>(1u << line);
    stuck_mask_ = static_cast<std::uint8_t>(level == kNotStuck ? stuck_mask_ & ~bit : stuck_mask_ | bit);
    // Freeing a line clears its level bit too, so no level bit stays set outside the mask.
    stuck_levels_ = static_cast<std::uint8_t>(level == 1 ? stuck_levels_ | bit : stuck_levels_ & ~bit);
    return reread(now_ms);
}

std::optional<InputReport> ModuleBehaviour::set_input_lines(std::uint8_t lines, std::uint64_t now_ms) {
    inputs_ = lines;
    return reread(now_ms);
}

std::uint8_t ModuleBehaviour::input_levels(std::uint64_t now_ms) const {
    std::uint8_t lines = inputs_;
    for (int i = 0; i < kOutputCount; ++i) {
        if (wires_[i] == kNotWired) continue;
        const auto bit = static_cast<std::uint8_t>(1u << wires_[i]);
        // A low output pulls its line down even if it was set from outside. When two outputs share
        // a line, the higher-numbered one decides, as it is applied last.
        lines = static_cast<std::uint8_t>(output_level(i, now_ms) ? lines | bit : lines & ~bit);
    }
    return static_cast<std::uint8_t>((lines & ~stuck_mask_) | (stuck_levels_ & stuck_mask_));
}

OutputState ModuleBehaviour::output_state(int output) const {
    check_output(output);
    return outputs_[output];
}

bool ModuleBehaviour::output_level(int output, std::uint64_t now_ms) const {
    check_output(output);
    const OutputState& o = outputs_[output];
    // A time before the state's start counts as zero elapsed, as the unsigned subtraction would
    // otherwise wrap to a huge value.
    const std::uint64_t elapsed_ms = now_ms >= o.since_ms ? now_ms - o.since_ms : 0;
    return commanded_level({o.mode, o.high_tenths, o.low_tenths}, elapsed_ms * 1000);
}

std::uint8_t ModuleBehaviour::status_byte(std::uint64_t now_ms) const {
    std::uint8_t status = 0;
    for (int i = 0; i < kOutputCount; ++i) {
        if (output_level(i, now_ms)) status = static_cast<std::uint8_t>(status | (1u << i));
    }
    return status;
}

InputReport ModuleBehaviour::input_report(std::uint64_t now_ms) const {
    // The qualified name is needed because this member hides the free function of the same name.
    return kestrum::input_report(product_id_, status_byte(now_ms), input_levels(now_ms));
}

InputReport ModuleBehaviour::report_now(std::uint64_t now_ms) {
    read_inputs_ = input_levels(now_ms);  // reported now: no change left to report
    return input_report(now_ms);
}

std::uint64_t ModuleBehaviour::tick(std::uint64_t now_ms, std::vector<InputReport>* send) {
    // A line change is reported before the answers, and each request due gets its own report.
    if (auto changed = reread(now_ms)) send->push_back(*changed);
    while (!answers_due_.empty() && answers_due_.front() <= now_ms) {
        answers_due_.pop_front();
        send->push_back(report_now(now_ms));
    }
    const std::uint64_t due = answers_due_.empty() ? kNoChange : answers_due_.front() - now_ms;
    // Only wired outputs matter here: an unwired blink can't alter an input line.
    return std::min(due, next_blink_change(now_ms, true));
}

std::uint64_t ModuleBehaviour::next_output_change(std::uint64_t now_ms) const {
    return next_blink_change(now_ms, false);
}

std::uint64_t ModuleBehaviour::next_blink_change(std::uint64_t now_ms, bool wired_only) const {
    std::uint64_t next = kNoChange;
    for (int i = 0; i < kOutputCount; ++i) {
        const OutputState& o = outputs_[i];
        if ((wired_only && wires_[i] == kNotWired) || o.mode != OutputMode::Blink) continue;
        const BlinkPhase phase =
            blink_phase(o.high_tenths, o.low_tenths, (now_ms >= o.since_ms ? now_ms - o.since_ms : 0) * 1000);
        // Rounds up so that a wait doesn't end before the change: 1 us gives 1 ms, not 0.
        if (phase.next_change_us != 0) next = std::min(next, (phase.next_change_us + 999) / 1000);
    }
    return next;
}

std::optional<InputReport> ModuleBehaviour::reread(std::uint64_t now_ms) {
    const std::uint8_t lines = input_levels(now_ms);
    if (lines == read_inputs_) return std::nullopt;
    // Stored even when nothing is sent, so a change made while unplugged or silent is not reported
    // late by a subsequent reread.
    read_inputs_ = lines;
    if (!attached_ || !report_changes_) return std::nullopt;
    return input_report(now_ms);
}

}  // namespace kestrum::device
