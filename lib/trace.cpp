/*
 * Records module activity in two optional files: a VCD waveform of input, status and output wires,
 * and a log with one JSON object per line. Trace::open() writes the waveform's header and starting
 * levels; each later event first has draw_until() add the blink edges that have come due, then
 * changes its own wires and logs itself. Blinking is computed from the OutputCommand of each
 * output, not sampled, so events should arrive in time order. The free functions
 * apply_output_report() and forget_output_report() update that same command state from raw
 * reports.
 */
#include "trace.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "platform/local_time.h"
#include "sim/virtual_module.h"

namespace kestrum::lib {
namespace {

// Microseconds in a tenth of a second, the unit of the blink times in a report.
constexpr long long kTenthUs = 100'000;

std::string utc_now() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    // Taken from the same clock reading as the seconds; a second reading could fall into the next
    // second and give a stamp that is far off.
    const int ms = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    const std::tm utc = utc_time(seconds);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ms);
    return text;
}

std::string json_text(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string report_bytes(const std::uint8_t* report) {
    std::string text;
    // Reads nine bytes without a length, so the caller must supply that many.
    for (int i = 0; i < 9; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, i ? " %02X" : "%02X", report[i]);
        text += byte;
    }
    return text;
}

// A VCD identifier for wire number n: printable characters '!'..'~', base 94.
std::string wire_id(std::size_t n) {
    std::string id;
    // The lowest digit comes first: 0 gives !, 93 gives ~ and 94 gives !" with two characters. The
    // loop tests at its end so that 0 still yields one.
    do {
        id += static_cast<char>('!' + n % 94);
        n /= 94;
    } while (n != 0);
    return id;
}

// The level of a commanded output at `t` ('x' unknown), and when it changes next (-1: never).
char level_at(const OutputCommand& c, long long t, long long* next) {
    *next = -1;
    switch (c.kind) {
    case OutputCommand::Kind::Unknown:
        return 'x';
    case OutputCommand::Kind::Low:
        return '0';
    case OutputCommand::Kind::High:
        return '1';
    case OutputCommand::Kind::Blink:
        break;
    }
    // A blink with a zero part is a steady level without edges. These two returns also keep the
    // period below from being zero in the modulo.
    if (c.high_us == 0) return '0';
    if (c.low_us == 0) return '1';
    const long long period = c.high_us + c.low_us;
    // With 300000 high and 200000 low since 0, t = 700000 has phase 200000: the level is high and
    // the next edge is at 800000. There the phase is 300000, so it turns low until 1000000. A time
    // before since_us counts as phase 0.
    const long long phase = (t >= c.since_us ? t - c.since_us : 0) % period;
    const bool high = phase < c.high_us;
    *next = t - phase + (high ? c.high_us : period);
    return high ? '1' : '0';
}

}  // namespace

// Reports without the 0x55 0xAA mark, or with a command other than G or E, leave the state alone.
// Up to r[8] is read.
void apply_output_report(OutputCommands* outputs, const std::uint8_t* r, long long t_us) {
    if (r[1] != 0x55 || r[2] != 0xAA) return;
    if (r[3] == 'G') {
        if (r[4] == 0) outputs->fill(OutputCommand{OutputCommand::Kind::Low, 0, 0, t_us});  // reset
        return;
    }
    if (r[3] != 'E') return;
    for (int i = 5; i <= 8; ++i) {
        // The byte is a signed output number: 3 switches index 2 on, 0xFD (-3) switches it off.
        // Zero and numbers beyond 4 either way are skipped, and if an output is named twice the
        // later byte wins.
        const int code = static_cast<std::int8_t>(r[i]);
        const int output = (code > 0 ? code : -code) - 1;
        if (code == 0 || output > 3) continue;
        OutputCommand& o = (*outputs)[static_cast<std::size_t>(output)];
        if (code < 0) {
            o = {OutputCommand::Kind::Low, 0, 0, t_us};
        } else if (r[4] == 0) {
            o = {OutputCommand::Kind::High, 0, 0, t_us};
        } else {
            // The high nibble is the on time and the low nibble the off time: 0x32 gives 300000 us
            // high and 200000 us low.
            o = {OutputCommand::Kind::Blink, (r[4] >> 4) * kTenthUs, (r[4] & 0xF) * kTenthUs, t_us};
        }
    }
}

// Applies the report to a copy with time 0 and resets each output whose kind or start time then
// differs. An output low since 5000 that is told to go low again is therefore reset too, though
// its kind stays the same.
void forget_output_report(OutputCommands* outputs, const std::uint8_t* r) {
    OutputCommands unknown = *outputs;
    apply_output_report(&unknown, r, 0);
    for (std::size_t i = 0; i < 4; ++i) {
        const OutputCommand& u = unknown[i];
        const OutputCommand& o = (*outputs)[i];
        if (u.kind != o.kind || u.since_us != o.since_us) (*outputs)[i] = OutputCommand{};
    }
}

std::unique_ptr<Trace> Trace::open(const std::string& vcd_path, const std::string& jsonl_path,
                                   const std::vector<std::uint16_t>& modules,
                                   const std::map<std::uint16_t, OutputCommands>& commanded, long long start_us,
                                   std::string* error) {
    std::unique_ptr<Trace> trace(new Trace());
    trace->start_us_ = start_us;
    trace->vcd_path_ = vcd_path;
    trace->jsonl_path_ = jsonl_path;
    for (const auto& [path, file] : {std::pair{&vcd_path, &trace->vcd_}, std::pair{&jsonl_path, &trace->jsonl_}}) {
        // An empty path leaves the file pointer null, which switches that format off. If the
        // second file fails to open, the Trace destructor closes the first.
        if (path->empty()) continue;
        *file = std::fopen(path->c_str(), "wb");
        if (*file == nullptr) {
            *error = "cannot write " + *path + ": " + std::strerror(errno);
            return nullptr;
        }
    }

    std::size_t n = 0;
    for (const std::uint16_t pid : modules) {
        // A module listed twice gets one scope. The counter n runs on across modules, so no two
        // wires share an identifier.
        if (trace->scope(pid) != nullptr) continue;
        Scope s;
        s.pid = pid;
        for (Wire& w : s.in) w.id = wire_id(n++);
        for (Wire& w : s.status) w.id = wire_id(n++);
        for (Wire& w : s.out) w.id = wire_id(n++);
        const auto it = commanded.find(pid);
        if (it != commanded.end()) s.commanded = it->second;
        // A blink that began before the trace enters it in mid-phase, with its next edge already
        // set.
        for (int i = 0; i < 4; ++i) s.out[i].value = level_at(s.commanded[i], start_us, &s.next_edge[i]);
        trace->scopes_.push_back(std::move(s));
    }

    if (trace->vcd_ != nullptr) {
        std::FILE* f = trace->vcd_;
        std::fprintf(f, "$date %s $end\n$version Kestrum %s $end\n$timescale 1 us $end\n", utc_now().c_str(),
                     KESTRUM_VERSION_TEXT);
        for (const Scope& s : trace->scopes_) {
            std::fprintf(f, "$scope module m%s $end\n", sim::product_label(s.pid).c_str());
            for (int i = 0; i < 8; ++i) std::fprintf(f, "$var wire 1 %s in%d $end\n", s.in[i].id.c_str(), i);
            for (int i = 0; i < 8; ++i) std::fprintf(f, "$var wire 1 %s status%d $end\n", s.status[i].id.c_str(), i);
            // Output wires are numbered from 1, like the numbers in an E report, while inputs and
            // status bits count from 0.
            for (int i = 0; i < 4; ++i) std::fprintf(f, "$var wire 1 %s out%d $end\n", s.out[i].id.c_str(), i + 1);
            std::fputs("$upscope $end\n", f);
        }
        std::fputs("$enddefinitions $end\n#0\n$dumpvars\n", f);
        for (const Scope& s : trace->scopes_) {
            for (const Wire& w : s.in) std::fprintf(f, "%c%s\n", w.value, w.id.c_str());
            for (const Wire& w : s.status) std::fprintf(f, "%c%s\n", w.value, w.id.c_str());
            for (const Wire& w : s.out) std::fprintf(f, "%c%s\n", w.value, w.id.c_str());
        }
        std::fputs("$end\n", f);
        std::fflush(f);
        // The header has already written #0, so at() must not write it again.
        trace->written_t_ = 0;
    }
    return trace;
}

Trace::~Trace() {
    if (vcd_ != nullptr) std::fclose(vcd_);
    if (jsonl_ != nullptr) std::fclose(jsonl_);
}

Trace::Scope* Trace::scope(std::uint16_t pid) {
    for (Scope& s : scopes_) {
        if (s.pid == pid) return &s;
    }
    return nullptr;
}

void Trace::at(long long t) {
    const long long rel = t - start_us_;
    // Changes at one instant share a single time mark, and a time earlier than the last mark adds
    // none, so marks never run backwards.
    if (vcd_ == nullptr || rel <= written_t_) return;
    std::fprintf(vcd_, "#%lld\n", rel);
    written_t_ = rel;
}

void Trace::change(Wire& w, char value, long long t) {
    // A repeated level writes nothing, not even a time mark.
    if (w.value == value) return;
    w.value = value;
    if (vcd_ == nullptr) return;
    at(t);
    std::fprintf(vcd_, "%c%s\n", value, w.id.c_str());
}

void Trace::draw_until(long long t) {
    for (;;) {
        Scope* first = nullptr;
        int output = 0;
        for (Scope& s : scopes_) {
            for (int i = 0; i < 4; ++i) {
                // Of all edges due up to and including t, the earliest across the modules is drawn
                // first, as the file needs rising times. Each pass moves that output's next edge
                // beyond the one drawn, so the loop ends.
                if (s.next_edge[i] < 0 || s.next_edge[i] > t) continue;
                if (first == nullptr || s.next_edge[i] < first->next_edge[output]) {
                    first = &s;
                    output = i;
                }
            }
        }
        if (first == nullptr) return;
        // Copied first because level_at() overwrites next_edge through the pointer it is given.
        const long long edge = first->next_edge[output];
        change(first->out[output], level_at(first->commanded[output], edge, &first->next_edge[output]), edge);
    }
}

// Recomputes all four next edges, which drops those of the old commands; callers must therefore
// run draw_until() first.
void Trace::commands(Scope& s, const OutputCommands& after, long long t) {
    s.commanded = after;
    for (int i = 0; i < 4; ++i) change(s.out[i], level_at(after[i], t, &s.next_edge[i]), t);
}

// The fields must be ready JSON members and not empty, since a comma precedes them. The event name
// is written unescaped. t_us counts from the start of the trace, while utc is the moment of
// writing.
void Trace::json(const std::string& event, long long t, const std::string& fields) {
    if (jsonl_ == nullptr) return;
    std::fprintf(jsonl_, "{\"event\":\"%s\",\"seq\":%llu,\"t_us\":%lld,\"utc\":\"%s\",%s}\n", event.c_str(),
                 static_cast<unsigned long long>(seq_++), t - start_us_, utc_now().c_str(), fields.c_str());
    std::fflush(jsonl_);
}

void Trace::json_output(const char* event, std::uint16_t pid, const std::uint8_t* report, long long t) {
    json(event, t,
         "\"pid\":" + std::to_string(pid) + ",\"report\":\"" + report_bytes(report) +
             "\",\"command\":" + json_text(sim::describe_report(report, 9)));
}

void Trace::input(const usb_in_report& report, std::uint32_t count, long long t_us) {
    draw_until(t_us);
    // A module without a scope draws no wires, but its event is still logged below.
    if (Scope* s = scope(static_cast<std::uint16_t>(report.pid))) {
        for (int i = 0; i < 8; ++i) {
            change(s->in[i], (report.button >> i) & 1 ? '1' : '0', t_us);
            change(s->status[i], (report.status >> i) & 1 ? '1' : '0', t_us);
        }
    }
    if (vcd_ != nullptr) std::fflush(vcd_);
    json("input", t_us,
         "\"pid\":" + std::to_string(report.pid) + ",\"status\":" + std::to_string(report.status) +
             ",\"button\":" + std::to_string(report.button) + ",\"mask\":" + std::to_string(report.mask) +
             ",\"count\":" + std::to_string(count) +
             ",\"line\":" + json_text(usb_in_line(report, static_cast<std::int32_t>(count))));
}

void Trace::output(std::uint16_t pid, const std::uint8_t* report, const OutputCommands& after, long long t_us) {
    draw_until(t_us);
    if (Scope* s = scope(pid)) commands(*s, after, t_us);
    if (vcd_ != nullptr) std::fflush(vcd_);
    json_output("output", pid, report, t_us);
}

// Draws the wires from the state passed in, just as output() does; only the event name differs.
void Trace::write_failed(std::uint16_t pid, const std::uint8_t* report, const OutputCommands& after, long long t_us) {
    draw_until(t_us);
    if (Scope* s = scope(pid)) commands(*s, after, t_us);
    if (vcd_ != nullptr) std::fflush(vcd_);
    json_output("write_failed", pid, report, t_us);
}

bool Trace::close(long long t_us, std::string* error) {
    draw_until(t_us);
    // Marks the closing time even if no wire changes then, so the waveform extends to the end of
    // the trace.
    at(t_us);
    bool ok = true;
    for (const auto& [file, path] : {std::pair{&vcd_, &vcd_path_}, std::pair{&jsonl_, &jsonl_path_}}) {
        if (*file == nullptr) continue;
        // Earlier writes go unchecked; ferror() still reports them here because the stream's error
        // flag stays set.
        const bool failed = std::fflush(*file) != 0 || std::ferror(*file) != 0;
        const bool close_failed = std::fclose(*file) != 0;
        *file = nullptr;
        // Both files are closed whatever happens, but only the first failure is reported.
        if ((failed || close_failed) && ok) {
            *error = "the trace " + *path + " could not be written completely";
            ok = false;
        }
    }
    return ok;
}

}  // namespace kestrum::lib
