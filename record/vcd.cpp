/*
 * Builds a value change dump as text and passes it to out_ piece by piece. The constructor hands
 * out the wires; the calls allowed before begin() set the values at #0, and begin() writes them
 * with the header. After that an event first runs advance(), which writes the blink phases due
 * before it, and then change(), which writes just the wires that differ. Both go by last_, the
 * last time written, and once a write has set failed_, later events return false.
 */
#include "vcd.h"

#include <algorithm>

#include "protocol/product_id.h"

namespace kestrum::record {

namespace {

// A module's wires lie in this order in Module::wires: inputs from index 0, status from 8, outputs
// from 16. Indexes 16 to 19 exist only with settings_.outputs, so code that touches them must
// check it first.
constexpr std::size_t kInputWires = 8;
constexpr std::size_t kStatusWires = 8;
constexpr std::size_t kOutputWires = 4;

// A VCD identifier code: printable characters from '!' to '~', as many as needed.
std::string identifier(std::size_t index) {
    std::string id;
    // The index in base 94, lowest digit first: 0 gives "!", 93 gives "~" and 94 gives two
    // characters, '!' then '"'. The test comes last so that index 0 still gets a character.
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
    // The phase counts from t, so t is added. A 0 must stay 0: as t + 0 it would pass for a change
    // due at t.
    return phase.next_change_us == 0 ? 0 : t + phase.next_change_us;
}

}  // namespace

VcdWriter::VcdWriter(TraceOutput& out, std::vector<std::uint16_t> product_ids, Settings settings)
    : out_(out), settings_(std::move(settings)) {
    std::size_t next = 0;
    for (const std::uint16_t id : product_ids) {
        // A product ID given twice gets one module, since find() stops at the first match and the
        // wires of a second would stay x.
        if (declared(id)) continue;
        Module m{id, {}, {}};
        const std::size_t wires = kInputWires + kStatusWires + (settings_.outputs ? kOutputWires : 0);
        // next runs on over all modules, so no two wires share an identifier. With outputs the
        // second module starts at index 20, which is '5'.
        for (std::size_t w = 0; w < wires; ++w) m.wires.push_back({identifier(next++), 'x'});
        modules_.push_back(std::move(m));
    }
}

bool VcdWriter::fits(std::size_t modules, bool outputs, std::string* why) {
    // 16 wires each, or 20 with outputs: four modules fit without outputs (64), but only three
    // with them (60). why is written only on a refusal.
    const std::size_t per_module = kInputWires + kStatusWires + (outputs ? kOutputWires : 0);
    if (modules * per_module <= kMaxWires) return true;
    *why = std::to_string(modules) + " modules need " + std::to_string(modules * per_module) + " wires (" +
           std::to_string(per_module) + " each); a VCD holds at most " + std::to_string(kMaxWires) +
           ", the most PulseView reads: " + std::to_string(kMaxWires / per_module) + " modules per file";
    return false;
}

void VcdWriter::comment(std::string text) {
    if (begun_) return;
    std::string safe;
    // A "$end" inside the text would close the comment section early, so no "$" may get through.
    for (const char c : text) safe += c == '$' ? std::string("\\x24") : std::string(1, c);
    comment_ = std::move(safe);
}

bool VcdWriter::initial(std::uint16_t product_id, std::uint8_t status, std::uint8_t button) {
    Module* m = find(product_id);
    if (m == nullptr || begun_) return false;
    // Bit 0 goes to wire 0: a button of 0x05 sets in0 and in2 high. The values are set without
    // change(), because begin() writes every wire anyway.
    for (std::size_t bit = 0; bit < 8; ++bit) {
        m->wires[bit].value = ((button >> bit) & 1u) ? '1' : '0';
        m->wires[kInputWires + bit].value = ((status >> bit) & 1u) ? '1' : '0';
    }
    return true;
}

bool VcdWriter::declared(std::uint16_t product_id) const {
    return std::any_of(modules_.begin(), modules_.end(), [&](const Module& m) { return m.product_id == product_id; });
}

// The pointer, and those to its wires, stay valid: both vectors grow only in the constructor.
VcdWriter::Module* VcdWriter::find(std::uint16_t product_id) {
    for (Module& m : modules_) {
        if (m.product_id == product_id) return &m;
    }
    return nullptr;
}

bool VcdWriter::commanded_before(std::uint16_t product_id, int output, const OutputCommand& command, Micros ago) {
    Module* m = find(product_id);
    if (m == nullptr || begun_ || !settings_.outputs || output < 1 || output > 4) return false;
    Blinker& b = m->blink[output - 1];
    b.command = command;
    // Signed, as it lies before #0: an ago of 1500000 gives -1500000, so at time 0 the blink has
    // already run for 1500000 us.
    b.since = -static_cast<std::int64_t>(ago);
    b.next = next_phase(command, b.since, 0);
    m->wires[kInputWires + kStatusWires + static_cast<std::size_t>(output - 1)].value = level_at(command, b.since, 0);
    return true;
}

bool VcdWriter::begin() {
    // Set before the write, so the values at #0 can no longer be altered even if it fails.
    begun_ = true;
    std::string text;
    if (!settings_.date.empty()) text += "$date " + settings_.date + " $end\n";
    text += "$version " + settings_.version + " $end\n";
    if (!comment_.empty()) text += "$comment\n" + comment_ + (comment_.back() == '\n' ? "" : "\n") + "$end\n";
    text += "$timescale 1 us $end\n";
    for (const Module& m : modules_) {
        const std::string scope = "m" + product_label(m.product_id);
        text += "$scope module " + scope + " $end\n";
        for (std::size_t w = 0; w < m.wires.size(); ++w) {
            std::string name = modules_.size() > 1 ? scope + "_" : std::string();
            if (w < kInputWires) {
                name += "in" + std::to_string(w);
            } else if (w < kInputWires + kStatusWires) {
                name += "status" + std::to_string(w - kInputWires);
            } else {
                name += "out" + std::to_string(w - kInputWires - kStatusWires + 1);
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

// With last_ at 500, an event at 480 gets 501. last_ itself is not moved here, so outputs() can
// ask for the time first and change() then arrives at the same one.
Micros VcdWriter::stamp(Micros t) { return t > last_ ? t : last_ + 1; }

bool VcdWriter::change(Micros t, std::vector<std::pair<Wire*, char>> changes) {
    if (failed_) return false;
    std::string text;
    for (const auto& c : changes) {
        if (c.first->value == c.second) continue;
        c.first->value = c.second;
        text += std::string(1, c.second) + c.first->id + "\n";
    }
    // Nothing differs, so no time stamp is written and last_ stays where it is.
    if (text.empty()) return true;
    last_ = stamp(t);
    failed_ = !out_.write("#" + std::to_string(last_) + "\n" + text);
    return !failed_;
}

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
                // A phase due exactly at t is left alone: written now, it would take time t and
                // push the event itself to t + 1.
                if (b.command.mode != OutputMode::Blink || b.next == 0 || b.next >= t) continue;
                // Among phases due at the same time the first module and lowest output win; the
                // next one is then stamped 1 us later.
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
        // Level and next phase are worked out from due, not from the time written, so a phase
        // pushed back by 1 us does not shift the ones after it. next must move on here, or the
        // loop would find the same phase again.
        const char level = level_at(b.command, b.since, due);
        b.next = next_phase(b.command, b.since, due);
        if (!change(due, {{wire, level}})) return false;
    }
}

bool VcdWriter::input(Micros t, std::uint16_t product_id, std::uint8_t status, std::uint8_t button) {
    Module* m = find(product_id);
    if (m == nullptr) return false;
    // Older blink phases must go out first; once the event has moved last_ to t, they could only
    // be stamped after it.
    if (!advance(t)) return false;
    std::vector<std::pair<Wire*, char>> changes;
    for (std::size_t bit = 0; bit < 8; ++bit) {
        changes.emplace_back(&m->wires[bit], ((button >> bit) & 1u) ? '1' : '0');
        changes.emplace_back(&m->wires[kInputWires + bit], ((status >> bit) & 1u) ? '1' : '0');
    }
    return change(t, std::move(changes));
}

bool VcdWriter::outputs(Micros t, std::uint16_t product_id, const OutputCommand (&commands)[4], bool failed) {
    Module* m = find(product_id);
    if (m == nullptr || !settings_.outputs) return false;
    if (!advance(t)) return false;
    // The blink is counted from the time that is really written, so its first phase is not cut
    // short when t had to be moved.
    const Micros at = stamp(t);
    std::vector<std::pair<Wire*, char>> changes;
    for (std::size_t o = 0; o < 4; ++o) {
        // An output without a command keeps its level, and a blink on it keeps its phases.
        if (commands[o].mode == OutputMode::Unknown) continue;
        Blinker& b = m->blink[o];
        b.command = failed ? OutputCommand{} : commands[o];
        b.since = static_cast<std::int64_t>(at);
        b.next = next_phase(b.command, b.since, at);
        changes.emplace_back(&m->wires[kInputWires + kStatusWires + o], level_at(b.command, b.since, at));
    }
    return change(at, std::move(changes));
}

bool VcdWriter::disconnected(Micros t, std::uint16_t product_id) {
    Module* m = find(product_id);
    if (m == nullptr) return false;
    if (!advance(t)) return false;
    std::vector<std::pair<Wire*, char>> changes;
    for (Wire& w : m->wires) changes.emplace_back(&w, 'x');
    // This sets next back to 0, so advance() draws no more phases on wires that are now x.
    for (Blinker& b : m->blink) b = Blinker{};
    return change(t, std::move(changes));
}

bool VcdWriter::end(Micros t) {
    if (!advance(t)) return false;
    last_ = stamp(t);
    failed_ = !out_.write("#" + std::to_string(last_) + "\n");
    return !failed_;
}

}  // namespace kestrum::record
