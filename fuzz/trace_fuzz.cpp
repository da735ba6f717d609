// Fuzz target: the library's traces (host/trace), begun with any states of the two
// modules and fed any mix of output reports written or failed, input reports, dropped
// reports and pauses, then read back by a decoder of their own: the VCD's structure, its
// $comment, strictly increasing time stamps, every wire's value at #0 and last value against
// the states and what the reports asked (read here from the bytes, apart from the protocol
// layer), and every JSON line (the session first, a state per module, then the events).
//
// Input: two bytes of states (byte 0 bit 0: 261 known, bit 1: 289 known; byte 1: the
// lines of both, status 0), then operations, each an opcode byte and its operands:
//   0 SEL CMD ARG K1 K2 K3 K4   an output report written (SEL bit 0: module 261 or 289;
//   1 SEL CMD ARG K1 K2 K3 K4   the same, its write failed      CMD bit 0: 'E', else 'G')
//   2 SEL STATUS LINES          an input report (SEL % 3: 261, 289, or 262, not declared)
//   3 N                         N * 997 microseconds pass
//   4 SEL B0..B8                any nine bytes as an output report written
//   5 SEL                       a report of the module dropped from a full queue
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "host/trace.h"

using namespace kestrum;

namespace {

constexpr std::uint16_t kModules[] = {0x261, 0x289};
constexpr long long kStart = 1'000'000;

// What one output was last asked, as read here from the report bytes.
struct Asked {
    char mode = 'x';  // 'x' unknown, '0' low, '1' high, 'b' blink
    int high = 0, low = 0;
    long long since = 0;
};

struct Model {
    std::map<std::uint16_t, Asked[4]> outputs;
    std::map<std::uint16_t, std::pair<int, int>> inputs;  // status, lines; absent: never reported
};

void apply(Model& model, std::uint16_t pid, const std::uint8_t* r, long long t, bool failed) {
    if (r[1] != 0x55 || r[2] != 0xAA) return;
    Asked* outputs = model.outputs[pid];
    if (r[3] == 'G') {
        if (r[4] != 0) return;  // an input request, or nothing known
        for (int i = 0; i < 4; ++i) outputs[i] = failed ? Asked{} : Asked{'0', 0, 0, t};
        return;
    }
    if (r[3] != 'E') return;
    for (int at = 5; at < 9; ++at) {
        const int code = static_cast<std::int8_t>(r[at]);
        const int output = (code < 0 ? -code : code) - 1;
        if (code == 0 || output >= 4) continue;
        Asked& a = outputs[output];
        if (failed) {
            a = Asked{};
        } else if (code < 0) {
            a = {'0', 0, 0, t};
        } else if (r[4] == 0) {
            a = {'1', 0, 0, t};
        } else {
            a = {'b', r[4] >> 4, r[4] & 0xF, t};
        }
    }
}

// The level an output shows at `t`; ' ' when a blink is too near a phase change to say.
char level_at(const Asked& a, long long t) {
    if (a.mode != 'b') return a.mode;
    if (a.high == 0) return '0';
    if (a.low == 0) return '1';
    const long long period = (a.high + a.low) * 100'000LL;
    const long long phase = (t - a.since) % period;
    const long long margin = 5'000;
    if (phase < margin || period - phase < margin || std::llabs(phase - a.high * 100'000LL) < margin) return ' ';
    return phase < a.high * 100'000LL ? '1' : '0';
}

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The VCD read back: each wire's last value by name ("m261.out1": the module's prefix of a
// file of two modules, m261_out1, checked and taken off), and in *first its values at #0.
std::map<std::string, char> read_vcd(const std::string& text, std::map<std::string, char>* first) {
    std::istringstream lines(text);
    std::map<std::string, std::string> names;  // id -> scope.name
    std::map<std::string, char> last;
    std::string scope, line;
    bool defined = false, commented = false, in_comment = false;
    long long stamp = -1;
    while (std::getline(lines, line)) {
        if (in_comment) {
            CHECK(line.find('$') == std::string::npos || line == "$end");  // no serial ends it
            in_comment = line != "$end";
            continue;
        }
        if (!defined && line == "$comment") {
            commented = in_comment = true;
            continue;
        }
        if (!defined) {
            char name[64], id[16], kind[16];
            if (std::sscanf(line.c_str(), "$scope module %63s $end", name) == 1) scope = name;
            if (std::sscanf(line.c_str(), "$var %15s 1 %15s %63s $end", kind, id, name) == 3) {
                const std::string prefix = scope + "_";
                CHECK(std::string(name).compare(0, prefix.size(), prefix) == 0);        // the module in the name
                CHECK(names.emplace(id, scope + "." + (name + prefix.size())).second);  // one id per wire
            }
            if (line == "$enddefinitions $end") defined = true;
            continue;
        }
        if (line.empty() || line == "$dumpvars" || line == "$end") continue;
        if (line[0] == '#') {
            const long long t = std::stoll(line.substr(1));
            CHECK(t > stamp);  // strictly increasing
            if (stamp == 0) *first = last;
            stamp = t;
            continue;
        }
        CHECK(line[0] == '0' || line[0] == '1' || line[0] == 'x');
        const auto wire = names.find(line.substr(1));
        CHECK(wire != names.end());  // a change of a declared wire
        last[wire->second] = line[0];
    }
    CHECK(defined && commented);
    CHECK(names.size() == 2 * 20);
    if (stamp == 0) *first = last;
    CHECK(last.size() == names.size());  // every wire has a value from #0 on
    return last;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string dir = [] {
        char name[] = "/tmp/kestrum-trace-fuzz-XXXXXX";
        return std::string(mkdtemp(name));
    }();
    const std::string vcd = dir + "/t.vcd", jsonl = dir + "/t.jsonl";
    if (size < 2) return 0;
    std::string error;
    record::Header header;
    header.tool = "fuzz";
    header.modules = {{kModules[0], "F$end", true}, {kModules[1], "", (data[0] & 2) != 0}};
    std::unique_ptr<host::Trace> trace = host::Trace::open(vcd, jsonl, header, record::Existing::Replace, &error);
    CHECK(trace);
    Model model;
    std::vector<record::Event> states;
    std::uint32_t count = 0;
    for (int m = 0; m < 2; ++m) {
        record::Event state;
        state.kind = record::Event::Kind::State;
        state.product_id = kModules[m];
        state.known = (data[0] >> m) & 1;
        state.why = "absent";
        state.button = data[1];
        state.mask = 0xFF;
        state.count = static_cast<std::int32_t>(count++);
        if (state.known) model.inputs[kModules[m]] = {0, data[1]};
        states.push_back(state);
    }
    trace->begin(states, {}, kStart);

    long long t = kStart;
    std::size_t at = 2;
    const auto take = [&](std::size_t n) { return at + n <= size ? data + (at += n) - n : nullptr; };
    while (at < size) {
        const std::uint8_t op = data[at++] % 6;
        if (op == 0 || op == 1) {
            const std::uint8_t* b = take(7);
            if (b == nullptr) break;
            const std::uint16_t pid = kModules[b[0] & 1];
            const std::uint8_t report[9] = {
                0, 0x55, 0xAA, static_cast<std::uint8_t>((b[1] & 1) ? 'E' : 'G'), b[2], b[3], b[4], b[5], b[6]};
            trace->sending(pid, report, t);
            trace->sent(op == 0);
            apply(model, pid, report, t, op == 1);
        } else if (op == 2) {
            const std::uint8_t* b = take(3);
            if (b == nullptr) break;
            const std::uint16_t pid = b[0] % 3 == 2 ? 0x262 : kModules[b[0] % 3];
            trace->input(usb_in_report{pid, b[1], b[2], 0xFF}, count++, t);
            model.inputs[pid] = {b[1], b[2]};
        } else if (op == 3) {
            const std::uint8_t* b = take(1);
            if (b == nullptr) break;
            t += b[0] * 997LL;
        } else if (op == 5) {
            const std::uint8_t* b = take(1);
            if (b == nullptr) break;
            trace->dropped(kModules[b[0] & 1], count, 1, t);
        } else {
            const std::uint8_t* b = take(10);
            if (b == nullptr) break;
            const std::uint16_t pid = kModules[b[0] & 1];
            trace->sending(pid, b + 1, t);
            trace->sent(true);
            apply(model, pid, b + 1, t, false);
        }
    }
    const long long end = t + 250'000;
    CHECK(trace->close(end, &error));

    std::map<std::string, char> first;
    const std::map<std::string, char> last = read_vcd(read_all(vcd), &first);
    for (int m = 0; m < 2; ++m) {  // #0: the state told, or x
        for (int bit = 0; bit < 8; ++bit) {
            const char level = (data[0] >> m) & 1 ? ((data[1] >> bit) & 1 ? '1' : '0') : 'x';
            char wire[24];
            std::snprintf(wire, sizeof wire, "m%X.in%d", kModules[m], bit);
            CHECK(first.at(wire) == level);
        }
    }
    for (const std::uint16_t pid : kModules) {
        char scope[8];
        std::snprintf(scope, sizeof scope, "m%X", pid);
        for (int i = 0; i < 4; ++i) {
            const char expected = level_at(model.outputs[pid][i], end);
            if (expected != ' ') CHECK(last.at(std::string(scope) + ".out" + std::to_string(i + 1)) == expected);
        }
        const auto in = model.inputs.find(pid);
        for (int bit = 0; bit < 8; ++bit) {
            const char lines = in == model.inputs.end() ? 'x' : ((in->second.second >> bit) & 1 ? '1' : '0');
            const char status = in == model.inputs.end() ? 'x' : ((in->second.first >> bit) & 1 ? '1' : '0');
            CHECK(last.at(std::string(scope) + ".in" + std::to_string(bit)) == lines);
            CHECK(last.at(std::string(scope) + ".status" + std::to_string(bit)) == status);
        }
    }

    std::istringstream lines(read_all(jsonl));
    long long seq = 0, previous = -1;
    for (std::string line; std::getline(lines, line); ++seq) {
        const nlohmann::json event = nlohmann::json::parse(line);  // throws, and so fails, on bad JSON
        CHECK(event.at("seq").get<long long>() == seq);
        const long long t_us = event.at("t_us").get<long long>();
        CHECK(t_us >= previous);
        previous = t_us;
        const std::string kind = event.at("event").get<std::string>();
        if (seq == 0) {
            CHECK(kind == "session");
            CHECK(event.at("modules").size() == 2);
            CHECK(event.at("modules")[0].at("serial").get<std::string>() == "F$end");
            CHECK(event.at("modules")[1].at("present").get<bool>() == ((data[0] & 2) != 0));
        } else if (seq <= 2) {
            CHECK(kind == "state");
            CHECK(event.at("pid").get<int>() == kModules[seq - 1]);
            CHECK(event.at("known").get<bool>() == (((data[0] >> (seq - 1)) & 1) != 0));
        } else {
            CHECK(kind == "input" || kind == "output" || kind == "write_failed" || kind == "dropped");
        }
    }
    return 0;
}
