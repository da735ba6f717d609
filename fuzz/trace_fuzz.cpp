// Fuzz target: the library's traces (lib/trace_adapter), fed any mix of output reports
// written or failed, input reports and pauses, then read back by a decoder of their own:
// the VCD's structure and strictly increasing time stamps, every wire's last value against
// what the reports asked (read here from the bytes, apart from the protocol layer), and
// every JSON line.
//
// Input: operations, each an opcode byte and its operands:
//   0 SEL CMD ARG K1 K2 K3 K4   an output report written (SEL bit 0: module 261 or 289;
//   1 SEL CMD ARG K1 K2 K3 K4   the same, its write failed      CMD bit 0: 'E', else 'G')
//   2 SEL STATUS LINES          an input report (SEL % 3: 261, 289, or 262, not declared)
//   3 N                         N * 997 microseconds pass
//   4 SEL B0..B8                any nine bytes as an output report written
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
#include "lib/trace_adapter.h"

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

// The VCD read back: each wire's last value by name ("m261.out1"), the stamps in order.
std::map<std::string, char> read_vcd(const std::string& text) {
    std::istringstream lines(text);
    std::map<std::string, std::string> names;  // id -> scope.name
    std::map<std::string, char> last;
    std::string scope, line;
    bool defined = false;
    long long stamp = -1;
    while (std::getline(lines, line)) {
        if (!defined) {
            char name[64], id[16], kind[16];
            if (std::sscanf(line.c_str(), "$scope module %63s $end", name) == 1) scope = name;
            if (std::sscanf(line.c_str(), "$var %15s 1 %15s %63s $end", kind, id, name) == 3) {
                CHECK(names.emplace(id, scope + "." + name).second);  // one id per wire
            }
            if (line == "$enddefinitions $end") defined = true;
            continue;
        }
        if (line.empty() || line == "$dumpvars" || line == "$end") continue;
        if (line[0] == '#') {
            const long long t = std::stoll(line.substr(1));
            CHECK(t > stamp);  // strictly increasing
            stamp = t;
            continue;
        }
        CHECK(line[0] == '0' || line[0] == '1' || line[0] == 'x');
        const auto wire = names.find(line.substr(1));
        CHECK(wire != names.end());  // a change of a declared wire
        last[wire->second] = line[0];
    }
    CHECK(defined);
    CHECK(names.size() == 2 * 20);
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
    std::string error;
    std::unique_ptr<lib::Trace> trace =
        lib::Trace::open(vcd, jsonl, {kModules[0], kModules[1]}, {}, kStart, &error);
    CHECK(trace);

    Model model;
    long long t = kStart;
    std::size_t at = 0;
    std::uint32_t count = 0;
    const auto take = [&](std::size_t n) { return at + n <= size ? data + (at += n) - n : nullptr; };
    while (at < size) {
        const std::uint8_t op = data[at++] % 5;
        if (op == 0 || op == 1) {
            const std::uint8_t* b = take(7);
            if (b == nullptr) break;
            const std::uint16_t pid = kModules[b[0] & 1];
            const std::uint8_t report[9] = {0, 0x55, 0xAA, static_cast<std::uint8_t>((b[1] & 1) ? 'E' : 'G'),
                                            b[2], b[3], b[4], b[5], b[6]};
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

    const std::map<std::string, char> last = read_vcd(read_all(vcd));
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
        CHECK(kind == "input" || kind == "output" || kind == "write_failed");
    }
    return 0;
}
