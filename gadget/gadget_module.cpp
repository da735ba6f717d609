#include "gadget_module.h"

#include <cstdio>
#include <ctime>
#include <sstream>

#include <nlohmann/json.hpp>

#include "protocol/product_id.h"
#include "protocol/report.h"

namespace kestrum::gadget {
namespace {

using device::ModuleBehaviour;

// Splits at whitespace, so repeated blanks give no empty words and a blank line gives an empty
// vector, which parse_command rejects before it reads words[0].
std::vector<std::string> words_of(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// 0x05, 0b101 or 5; at most `most`.
bool parse_number(const std::string& text, std::uint64_t most, std::uint64_t* value) {
    int base = 10;
    std::string digits = text;
    // The size test wants a digit after the prefix: a bare "0x" stays decimal and is then refused
    // at the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        digits = text.substr(2);
    } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
        base = 2;
        digits = text.substr(2);
    }
    // 20 digits is the length of the largest 64-bit value in decimal; leading zeros count towards
    // it as well.
    if (digits.empty() || digits.size() > 20) return false;
    std::uint64_t v = 0;
    for (char c : digits) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        // Refusing a digit above `most` here also keeps the subtraction in the next test from
        // wrapping below zero.
        if (d < 0 || d >= base || static_cast<std::uint64_t>(d) > most) return false;
        // This is v * base + d > most, rearranged so that nothing can overflow. With most 255,
        // "256" reaches v = 25, d = 6 and (255 - 6) / 10 = 24, so it is refused; "255" gives 25
        // and passes.
        if (v > (most - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) return false;
        v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
    *value = v;
    return true;
}

bool on_off(const std::string& text, std::uint64_t* value) {
    if (text != "on" && text != "off") return false;
    *value = text == "on" ? 1 : 0;
    return true;
}

std::string output_text(const device::OutputState& o) {
    switch (o.mode) {
    case OutputMode::High:
        return "high";
    case OutputMode::Blink: {
        char text[32];
        // Integer division and remainder print tenths without floating point: 5 and 3 give "blink
        // 0.5/0.3", and 12 would print as 1.2.
        std::snprintf(text, sizeof text, "blink %u.%u/%u.%u", o.high_tenths / 10u, o.high_tenths % 10u,
                      o.low_tenths / 10u, o.low_tenths % 10u);
        return text;
    }
    default:
        return "low";
    }
}

// An empty optional means there is nothing to tell the host. `why` is kept as a bare pointer, so
// it must outlive the Effects; the callers here pass string literals.
void add_sent(GadgetModule::Effects* effects, const std::optional<device::InputReport>& report, const char* why) {
    if (report) effects->send.push_back({*report, why});
}

}  // namespace

bool parse_command(const std::string& line, Command* command, std::string* error) {
    *command = Command{};
    std::vector<std::string> words = words_of(line);
    if (words.empty()) {
        *error = "an empty line: try status";
        return false;
    }
    if (!words[0].empty() && words[0][0] >= '0' && words[0][0] <= '9') {
        if (!parse_module_id(words[0], &command->module, error)) return false;
        words.erase(words.begin());
        if (words.empty()) {
            *error = "a command must follow the product ID (289 status)";
            return false;
        }
    }
    const std::string& verb = words[0];
    const std::size_t args = words.size() - 1;
    auto wrong = [&](const std::string& usage) {
        *error = "'" + line + "': write " + usage;
        return false;
    };
    if (verb == "set") {
        command->verb = Verb::Set;
        if (args != 1 || !parse_number(words[1], 0xFF, &command->value))
            return wrong("set LINES (0x05, 5 or 0b101; 0 to 0xFF)");
    } else if (verb == "status" || verb == "report" || verb == "unplug" || verb == "plug" || verb == "quit") {
        command->verb = verb == "status"   ? Verb::Status
                        : verb == "report" ? Verb::Report
                        : verb == "unplug" ? Verb::Unplug
                        : verb == "plug"   ? Verb::Plug
                                           : Verb::Quit;
        if (args != 0) return wrong(verb + " alone");
    } else if (verb == "fail-writes") {
        command->verb = Verb::FailWrites;
        if (args != 1 || !on_off(words[1], &command->value)) return wrong("fail-writes on or fail-writes off");
    } else if (verb == "stuck") {
        command->verb = Verb::Stuck;
        std::uint64_t line_number = 0;
        if (args != 2 || !parse_number(words[1], 7, &line_number)) return wrong("stuck LINE 0|1|free (LINE 0 to 7)");
        command->line = static_cast<int>(line_number);
        if (words[2] == "0" || words[2] == "1") {
            command->level = words[2] == "1" ? 1 : 0;
        } else if (words[2] == "free") {
            command->level = ModuleBehaviour::kNotStuck;
        } else {
            return wrong("stuck LINE 0|1|free (LINE 0 to 7)");
        }
    } else if (verb == "unplug-after") {
        command->verb = Verb::UnplugAfter;
        if (args != 1 || !parse_number(words[1], ~std::uint64_t{0}, &command->value)) {
            return wrong("unplug-after N (output reports; 0: never)");
        }
    } else if (verb == "burst") {
        command->verb = Verb::Burst;
        if (args < 1 || args > 2 || !parse_number(words[1], 1000000, &command->value) || command->value == 0 ||
            (args == 2 && (!parse_number(words[2], 60000, &command->every_ms) || command->every_ms == 0))) {
            return wrong("burst N [EVERY_MS] (input reports, 1 to 1000000; one every 1 to 60000 ms)");
        }
    } else if (verb == "wire") {
        command->verb = Verb::Wire;
        if (args != 1 || (words[1] != "loopback" && words[1] != "none")) return wrong("wire loopback or wire none");
        command->value = words[1] == "loopback" ? 1 : 0;
    } else {
        *error = "unknown command '" + verb +
                 "': set, status, report, unplug, plug, fail-writes, stuck, unplug-after, wire, burst or quit";
        return false;
    }
    return true;
}

std::uint64_t next_paced_due(std::uint64_t due_us, std::uint64_t now_us, std::uint64_t every_us) {
    return (now_us >= due_us + every_us ? now_us : due_us) + every_us;
}

std::string log_line(std::uint64_t wall_ms, std::uint64_t t_us, ProductId module, const std::string& event,
                     const std::vector<std::uint8_t>& report, const char* key, const std::string& text) {
    // The milliseconds are split in two: 1500 becomes second 1 and ".500", printed as
    // 1970-01-01T00:00:01.500Z.
    const std::time_t seconds = static_cast<std::time_t>(wall_ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char time[96];
    std::snprintf(time, sizeof time, "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<unsigned>(wall_ms % 1000));
    // The ordered type writes keys in the order they are added; the plain json type would sort
    // them by name.
    nlohmann::ordered_json line;
    line["time"] = time;
    line["t_us"] = t_us;
    line["module"] = product_label(module);
    line["event"] = event;
    if (!report.empty()) line["report"] = hex_text(report.data(), report.size());
    if (key != nullptr) line[key] = text;
    return line.dump();
}

GadgetModule::GadgetModule(ProductId product_id, bool loopback, std::uint64_t now_ms)
    : behaviour_(static_cast<std::uint16_t>(product_id), now_ms) {
    if (loopback) {
        // A report returned by set_wire is dropped here, since a constructor has no Effects to
        // hand it out through.
        for (int i = 0; i < kOutputCount; ++i) behaviour_.set_wire(i, device::loopback_line(i), now_ms);
    }
}

GadgetModule::Effects GadgetModule::on_report(const std::uint8_t* data, std::size_t length, std::uint64_t now_ms) {
    std::uint8_t report[kOutputReportLength] = {};  // report ID 0, then the wire's bytes
    // Both bounds matter: a longer read cannot run past the array, and a shorter one leaves zeros.
    // Three bytes fill report[1] to report[3] and the rest stays 0.
    for (std::size_t i = 0; i < length && i < kWireReportLength; ++i) report[i + 1] = data[i];
    // Used only to label an answer in the log; the behaviour gets the whole report and decides for
    // itself.
    const bool request = commands_of_report(report).input_request;
    const ModuleBehaviour::Received received = behaviour_.receive(report, now_ms);
    Effects effects;
    add_sent(&effects, received.send, request ? "input request" : "inputs changed");
    effects.unplug = received.unplugged;
    return effects;
}

GadgetModule::Effects GadgetModule::on_lines(std::uint8_t lines, std::uint64_t now_ms) {
    Effects effects;
    add_sent(&effects, behaviour_.set_input_lines(lines, now_ms), "inputs changed");
    return effects;
}

GadgetModule::Effects GadgetModule::burst_step(std::uint64_t now_ms) {
    Effects effects;
    // The cast wraps the count, so 0xFF is followed by 0x00 and each step differs from the one
    // before.
    const auto lines = static_cast<std::uint8_t>(behaviour_.input_lines() + 1);
    add_sent(&effects, behaviour_.set_input_lines(lines, now_ms), "burst");
    return effects;
}

// Appends to *effects, and returns how many milliseconds may pass before the next call is needed,
// or kNoChange.
std::uint64_t GadgetModule::tick(std::uint64_t now_ms, Effects* effects) {
    std::vector<device::InputReport> reports;
    const std::uint64_t next = behaviour_.tick(now_ms, &reports);
    for (const auto& r : reports) effects->send.push_back({r, "inputs changed"});
    return next;
}

GadgetModule::Effects GadgetModule::on_command(const Command& command, std::uint64_t now_ms) {
    Effects effects;
    effects.reply = "ok";
    switch (command.verb) {
    case Verb::Set:
        add_sent(&effects, behaviour_.set_input_lines(static_cast<std::uint8_t>(command.value), now_ms),
                 "inputs changed");
        break;
    case Verb::Status:
        effects.reply = "ok " + status(now_ms);
        break;
    case Verb::Report:
        if (!behaviour_.attached()) {
            effects.reply = "error: the module is unplugged (plug puts it back)";
            break;
        }
        add_sent(&effects, behaviour_.report_now(now_ms), "asked");
        break;
    case Verb::Unplug:
        if (behaviour_.attached()) {
            behaviour_.set_attached(false);
            effects.unplug = true;
        }
        break;
    case Verb::Plug:
        effects.plug = !behaviour_.attached();  // attached once the gadget is bound: plugged_in()
        break;
    case Verb::FailWrites:
        fail_writes_ = command.value != 0;
        break;
    case Verb::Stuck:
        add_sent(&effects, behaviour_.set_stuck_input(command.line, command.level, now_ms), "inputs changed");
        break;
    case Verb::UnplugAfter:
        behaviour_.set_unplug_after(command.value);
        break;
    case Verb::Wire:
        for (int i = 0; i < kOutputCount; ++i) {
            const int line = command.value != 0 ? device::loopback_line(i) : ModuleBehaviour::kNotWired;
            add_sent(&effects, behaviour_.set_wire(i, line, now_ms), "inputs changed");
        }
        break;
    case Verb::Burst:
        if (!behaviour_.attached()) {
            effects.reply = "error: the module is unplugged (plug puts it back)";
            break;
        }
        effects.burst = command.value;
        effects.burst_every_ms = command.every_ms;
        break;
    case Verb::Quit:
        effects.quit = true;
        break;
    }
    return effects;
}

std::string GadgetModule::status(std::uint64_t now_ms) const {
    std::string outputs;
    for (int i = 0; i < kOutputCount; ++i) {
        if (i > 0) outputs += ",";
        outputs += output_text(behaviour_.output_state(i));
    }
    // Two 20-digit counters and "off" make 93 characters, so the text fits with room to spare.
    char text[160];
    std::snprintf(text, sizeof text, " lines=0x%02X read=0x%02X received=%llu sent=%llu fail-writes=%s",
                  behaviour_.input_lines(), behaviour_.input_levels(now_ms),
                  static_cast<unsigned long long>(behaviour_.reports_received()),
                  static_cast<unsigned long long>(sent_), fail_writes_ ? "on" : "off");
    return product_label(product_id()) + (behaviour_.attached() ? " plugged" : " unplugged") + " outputs=" + outputs +
           text;
}

}  // namespace kestrum::gadget
