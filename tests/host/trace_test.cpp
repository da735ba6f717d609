// The engine's traces (host/trace.h) on made-up times: output reports read as commands, drawn by the
// recorder; what a viewer reads back from the VCD, and the JSON Lines beside it.
#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/trace.h"
#include "tests/tools/json_reader.h"
#include "tests/tools/vcd_reader.h"

namespace kestrum::host {
namespace {

using record::apply_output_report;

using Bytes = std::vector<std::uint8_t>;
// The sign of the code is the level and its size the output: plain(4) commands output 4 high,
// plain(-1) output 1 low, which the cast turns into the byte 0xFF. The time byte stays 0, which
// makes this a steady level and not a blink.
Bytes plain(std::int8_t code) { return {0, 0x55, 0xAA, 'E', 0, static_cast<std::uint8_t>(code), 0, 0, 0}; }
// The time byte holds both phases in tenths of a second, the high one in its upper four bits and
// the low one in its lower four: 0x12 is 100 ms high, then 200 ms low.
Bytes blink(std::uint8_t time, std::int8_t code) {
    return {0, 0x55, 0xAA, 'E', time, static_cast<std::uint8_t>(code), 0, 0, 0};
}
// With 'G' in place of 'E' the report names no single output: after it the trace knows an output
// as low that was never commanded on its own.
const Bytes kReset = {0, 0x55, 0xAA, 'G', 0, 0, 0, 0, 0};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A VCD read back (checked by the tests' reader): every change of a wire named by its
// scope and name ("m261.m261_out1"), with its time, and the time stamps in file order.
struct Vcd {
    std::map<std::string, std::vector<std::pair<long long, char>>> changes;
    std::vector<long long> stamps;
};

// Keeps a value only when it differs from the wire's last one, so the expected lists don't depend
// on whether a level is written twice. A wire given as 1 at 100 and again at 200 has the single
// entry {100, '1'}; both times still go into the stamps.
Vcd parse_vcd(const std::string& text) {
    Vcd vcd;
    std::map<std::string, char> last;
    for (const auto& [t, values] : test::VcdReader::parse(text).steps) {
        vcd.stamps.push_back(static_cast<long long>(t));
        for (const auto& [wire, value] : values) {
            const auto seen = last.find(wire);
            if (seen != last.end() && seen->second == value) continue;
            last[wire] = value;
            vcd.changes[wire].emplace_back(static_cast<long long>(t), value);
        }
    }
    return vcd;
}

class TraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        vcd_path = test::scratch_file(name + ".vcd");
        jsonl_path = test::scratch_file(name + ".jsonl");
    }
    // `commanded` is what the outputs were told before the trace began; an output without such a
    // command starts as 'x'. kStart is the moment that becomes time 0 in both files.
    void open(const std::map<std::uint16_t, OutputCommands>& commanded = {}) {
        std::string error;
        trace = Trace::open(vcd_path, jsonl_path, {0x261, 0x289}, commanded, kStart, &error);
        ASSERT_TRUE(trace) << error;
    }
    // The report is announced with its time first and settled by sent() afterwards. Tests that
    // need a failed write, or an input between the two, make these calls themselves.
    void send(std::uint16_t pid, const Bytes& report, long long t) {
        apply_output_report(&outputs[pid], report.data(), t);
        trace->sending(pid, report.data(), t);
        trace->sent(true);
    }
    Vcd close(long long t) {
        std::string error;
        EXPECT_TRUE(trace->close(t, &error)) << error;
        return parse_vcd(read_file(vcd_path));
    }

    // Not 0, so that a time written without the start taken off would show: kStart + 1'000 has to
    // come out as 1'000 microseconds.
    static constexpr long long kStart = 5'000'000;  // the caller's clock at time 0
    std::string name, vcd_path, jsonl_path;
    std::unique_ptr<Trace> trace;
    std::map<std::uint16_t, OutputCommands> outputs;
};

using Changes = std::vector<std::pair<long long, char>>;

TEST_F(TraceTest, outputs_as_commanded_with_blink_phases_drawn) {
    open();
    send(0x261, plain(1), kStart + 1'000);
    send(0x261, blink(0x12, 2), kStart + 10'000);  // high 0.1 s, low 0.2 s
    send(0x261, plain(-1), kStart + 500'000);
    send(0x261, plain(2), kStart + 750'000);  // ends the blink
    send(0x289, kReset, kStart + 800'000);
    const Vcd vcd = close(kStart + 1'000'000);

    EXPECT_EQ(vcd.changes.at("m261.m261_out1"), (Changes{{0, 'x'}, {1'000, '1'}, {500'000, '0'}}));
    // High from 10'000 for 100 ms, low from 110'000 for 200 ms, and so on every 300 ms. The low
    // phase begun at 710'000 would last to 910'000, but the steady high sent at 750'000 cuts it
    // short and no phase follows. The low sent to output 1 at 500'000 leaves this blink alone.
    EXPECT_EQ(vcd.changes.at("m261.m261_out2"), (Changes{{0, 'x'},
                                                         {10'000, '1'},
                                                         {110'000, '0'},
                                                         {310'000, '1'},
                                                         {410'000, '0'},
                                                         {610'000, '1'},
                                                         {710'000, '0'},
                                                         {750'000, '1'}}));
    EXPECT_EQ(vcd.changes.at("m261.m261_out3"), (Changes{{0, 'x'}}));
    EXPECT_EQ(vcd.changes.at("m289.m289_out4"), (Changes{{0, 'x'}, {800'000, '0'}}));
    for (std::size_t i = 1; i < vcd.stamps.size(); ++i) EXPECT_LT(vcd.stamps[i - 1], vcd.stamps[i]);
    // The last change is at 800'000, so this stamp can only come from close().
    EXPECT_EQ(vcd.stamps.back(), 1'000'000) << "the trace ends where it was stopped";
}

TEST_F(TraceTest, a_blink_from_before_the_trace_goes_on_in_phase) {
    OutputCommands before;
    apply_output_report(&before, blink(0x11, 3).data(), kStart - 150'000);  // phase: 50 ms into low
    open({{0x261, before}});
    const Vcd vcd = close(kStart + 260'000);
    // 0x11 makes a period of 200 ms, of which 150 ms had passed at the start: the wire begins low,
    // not 'x', with 50 ms of that phase left. Edges follow at 50'000, 150'000 and 250'000; the
    // next, at 350'000, lies beyond the close.
    EXPECT_EQ(vcd.changes.at("m261.m261_out3"), (Changes{{0, '0'}, {50'000, '1'}, {150'000, '0'}, {250'000, '1'}}));
}

TEST_F(TraceTest, blink_with_a_zero_phase_holds_one_level) {
    open();
    send(0x261, blink(0x50, 1), kStart + 1'000);
    send(0x261, blink(0x05, 2), kStart + 2'000);
    const Vcd vcd = close(kStart + 2'000'000);
    EXPECT_EQ(vcd.changes.at("m261.m261_out1"), (Changes{{0, 'x'}, {1'000, '1'}}));
    EXPECT_EQ(vcd.changes.at("m261.m261_out2"), (Changes{{0, 'x'}, {2'000, '0'}}));
}

TEST_F(TraceTest, a_blinking_output_is_unknown_while_its_module_is_unplugged) {
    open();
    send(0x261, blink(0x11, 1), kStart + 1'000);  // 100 ms high, 100 ms low
    trace->changed(0x261, false, "virtual", kStart + 150'000);
    trace->changed(0x261, true, "virtual", kStart + 600'000);
    const Vcd vcd = close(kStart + 1'000'000);
    // x from the unplug on: no phase is drawn while it is away, nor after it came back until
    // it is commanded again.
    EXPECT_EQ(vcd.changes.at("m261.m261_out1"), (Changes{{0, 'x'}, {1'000, '1'}, {101'000, '0'}, {150'000, 'x'}}));
}

TEST_F(TraceTest, a_failed_write_leaves_its_outputs_unknown) {
    open();
    send(0x261, plain(1), kStart + 1'000);
    send(0x261, plain(2), kStart + 2'000);
    const Bytes low = plain(-1);
    // After a failed write nobody knows the level the module is left at, so the command is
    // forgotten here, where send() would apply it. Output 1 turns 'x' at the time of the report;
    // output 2, which the report doesn't name, keeps its high.
    forget_output_report(&outputs[0x261], low.data());
    trace->sending(0x261, low.data(), kStart + 3'000);
    trace->sent(false);
    const Vcd vcd = close(kStart + 4'000);
    EXPECT_EQ(vcd.changes.at("m261.m261_out1"), (Changes{{0, 'x'}, {1'000, '1'}, {3'000, 'x'}}));
    EXPECT_EQ(vcd.changes.at("m261.m261_out2"), (Changes{{0, 'x'}, {2'000, '1'}}));
}

TEST_F(TraceTest, inputs_of_declared_modules_in_the_vcd_every_report_in_the_json) {
    open();
    usb_in_report r{0x261, 0x05, 0x81, 0xFF};
    trace->input(r, 0, kStart + 100);
    r.button = 0x01;
    trace->input(r, 1, kStart + 200);
    trace->input(usb_in_report{0x262, 0, 0xFF, 0xFF}, 2, kStart + 300);  // not declared
    send(0x261, plain(4), kStart + 300);
    const Vcd vcd = close(kStart + 400);

    EXPECT_EQ(vcd.changes.at("m261.m261_in0"), (Changes{{0, 'x'}, {100, '1'}}));
    EXPECT_EQ(vcd.changes.at("m261.m261_in7"), (Changes{{0, 'x'}, {100, '1'}, {200, '0'}}));
    EXPECT_EQ(vcd.changes.at("m261.m261_status2"), (Changes{{0, 'x'}, {100, '1'}}));
    EXPECT_EQ(vcd.changes.at("m289.m289_in0"), (Changes{{0, 'x'}}));

    std::istringstream lines(read_file(jsonl_path));
    std::vector<test::Json> events;
    for (std::string line; std::getline(lines, line);) events.push_back(test::JsonReader::parse(line));
    // The session header, three inputs and one output. The input of 262 counts here though it has
    // no wires in the VCD, and it stays ahead of the output that has the same time.
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0]["event"].text, "session");
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i]["seq"].number, static_cast<double>(i));
        EXPECT_EQ(events[i]["utc"].text.back(), 'Z');
    }
    EXPECT_EQ(events[1]["event"].text, "input");
    EXPECT_EQ(events[1]["t_us"].number, 100);
    EXPECT_EQ(events[1]["line"].text, " pID:261, Status:05, Button:81, Mask:FF, Count:0 ");
    EXPECT_EQ(events[3]["pid"].number, 0x262);
    EXPECT_EQ(events[4]["event"].text, "output");
    EXPECT_EQ(events[4]["report"].text, "00 55 AA 45 00 04 00 00 00");
    EXPECT_EQ(events[4]["command"].text, "output 4 high");
}

std::vector<test::Json> json_events(const std::string& path) {
    std::istringstream lines(read_file(path));
    std::vector<test::Json> events;
    for (std::string line; std::getline(lines, line);) events.push_back(test::JsonReader::parse(line));
    return events;
}

TEST_F(TraceTest, a_write_that_fails_never_shows_as_a_level) {
    open();
    const Bytes high = plain(1);
    trace->sending(0x261, high.data(), kStart + 1'000);
    trace->sent(false);
    const Vcd vcd = close(kStart + 2'000);
    // The level was unknown before, so the failed high leaves no mark in the VCD; the JSON Lines
    // tell of it as write_failed in place of an output event.
    EXPECT_EQ(vcd.changes.at("m261.m261_out1"), (Changes{{0, 'x'}}));
    const auto events = json_events(jsonl_path);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["event"].text, "write_failed");
}

TEST_F(TraceTest, inputs_that_arrive_while_a_report_is_written_follow_it) {
    open();
    const Bytes high = plain(1);
    trace->sending(0x261, high.data(), kStart + 1'000);
    trace->input(usb_in_report{0x261, 0, 0x01, 0xFF}, 0, kStart + 1'100);  // the module answered at once
    // Only now is the outcome known, so the input that came in between has to come out after it:
    // the output stamped 1'000 first, then the input stamped 1'100.
    trace->sent(true);
    const Vcd vcd = close(kStart + 2'000);
    const auto events = json_events(jsonl_path);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1]["event"].text, "output");
    EXPECT_EQ(events[1]["t_us"].number, 1'000);
    EXPECT_EQ(events[2]["event"].text, "input");
    EXPECT_EQ(events[2]["t_us"].number, 1'100);
    EXPECT_EQ(vcd.changes.at("m261.m261_in0"), (Changes{{0, 'x'}, {1'100, '1'}}));
}

TEST_F(TraceTest, one_file_for_both_is_refused) {
    std::string error;
    const std::string both = test::scratch_file("both.trace");
    EXPECT_FALSE(Trace::open(both, both, {0x261}, {}, 0, &error));
    EXPECT_NE(error.find("a file each"), std::string::npos) << error;
}

TEST_F(TraceTest, a_refused_trace_empties_no_file) {
    {
        std::ofstream earlier(vcd_path, std::ios::binary);
        earlier << "an earlier run";
    }
    std::string error;
    // The VCD path is good and the JSON Lines path is not: the trace is refused for the second
    // file, and that must not cost the first one its contents.
    const std::string nowhere = test::scratch_file("no-such-directory/t.jsonl");
    EXPECT_FALSE(Trace::open(vcd_path, nowhere, {0x261}, {}, 0, &error));
    EXPECT_EQ(read_file(vcd_path), "an earlier run");
    const std::string fresh = test::scratch_file("fresh-" + name + ".vcd");
    EXPECT_FALSE(Trace::open(fresh, nowhere, {0x261}, {}, 0, &error));
    EXPECT_FALSE(std::ifstream(fresh).good()) << "a file made only to try is gone again";
}

TEST_F(TraceTest, refuses_a_file_it_cannot_write) {
    std::string error;
    EXPECT_FALSE(Trace::open(test::scratch_file("no-such-directory/t.vcd"), "", {0x261}, {}, 0, &error));
    EXPECT_NE(error.find("no-such-directory/t.vcd"), std::string::npos) << error;
}

#if !defined(_WIN32)
TEST_F(TraceTest, a_full_vcd_disk_is_reported_once_and_the_json_lines_go_on) {
    std::string error;
    trace = Trace::open("/dev/full", jsonl_path, {0x261}, {}, 0, &error);
    ASSERT_TRUE(trace) << error;
    // /dev/full opens like a file and refuses what is written to it. The button value differs from
    // the one before in each round, wrapping after 255, so each report gives the VCD something to
    // write and the failure surfaces before close().
    for (int i = 0; i < 2000; ++i) trace->input(usb_in_report{0x261, 0, static_cast<std::uint8_t>(i), 0xFF}, 0, i);
    EXPECT_NE(trace->failure().find("/dev/full"), std::string::npos);
    EXPECT_EQ(trace->failure(), "") << "told once";
    // Reading failure() cleared its message, but close() still returns false for the incomplete
    // VCD.
    EXPECT_FALSE(trace->close(5000, &error));
    EXPECT_EQ(json_events(jsonl_path).size(), 2001u) << "the JSON Lines hold the header and every event";
}

TEST_F(TraceTest, a_full_disk_is_reported_at_the_end) {
    std::string error;
    trace = Trace::open("/dev/full", "", {0x261}, {}, 0, &error);
    ASSERT_TRUE(trace) << error;
    for (int i = 0; i < 2000; ++i) trace->input(usb_in_report{0x261, 0, static_cast<std::uint8_t>(i), 0xFF}, 0, i);
    // Nobody asked failure() on the way, so close() has to bring the message itself.
    EXPECT_FALSE(trace->close(5000, &error));
    EXPECT_NE(error.find("/dev/full"), std::string::npos) << error;
}
#endif

}  // namespace
}  // namespace kestrum::host
