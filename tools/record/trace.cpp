// Recording a run of modules: see trace.h.
#include "trace.h"

#include "json_text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/local_time.h"

namespace kestrum::record {
namespace {


// These counts fix the order of a module's wires: inputs at 0 to 7, status at 8 to 15 and, if
// outputs are recorded, outputs 1 to 4 at 16 to 19. The constructor, begin() and the methods that
// set levels all index by this layout.
constexpr std::size_t kInputWires = 8;
constexpr std::size_t kStatusWires = 8;
constexpr std::size_t kOutputWires = 4;

// A VCD identifier code: printable characters from '!' to '~', as many as needed.
std::string identifier(std::size_t index) {
    // Digits in base 94, lowest first: 0 gives "!", 93 gives "~" and 94 gives "!" followed by the
    // character after it. The last digit of a longer code is never zero, so no two indexes share a
    // code.
    std::string id;
    do {
        id += static_cast<char>('!' + index % 94);
        index /= 94;
    } while (index != 0);
    return id;
}

// How long a blink has run at `t`, having begun at `since` (before #0: negative).
Micros blinking_for(std::int64_t since, Micros t) { return static_cast<Micros>(static_cast<std::int64_t>(t) - since); }

// The level of a commanded output at `t`, a blink having begun high at `since`.
char level_at(const OutputCommand& c, std::int64_t since, Micros t) {
    switch (c.mode) {
    case OutputMode::Low:
        return '0';
    case OutputMode::High:
        return '1';
    case OutputMode::Blink:
        return blink_phase(c.high_tenths, c.low_tenths, blinking_for(since, t)).high ? '1' : '0';
    case OutputMode::Unknown:
        break;
    }
    return 'x';
}

// When a blink changes its level next after `t` (0: never).
Micros next_phase(const OutputCommand& c, std::int64_t since, Micros t) {
    if (c.mode != OutputMode::Blink) return 0;
    const BlinkPhase phase = blink_phase(c.high_tenths, c.low_tenths, blinking_for(since, t));
    // blink_phase() counts from t, while the result is a time on the trace's own scale. A change
    // in 0 means there is none, and stays 0 rather than becoming t.
    return phase.next_change_us == 0 ? 0 : t + phase.next_change_us;
}

std::string calendar_text(std::chrono::system_clock::time_point time, bool utc) {
    using namespace std::chrono;
    const auto since_epoch = duration_cast<milliseconds>(time.time_since_epoch()).count();
    auto seconds = static_cast<std::time_t>(since_epoch / 1000);
    auto ms = static_cast<int>(since_epoch % 1000);
    // Division rounds toward zero, so a time before the epoch leaves a negative remainder. For -1
    // ms, seconds 0 and ms -1 become seconds -1 and ms 999.
    if (ms < 0) {
        ms += 1000;
        --seconds;
    }
    const std::tm parts = utc ? utc_time(seconds) : local_time(seconds);
    char text[96];
    std::snprintf(text, sizeof text, utc ? "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ" : "%04d-%02d-%02d %02d:%02d:%02d.%03d",
                  parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, ms);
    return text;
}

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
    }
    return "";
}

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

}  // namespace

// ---- Outputs -----------------------------------------------------------------------------

std::unique_ptr<FileOutput> FileOutput::create(const std::string& path, std::string* error) {
    // Binary mode keeps line ends as written on every platform, and an existing file of that name
    // is emptied.
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        *error = "cannot create " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<FileOutput>(new FileOutput(file, path));
}

FileOutput::~FileOutput() { close(); }

// Keeps the first error only, since later ones tend to be consequences of it. It reads errno, so
// callers clear that before the operation. It returns false so that they can return its result
// directly.
bool FileOutput::fail() {
    if (error_.empty()) error_ = "cannot write " + path_ + ": " + std::strerror(errno);
    return false;
}

bool FileOutput::write(const std::string& text) {
    // After one failure nothing more is written, so the file does not go on after a gap.
    if (!error_.empty() || file_ == nullptr) return false;
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) return fail();
    // Flushing each time moves the text out of the stdio buffer, so it is not lost if the program
    // is ended abruptly, and a failure shows up with the write that caused it.
    if (std::fflush(file_) != 0) return fail();
    return true;
}

// May be called repeatedly: later calls, including the destructor's, only tell whether an error
// was ever recorded.
bool FileOutput::close() {
    if (file_ == nullptr) return error_.empty();
    errno = 0;
    const bool closed = std::fclose(file_) == 0;
    // Cleared before the result is examined, because the stream may not be used again even when
    // fclose fails.
    file_ = nullptr;
    if (!closed) return fail();
    return error_.empty();
}

// Flushes after each text, so a failure is noticed here and not at some later write; from then on
// the output refuses everything.
bool StreamOutput::write(const std::string& text) {
    if (!error_.empty()) return false;
    stream_ << text;
    stream_.flush();
    if (!stream_) {
        error_ = "cannot write " + name_;
        return false;
    }
    return true;
}

// ---- VCD ---------------------------------------------------------------------------------

VcdWriter::VcdWriter(TraceOutput& out, std::vector<std::uint16_t> product_ids, Settings settings)
    : out_(out), settings_(std::move(settings)) {
    // Runs on across modules, so identifier codes are unique in the whole file and not just within
    // one scope.
    std::size_t next = 0;
    for (const std::uint16_t id : product_ids) {
        // A product id given twice gets one scope, with the position of its first mention.
        if (declared(id)) continue;
        Module m{id, {}, {}};
        const std::size_t wires = kInputWires + kStatusWires + (settings_.outputs ? kOutputWires : 0);
        for (std::size_t w = 0; w < wires; ++w) m.wires.push_back({identifier(next++), 'x'});
        modules_.push_back(std::move(m));
    }
}

bool VcdWriter::declared(std::uint16_t product_id) const {
    return std::any_of(modules_.begin(), modules_.end(), [&](const Module& m) { return m.product_id == product_id; });
}

VcdWriter::Module* VcdWriter::find(std::uint16_t product_id) {
    for (Module& m : modules_) {
        if (m.product_id == product_id) return &m;
    }
    return nullptr;
}

// Sets what an output was already doing when the trace starts, so it is accepted only before
// begin(), which writes these levels as initial values. A blink commanded 300000 us earlier gets
// since = -300000, so its phase at #0 is that of a blink 300000 us old.
bool VcdWriter::commanded_before(std::uint16_t product_id, int output, const OutputCommand& command, Micros ago) {
    Module* m = find(product_id);
    if (m == nullptr || begun_ || !settings_.outputs || output < 1 || output > 4) return false;
    Blinker& b = m->blink[output - 1];
    b.command = command;
    b.since = -static_cast<std::int64_t>(ago);
    b.next = next_phase(command, b.since, 0);
    m->wires[kInputWires + kStatusWires + static_cast<std::size_t>(output - 1)].value = level_at(command, b.since, 0);
    return true;
}

// Writes the header, all wire declarations and the initial values at #0. It must precede the other
// records: a VCD declares its variables before $enddefinitions, and later records carry only
// differences from the values dumped here.
bool VcdWriter::begin() {
    begun_ = true;
    std::string text;
    if (!settings_.date.empty()) text += "$date " + settings_.date + " $end\n";
    text += "$version " + settings_.version + " $end\n";
    text += "$timescale 1 us $end\n";
    for (const Module& m : modules_) {
        text += "$scope module m" + product_label(m.product_id) + " $end\n";
        // Names follow the wire's position: 0 is in0, 8 is status0 and 16 is out1. Outputs count
        // from 1, as they do in the calls that command them.
        for (std::size_t w = 0; w < m.wires.size(); ++w) {
            std::string name;
            if (w < kInputWires) {
                name = "in" + std::to_string(w);
            } else if (w < kInputWires + kStatusWires) {
                name = "status" + std::to_string(w - kInputWires);
            } else {
                name = "out" + std::to_string(w - kInputWires - kStatusWires + 1);
            }
            text += "$var wire 1 " + m.wires[w].id + " " + name + " $end\n";
        }
        text += "$upscope $end\n";
    }
    text += "$enddefinitions $end\n#0\n$dumpvars\n";
    for (const Module& m : modules_) {
        for (const Wire& w : m.wires) text += std::string(1, w.value) + w.id + "\n";
    }
    text += "$end\n";
    failed_ = !out_.write(text);
    return !failed_;
}

// Keeps written times strictly rising: after #100, another change at 100, or one arriving late at
// 90, is written at #101.
Micros VcdWriter::stamp(Micros t) { return t > last_ ? t : last_ + 1; }

// Every level change after begin() passes through here. Each wire remembers its last written
// level, so a report that repeats known levels adds nothing, not even a time, and last_ stays
// where it is. After a failed write the remembered levels may be ahead of the file, which is why
// failed_ blocks all further changes.
bool VcdWriter::change(Micros t, std::vector<std::pair<Wire*, char>> changes) {
    if (failed_) return false;
    std::string text;
    for (const auto& c : changes) {
        if (c.first->value == c.second) continue;
        c.first->value = c.second;
        text += std::string(1, c.second) + c.first->id + "\n";
    }
    if (text.empty()) return true;
    last_ = stamp(t);
    failed_ = !out_.write("#" + std::to_string(last_) + "\n" + text);
    return !failed_;
}

// Blinks are not reported by the modules but computed here, so each recording method calls this
// first to write the changes that fell due since the last record; otherwise they would come out
// after the new event.
bool VcdWriter::advance(Micros t) {
    // Blink phases due before t, earliest first, each at its own time.
    for (;;) {
        Module* due_module = nullptr;
        int due_output = 0;
        Micros due = 0;
        for (Module& m : modules_) {
            if (!settings_.outputs) break;
            for (int o = 0; o < 4; ++o) {
                const Blinker& b = m.blink[o];
                // A phase due exactly at t is left pending: a command or disconnect at t then
                // replaces it, and otherwise a later call writes it.
                if (b.command.mode != OutputMode::Blink || b.next == 0 || b.next >= t) continue;
                // On a tie the first one found wins and the other follows in the next round: two
                // changes due at 500 are written at #500 and #501.
                if (due_module == nullptr || b.next < due) {
                    due_module = &m;
                    due_output = o;
                    due = b.next;
                }
            }
        }
        if (due_module == nullptr) return !failed_;
        Blinker& b = due_module->blink[due_output];
        Wire* wire = &due_module->wires[kInputWires + kStatusWires + static_cast<std::size_t>(due_output)];
        const char level = level_at(b.command, b.since, due);
        // Computed from the due time and not from the time written, so a stamp moved by 1 us does
        // not make the blink drift. The new value is either 0 or later than due, which is what
        // ends the loop.
        b.next = next_phase(b.command, b.since, due);
        if (!change(due, {{wire, level}})) return false;
    }
}

bool VcdWriter::input(Micros t, std::uint16_t product_id, std::uint8_t status, std::uint8_t button) {
    Module* m = find(product_id);
    if (m == nullptr) return false;
    if (!advance(t)) return false;
    std::vector<std::pair<Wire*, char>> changes;
    // Bit n of button drives wire in-n and bit n of status drives status-n. A button value of 0x05
    // sets in0 and in2 to 1 and the other inputs to 0.
    for (std::size_t bit = 0; bit < 8; ++bit) {
        changes.emplace_back(&m->wires[bit], ((button >> bit) & 1u) ? '1' : '0');
        changes.emplace_back(&m->wires[kInputWires + bit], ((status >> bit) & 1u) ? '1' : '0');
    }
    return change(t, std::move(changes));
}

// Commands one output by way of outputs(), which skips entries whose mode is Unknown.
bool VcdWriter::output(Micros t, std::uint16_t product_id, int output, const OutputCommand& command) {
    if (output < 1 || output > 4) return false;
    OutputCommand commands[4];
    commands[output - 1] = command;
    return outputs(t, product_id, commands);
}

bool VcdWriter::outputs(Micros t, std::uint16_t product_id, const OutputCommand (&commands)[4], bool failed) {
    Module* m = find(product_id);
    if (m == nullptr || !settings_.outputs) return false;
    if (!advance(t)) return false;
    // Taken before the levels are worked out, so a blink is measured from the time that appears in
    // the file. With the last record at 500 and t = 500, the blink begins at 501; change() then
    // stamps 501 unchanged.
    const Micros at = stamp(t);
    std::vector<std::pair<Wire*, char>> changes;
    for (std::size_t o = 0; o < 4; ++o) {
        // Unknown means this call says nothing about the output, so a blink already running there
        // goes on.
        if (commands[o].mode == OutputMode::Unknown) continue;
        Blinker& b = m->blink[o];
        // After a failed write the state of the addressed outputs is not known, so a default
        // command replaces the intended one and any old blink is dropped.
        b.command = failed ? OutputCommand{} : commands[o];
        b.since = static_cast<std::int64_t>(at);
        b.next = next_phase(b.command, b.since, at);
        changes.emplace_back(&m->wires[kInputWires + kStatusWires + o], level_at(b.command, b.since, at));
    }
    return change(at, std::move(changes));
}

// Phases due before t are still written, then all the module's wires become x. Resetting the
// blinkers keeps advance() from writing levels for a module that is gone.
bool VcdWriter::disconnected(Micros t, std::uint16_t product_id) {
    Module* m = find(product_id);
    if (m == nullptr) return false;
    if (!advance(t)) return false;
    std::vector<std::pair<Wire*, char>> changes;
    for (Wire& w : m->wires) changes.emplace_back(&w, 'x');
    for (Blinker& b : m->blink) b = Blinker{};
    return change(t, std::move(changes));
}

// Writes the remaining blink changes and then a bare time, so the trace lasts until t instead of
// ending at the last change.
bool VcdWriter::end(Micros t) {
    if (!advance(t)) return false;
    last_ = stamp(t);
    failed_ = !out_.write("#" + std::to_string(last_) + "\n");
    return !failed_;
}

// ---- The recorder ------------------------------------------------------------------------

Clocks Clocks::system() {
    // Offsets come from the steady clock, so setting the system's clock during a recording does
    // not shift them; the calendar clock serves only the printed times.
    return {[] {
                return static_cast<Micros>(std::chrono::duration_cast<std::chrono::microseconds>(
                                               std::chrono::steady_clock::now().time_since_epoch())
                                               .count());
            },
            [] { return std::chrono::system_clock::now(); }};
}

// start_ is read through clocks_, so clocks_ has to be declared before start_ in the class:
// members are initialised in declaration order.
Recorder::Recorder(Outputs outputs, Clocks clocks)
    : outputs_(outputs), clocks_(std::move(clocks)), start_(clocks_.monotonic()) {}

Micros Recorder::now() const { return clocks_.monotonic() - start_; }

// Passes the result through and keeps the first error, which then makes record() refuse further
// events.
bool Recorder::check(TraceOutput* out, bool ok) {
    if (!ok && error_.empty()) error_ = out->error();
    return ok;
}

bool Recorder::check_vcd(bool ok) {
    if (!ok && error_.empty()) error_ = outputs_.vcd->error();
    return ok;
}

// Only the VCD has a header; without one there is nothing to write and this succeeds.
bool Recorder::begin() { return outputs_.vcd == nullptr || check_vcd(outputs_.vcd->begin()); }

bool Recorder::record(const Event& event) { return record(event, now()); }

bool Recorder::record(const Event& event, Micros t) {
    if (!error_.empty()) return false;
    // Read once, so the JSON line and the text line give the same instant for one event.
    const auto calendar = clocks_.calendar();
    const std::string local = local_text(calendar);

    if (outputs_.vcd != nullptr) {
        VcdWriter& vcd = *outputs_.vcd;
        if (!vcd.declared(event.product_id)) {
            // Variables cannot be added once the VCD header is written, so such a module is noted
            // once in undeclared_ and its events still go to the other outputs.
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
                break;  // values stay unknown until the module reports
            case Event::Kind::Output:
            case Event::Kind::WriteFailed:
                // outputs() returns false when the writer has no output wires, which would count
                // as a write error here.
                if (vcd.has_outputs()) {
                    ok = vcd.outputs(t, event.product_id, event.outputs, event.kind == Event::Kind::WriteFailed);
                }
                break;
            }
            if (!check_vcd(ok)) return false;
        }
    }

    if (outputs_.json_lines != nullptr) {
        Json object;
        object["event"] = kind_name(event.kind);
        object["seq"] = seq_;
        object["t_us"] = t;
        object["utc"] = utc_text(calendar);
        switch (event.kind) {
        case Event::Kind::Input:
            object["time"] = local;
            object["line"] = event.line;
            object["pid"] = event.product_id;
            object["status"] = event.status;
            object["button"] = event.button;
            object["mask"] = event.mask;
            object["count"] = event.count;
            break;
        case Event::Kind::Disconnected:
        case Event::Kind::Reconnected:
            object["pid"] = event.product_id;
            json_text(object, "path", event.path);
            break;
        case Event::Kind::Output:
        case Event::Kind::WriteFailed: {
            object["pid"] = event.product_id;
            // An event with neither a call nor a report still gets the key, with an empty value,
            // so each output object carries call, report or both.
            if (!event.call.empty() || event.report.empty()) object["call"] = event.call;
            Json outputs = Json::array();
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
            if (!event.report.empty()) {
                std::string bytes;
                char byte[4];
                for (const std::uint8_t b : event.report) {
                    // Bytes are separated by blanks: 0x01 and 0xFF become "01 FF". A blank, two
                    // digits and the terminator fill the four characters exactly.
                    std::snprintf(byte, sizeof byte, bytes.empty() ? "%02X" : " %02X", b);
                    bytes += byte;
                }
                object["report"] = bytes;
                object["command"] = event.command;
            }
            break;
        }
        }
        if (!check(outputs_.json_lines, outputs_.json_lines->write(json_line(object) + "\n"))) return false;
    }

    if (outputs_.text != nullptr) {
        // An input's line is appended as it stands, so it must bring its own separator; the other
        // kinds add a blank here.
        std::string line = local;
        switch (event.kind) {
        case Event::Kind::Input:
            line += event.line;
            break;
        case Event::Kind::Disconnected:
            line += " module " + product_label(event.product_id) + " disconnected: " + event.path;
            break;
        case Event::Kind::Reconnected:
            line += " module " + product_label(event.product_id) + " reconnected: " + event.path;
            break;
        case Event::Kind::Output:
            line += " " + (event.call.empty() ? event.command : event.call);
            break;
        case Event::Kind::WriteFailed:
            line += " module " + product_label(event.product_id) +
                    " write failed: " + (event.call.empty() ? event.command : event.call);
            break;
        }
        if (!check(outputs_.text, outputs_.text->write(line + "\n"))) return false;
    }
    // Reached only if every output took the event, so a failed one does not advance the number.
    // Events left out of the VCD as undeclared do count.
    ++seq_;
    return true;
}

bool Recorder::end() { return end(now()); }

bool Recorder::end(Micros at) {
    // After an earlier error the VCD gets no closing time; the result then tells of that error.
    if (outputs_.vcd == nullptr || !error_.empty()) return error_.empty();
    return check_vcd(outputs_.vcd->end(at));
}

// ---- Texts -------------------------------------------------------------------------------

std::string utc_text(std::chrono::system_clock::time_point time) { return calendar_text(time, true); }
std::string local_text(std::chrono::system_clock::time_point time) { return calendar_text(time, false); }

}  // namespace kestrum::record
