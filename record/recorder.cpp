// Recording a run of modules: see recorder.h.
#include "recorder.h"

#include <algorithm>
#include <cstdio>

#include "input_event.h"
#include "json_text.h"
#include "protocol/product_id.h"
#include "protocol/report.h"

namespace kestrum::record {

namespace {

// The value of "event" in the JSON lines. input_json_line() spells "input" itself, so a change to
// that name belongs in both places. With no default label, a compiler can warn when a new kind has
// no name here.
const char* kind_name(Event::Kind kind) {
    switch (kind) {
    case Event::Kind::Input:
        return "input";
    case Event::Kind::Disconnected:
        return "disconnected";
    case Event::Kind::Reconnected:
        return "reconnected";
    case Event::Kind::Output:
        return "output";
    case Event::Kind::WriteFailed:
        return "write_failed";
    case Event::Kind::Edge:
        return "edge";
    case Event::Kind::EdgeCounts:
        return "edge_counts";
    case Event::Kind::State:
        return "state";
    case Event::Kind::Dropped:
        return "dropped";
    }
    return "";
}

// Unknown leaves the switch and shares the last return with any value outside the enum, so the
// JSON always gets a word.
const char* mode_name(OutputMode mode) {
    switch (mode) {
    case OutputMode::Low:
        return "low";
    case OutputMode::High:
        return "high";
    case OutputMode::Blink:
        return "blink";
    case OutputMode::Unknown:
        break;
    }
    return "unknown";
}

// A serial in a comment line: quoted, every byte outside printable ASCII and the quote and
// backslash in \xHH form, so that "" is a module without one.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    // Room for a backslash, an x, two digits and the closing NUL: byte 0x0A becomes \x0A, which
    // also keeps a serial with a newline on one comment line.
    char hex[5];
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E || c == '"' || c == '\\') {
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            out += hex;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace

// Builds the text for the VCD's comment: who recorded, one line per module, then what the values
// at #0 mean. Each line is indented by two spaces and ends in a newline. Module 0x26A with an
// empty serial gives: m26A: product ID 0x26A, serial "".
std::string header_comment(const Header& header) {
    std::string text = "  recorded by " + header.tool + (header.version.empty() ? "" : " " + header.version) + "\n";
    for (const RecordedModule& m : header.modules) {
        text += "  m" + product_label(m.product_id) + ": product ID " + product_hex(m.product_id) + ", serial " +
                quoted(m.serial) + (m.present ? "" : ", absent when the recording began") + "\n";
    }
    if (header.modules.empty()) {
        text += "  no module was present when the recording began; modules plugged in later have no wires here\n";
    }
    text += header.initial_state
                ? "  values at #0: each present module's state, asked for with an input request\n"
                : "  values at #0: unknown (x) until each module reports; its state was not asked for\n";
    return text;
}

// The start is read through the member clocks_, because the parameter has been moved from by then.
// Members are initialised in the order they are declared, so clocks_ has to be declared before
// start_.
Recorder::Recorder(Outputs outputs, Clocks clocks)
    : outputs_(outputs), clocks_(std::move(clocks)), start_(clocks_.monotonic()) {}

// A start ahead of the clock is pulled back to the clock's reading. now() subtracts unsigned
// numbers: with the clock at 400 and a start of 500 it would wrap to a huge time; with the start
// cut to 400 it gives 0.
Recorder::Recorder(Outputs outputs, Clocks clocks, Micros start)
    : outputs_(outputs), clocks_(std::move(clocks)), start_(std::min(start, clocks_.monotonic())) {}

Micros Recorder::now() const { return clocks_.monotonic() - start_; }

// Takes the pointer by reference so that a failed output is cleared in outputs_ itself, and the
// null tests in begin() and record() then skip it. `out` must not be null when `ok` is false,
// since its error is read first. Only the first error of the recording is kept.
void Recorder::check(TraceOutput*& out, bool ok) {
    if (ok) return;
    if (error_.empty()) error_ = out->error();
    out = nullptr;  // written no more; the others go on
}

// The same rule for the VCD writer: the first error stays, and the writer is dropped while the
// other outputs go on.
bool Recorder::check_vcd(bool ok) {
    if (ok) return true;
    if (error_.empty()) error_ = outputs_.vcd->error();
    outputs_.vcd = nullptr;
    return false;
}

// Opens the outputs before any event is recorded. The VCD gets its comment and initial values
// ahead of its own begin(), the JSON lines get a "session" line, and then the states go through
// record() at time 0. The result is false if any output has failed, even though the others are
// still being written.
bool Recorder::begin(const Header& header, const std::vector<Event>& states) {
    if (outputs_.vcd != nullptr) {
        outputs_.vcd->comment(header_comment(header));
        // A state that is not known sets no initial value, so a module that did not answer is not
        // given a made-up level.
        for (const Event& state : states) {
            if (state.kind == Event::Kind::State && state.known)
                outputs_.vcd->initial(state.product_id, state.status, state.button);
        }
        check_vcd(outputs_.vcd->begin());
    }
    if (outputs_.json_lines != nullptr) {
        const auto calendar = clocks_.calendar();
        Json object;
        object["event"] = "session";
        object["seq"] = seq_;
        object["t_us"] = 0;
        object["utc"] = utc_text(calendar);
        object["tool"] = header.tool;
        object["version"] = header.version;
        Json modules = Json::array();
        for (const RecordedModule& m : header.modules) {
            Json module;
            module["pid"] = m.product_id;
            module["product_id"] = product_label(m.product_id);
            module["serial"] = m.serial;
            module["present"] = m.present;
            modules.push_back(module);
        }
        object["modules"] = modules;
        object["initial_state"] = header.initial_state;
        check(outputs_.json_lines, outputs_.json_lines->write(json_line(object) + "\n"));
    }
    // The session uses up one number even when no JSON is written, so the states are numbered from
    // the next one.
    ++seq_;
    // The states, at the time the recording begins (the VCD's #0), without the VCD: its
    // values at #0 are theirs already.
    VcdWriter* vcd = outputs_.vcd;
    // With the pointer cleared, record() passes over its whole VCD part, including the note of
    // undeclared modules. The saved pointer is already null if the VCD's begin() failed, so
    // putting it back does not revive a failed writer.
    outputs_.vcd = nullptr;
    for (const Event& state : states) record(state, 0);
    outputs_.vcd = vcd;
    return error_.empty();
}

// The clock is read once here, so the VCD and the JSON line carry the same time for one event.
bool Recorder::record(const Event& event) { return record(event, now()); }

// Sends one event to each output that is still working: VCD, then JSON lines, then text. `t`
// counts from the start of the recording, as now() does. The calendar is read once, so the UTC and
// local times of an event describe the same instant. A failure in one output does not keep the
// event from the next.
bool Recorder::record(const Event& event, Micros t) {
    const auto calendar = clocks_.calendar();
    const std::string local = local_text(calendar);

    // Edges and their counts go to the JSON and text outputs only; they neither touch a wire nor
    // mark a module as undeclared.
    const bool edges = event.kind == Event::Kind::Edge || event.kind == Event::Kind::EdgeCounts;
    if (outputs_.vcd != nullptr && !edges) {
        VcdWriter& vcd = *outputs_.vcd;
        if (!vcd.declared(event.product_id)) {
            // A module without wires in the VCD is noted once, however many events it sends; its
            // events still reach the JSON and text outputs.
            if (std::find(undeclared_.begin(), undeclared_.end(), event.product_id) == undeclared_.end()) {
                undeclared_.push_back(event.product_id);
            }
        } else {
            bool ok = true;
            switch (event.kind) {
            case Event::Kind::Input:
                ok = vcd.input(t, event.product_id, event.status, event.button);
                break;
            case Event::Kind::Disconnected:
                ok = vcd.disconnected(t, event.product_id);
                break;
            case Event::Kind::Reconnected:
            case Event::Kind::Dropped:
                break;  // values stay unknown until the module reports; a drop changes no wire
            case Event::Kind::State:
                // An unknown state carries no reading to write, so the wires keep what they had.
                if (event.known) ok = vcd.input(t, event.product_id, event.status, event.button);
                break;
            case Event::Kind::Output:
            case Event::Kind::WriteFailed:
                // Without output wires in the VCD, a command is left out there but still appears
                // in the other outputs.
                if (vcd.has_outputs()) {
                    ok = vcd.outputs(t, event.product_id, event.outputs, event.kind == Event::Kind::WriteFailed);
                }
                break;
            case Event::Kind::Edge:
            case Event::Kind::EdgeCounts:
                break;
            }
            check_vcd(ok);
        }
    }

    if (outputs_.json_lines != nullptr && event.kind == Event::Kind::Input) {
        // Input events take the direct string path, which gives the same line as the object path.
        // Neither path ends the line, so the newline is added here.
        check(outputs_.json_lines,
              outputs_.json_lines->write(input_json_line(event, seq_, t, utc_text(calendar), local) + "\n"));
    } else if (outputs_.json_lines != nullptr) {
        Json object;
        object["event"] = kind_name(event.kind);
        object["seq"] = seq_;
        object["t_us"] = t;
        object["utc"] = utc_text(calendar);
        switch (event.kind) {
        case Event::Kind::Input:
            object["time"] = local;
            input_json(object, event);
            break;
        case Event::Kind::State:
            object["known"] = event.known;
            // Written only when true: a reader has to take a missing "reconnected" as false.
            if (event.reconnected) object["reconnected"] = true;
            if (event.known) {
                object["time"] = local;
                input_json(object, event);
            } else {
                // An unknown state has a reason in place of the status, button and mask members,
                // so readers should test "known" first.
                object["pid"] = event.product_id;
                object["why"] = event.why;
            }
            break;
        case Event::Kind::Dropped:
            object["pid"] = event.product_id;
            object["count"] = event.count;
            object["dropped"] = event.dropped;
            break;
        case Event::Kind::Disconnected:
        case Event::Kind::Reconnected:
            object["pid"] = event.product_id;
            json_text(object, "path", event.path);
            break;
        case Event::Kind::Output:
        case Event::Kind::WriteFailed: {
            object["pid"] = event.product_id;
            Json outputs = Json::array();
            // Position tells the output: the first entry is output 1. An output the report does
            // not name still gets an entry, with mode "unknown", so the later ones do not shift. A
            // blink of 0.3 s high and 0.7 s low gives high_tenths 3 and low_tenths 7.
            for (const OutputCommand& c : event.outputs) {
                Json o;
                o["mode"] = mode_name(c.mode);
                if (c.mode == OutputMode::Blink) {
                    o["high_tenths"] = c.high_tenths;
                    o["low_tenths"] = c.low_tenths;
                }
                outputs.push_back(o);
            }
            object["outputs"] = outputs;
            object["report"] = hex_text(event.report.data(), event.report.size());
            object["command"] = event.command;
            break;
        }
        case Event::Kind::Edge:
            object["module"] = product_label(event.product_id);
            object["pid"] = event.product_id;
            object["line"] = event.input_line;
            object["edge"] = event.rising ? "rising" : "falling";
            // The level the line has after the edge: 1 for rising, 0 for falling.
            object["level"] = event.rising ? 1 : 0;
            break;
        case Event::Kind::EdgeCounts:
            object["module"] = product_label(event.product_id);
            object["pid"] = event.product_id;
            object["line"] = event.input_line;
            // Here "rising" and "falling" are numbers of edges, while an "edge" event has one of
            // these words as its value.
            object["rising"] = event.rising_edges;
            object["falling"] = event.falling_edges;
            object["glitches"] = event.glitches;
            break;
        }
        check(outputs_.json_lines, outputs_.json_lines->write(json_line(object) + "\n"));
    }

    if (outputs_.text != nullptr) {
        std::string line = local;
        switch (event.kind) {
        case Event::Kind::Input:
            // Added without a space, unlike the other texts here, which bring their own;
            // event.line must therefore begin with its own separator. The State case relies on
            // this too, right after its colon.
            line += event.line;
            break;
        case Event::Kind::State:
            line += " module " + product_label(event.product_id) +
                    (event.reconnected ? " after it came back:" : " at the start:") +
                    (event.known ? event.line : " unknown (" + event.why + ")");
            break;
        case Event::Kind::Dropped:
            line += " module " + product_label(event.product_id) + ": report " + std::to_string(event.count) +
                    " dropped unread (queue full; " + std::to_string(event.dropped) + " so far)";
            break;
        case Event::Kind::Disconnected:
            line += " module " + product_label(event.product_id) + " disconnected: " + event.path;
            break;
        case Event::Kind::Reconnected:
            line += " module " + product_label(event.product_id) + " reconnected: " + event.path;
            break;
        case Event::Kind::Output:
            line += " " + event.command;
            break;
        case Event::Kind::WriteFailed:
            line += " module " + product_label(event.product_id) + " write failed: " + event.command;
            break;
        case Event::Kind::Edge:
            line += " module " + product_label(event.product_id) + " line " + std::to_string(event.input_line) +
                    (event.rising ? " rising" : " falling");
            break;
        case Event::Kind::EdgeCounts:
            line += " module " + product_label(event.product_id) + " line " + std::to_string(event.input_line) +
                    ": rising " + std::to_string(event.rising_edges) + ", falling " +
                    std::to_string(event.falling_edges) + ", glitches " + std::to_string(event.glitches);
            break;
        }
        check(outputs_.text, outputs_.text->write(line + "\n"));
    }
    // Counts every event once, whichever outputs took it, so events that the VCD leaves out have
    // numbers too.
    ++seq_;
    return error_.empty();
}

bool Recorder::end() { return end(now()); }

// Only the VCD needs a closing step, at the time given; the JSON and text lines are complete as
// each is written. The result covers the whole recording: an output that failed long before still
// makes it false.
bool Recorder::end(Micros at) {
    if (outputs_.vcd != nullptr) check_vcd(outputs_.vcd->end(at));
    return error_.empty();
}

}  // namespace kestrum::record
