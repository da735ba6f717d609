// The virtual module and its HID seam, driven by a clock the tests set.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "sim/hid_virtual.h"
#include "sim/simulate_option.h"
#include "sim/virtual_module.h"

namespace kestrum::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds the nine bytes of one output report: the report ID 0, the sync bytes 55 AA, the command
// and five arguments. With 'E' the first argument is the blink time and the other four are signed
// output codes; with 'G' the first argument picks the action.
Bytes out_report(std::uint8_t command, std::uint8_t a1, std::uint8_t a2 = 0, std::uint8_t a3 = 0, std::uint8_t a4 = 0,
                 std::uint8_t a5 = 0) {
    return {0x00, 0x55, 0xAA, command, a1, a2, a3, a4, a5};
}
// A time of 0 asks for a steady level. Code n sets output n high and -n sets it low; the cast
// keeps the two's complement bits, so -4 travels as 0xFC.
Bytes plain(std::int8_t code) { return out_report('E', 0, static_cast<std::uint8_t>(code)); }
// The upper four bits of the time are the high phase and the lower four the low phase, in tenths
// of a second: 0x24 means 0.2 s high and 0.4 s low.
Bytes blink(std::uint8_t time, std::int8_t code) { return out_report('E', time, static_cast<std::uint8_t>(code)); }
const Bytes kInputRequest = out_report('G', 1);
const Bytes kReset = out_report('G', 0);

// Gives each test a bench with one module, 0x0289, a handle already open on it, and a sink that
// collects the input reports. Time stands still unless a test changes now, so phases and delays
// can be checked to the millisecond.
class BenchTest : public ::testing::Test {
protected:
    void SetUp() override {
        populate_bench(bench, {0x0289});
        module = bench.find_module(0x0289);
        handle = bench.open(bench.path(module));
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an
        // invalid handle.
        ASSERT_NE(handle, kInvalidHandle);
        // Copies the bytes, because the tests look at them after the callback has returned.
        bench.set_input_sink([this](const std::uint8_t* r, std::size_t n) { received.emplace_back(r, r + n); });
    }
    bool send(const Bytes& report) { return bench.write(handle, report.data(), report.size()); }
    // Output levels as a status byte would show them, at time `t`.
    std::uint8_t levels_at(std::uint64_t t) {
        // Sets the clock to an absolute time and does not add to it, so callers pass 10'000 plus
        // the offset they want.
        now = t;
        return bench.status_byte(module);
    }

    // Must stay declared above bench: members are initialised in declaration order, and the
    // bench's clock reads this one.
    std::uint64_t now = 10'000;
    VirtualBench bench{[this] { return now; }};
    std::size_t module = 0;
    HidHandle handle = kNoHandle;
    std::vector<Bytes> received;
};

TEST_F(BenchTest, lists_modules_in_windows_form_after_interfaces_that_are_not_modules) {
    bench.add_module(0x026A);
    std::vector<std::string> paths;
    ASSERT_TRUE(bench.present_interfaces(&paths));

    ASSERT_EQ(paths.size(), 4u);
    EXPECT_EQ(paths[0].find("vid_10f7"), std::string::npos);
    EXPECT_EQ(paths[1].find("vid_10f7"), std::string::npos);
    const std::string suffix = "#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    for (const auto& [path, start] :
         {std::pair{paths[2], "\\\\?\\hid#vid_10f7&pid_0289#"}, std::pair{paths[3], "\\\\?\\hid#vid_10f7&pid_026a#"}}) {
        // rfind with start position 0 can match only at the beginning, which makes this a prefix
        // test.
        EXPECT_EQ(path.rfind(start, 0), 0u) << path;
        // Without this guard a path shorter than the suffix would make the unsigned subtraction
        // below wrap around.
        ASSERT_GT(path.size(), suffix.size());
        EXPECT_EQ(path.substr(path.size() - suffix.size()), suffix) << path;
    }
}

// Output states, as the status byte shows them over time, after a sequence of reports.
struct OutputCase {
    const char* name;
    std::vector<Bytes> reports;                                  // sent at t = 10000
    std::vector<std::pair<std::uint64_t, std::uint8_t>> levels;  // (ms after, status byte)
};
void PrintTo(const OutputCase& c, std::ostream* out) { *out << c.name; }

// Takes its parameter through WithParamInterface because BenchTest already derives from
// testing::Test; TestWithParam would bring in a second copy of that base.
class OutputTest : public BenchTest, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(OutputTest, status_byte_follows_the_outputs) {
    // The clock does not move between these sends, so blinks started by different reports of one
    // row share the same starting time.
    for (const Bytes& r : GetParam().reports) ASSERT_TRUE(send(r));
    for (const auto& [after, expected] : GetParam().levels) {
        EXPECT_EQ(levels_at(10'000 + after), expected) << "at +" << after << " ms";
    }
}

// Output n is bit n - 1 of the status byte, wherever in the report its code stands: code 2 in the
// last byte still gives 0x02. A blink's phase is the time since its report modulo the period, so
// with 0x24 the offset 6150 falls 150 ms into a 600 ms period and is high, while 6250 falls at 250
// and is low. A zero phase time leaves the output steady at the other level. In a mixed report the
// time applies to the positive codes, and -3 simply sets output 3 low.
INSTANTIATE_TEST_SUITE_P(
    Outputs, OutputTest,
    ::testing::Values(
        OutputCase{"start_low", {}, {{0, 0x00}}},
        OutputCase{"high_and_low", {plain(1), plain(3), plain(4), plain(-4)}, {{0, 0x05}, {5000, 0x05}}},
        OutputCase{"each_output_its_own_bit", {plain(4), plain(2)}, {{0, 0x0A}, {5000, 0x0A}}},
        OutputCase{"all_four_high", {plain(1), plain(2), plain(3), plain(4)}, {{0, 0x0F}}},
        OutputCase{"code_number_not_position", {out_report('E', 0, 0, 0, 0, 2)}, {{0, 0x02}}},
        OutputCase{"unknown_codes_ignored", {plain(5), plain(-5), plain(0x7F)}, {{0, 0x00}}},
        // High 0.2 s, low 0.4 s: period 600 ms, starting high when the report arrives.
        OutputCase{"blink_phases",
                   {blink(0x24, 2)},
                   {{0, 0x02}, {199, 0x02}, {200, 0x00}, {599, 0x00}, {600, 0x02}, {6150, 0x02}, {6250, 0x00}}},
        OutputCase{"blink_longest_times", {blink(0xFF, 1)}, {{1499, 0x01}, {1500, 0x00}, {2999, 0x00}, {3000, 0x01}}},
        OutputCase{"zero_high_time_keeps_low", {plain(1), blink(0x05, 1)}, {{0, 0x00}, {250, 0x00}, {700, 0x00}}},
        OutputCase{"zero_low_time_keeps_high", {blink(0x50, 1)}, {{0, 0x01}, {499, 0x01}, {500, 0x01}, {1200, 0x01}}},
        OutputCase{"blink_report_with_several_codes",
                   {out_report('E', 0x11, 1, 2, -3, 0)},
                   {{0, 0x03}, {100, 0x00}, {200, 0x03}}},
        OutputCase{"plain_replaces_blink", {blink(0x11, 1), plain(1)}, {{100, 0x01}}},
        OutputCase{"low_replaces_blink", {blink(0x11, 1), plain(-1)}, {{0, 0x00}, {200, 0x00}}},
        OutputCase{
            "reset_sets_all_low", {plain(1), plain(2), blink(0x11, 3), plain(4), kReset}, {{0, 0x00}, {100, 0x00}}},
        OutputCase{"bad_sync_bytes_ignored", {{0x00, 0x55, 0xAB, 'E', 0x00, 0x01, 0, 0, 0}}, {{0, 0x00}}}),
    [](const ::testing::TestParamInfo<OutputCase>& tested) { return std::string(tested.param.name); });

TEST_F(BenchTest, blink_state_keeps_its_times_and_start) {
    ASSERT_TRUE(send(blink(0x3C, 4)));
    // The index counts from 0, so 3 is output 4. The time 0x3C splits into 3 and 12 tenths, and
    // the start is the bench clock when the report arrived.
    const OutputState s = bench.output_state(module, 3);
    EXPECT_EQ(s.mode, OutputMode::Blink);
    EXPECT_EQ(s.high_tenths, 3);
    EXPECT_EQ(s.low_tenths, 12);
    EXPECT_EQ(s.since_ms, 10'000u);
}

TEST_F(BenchTest, input_request_sends_the_input_report) {
    bench.set_input_lines(module, 0xA5);
    // Changing the lines has already sent one report. Clearing drops it from the test's own list
    // but not from the bench's count, which is why that count ends at 3 while two reports are left
    // here.
    received.clear();
    ASSERT_TRUE(send(plain(1)));
    ASSERT_TRUE(send(blink(0x11, 3)));  // high for 100 ms, low for 100 ms
    now += 50;

    ASSERT_TRUE(send(kInputRequest));
    now += 100;
    ASSERT_TRUE(send(kInputRequest));

    ASSERT_EQ(received.size(), 2u);
    // The product ID comes high byte first as 02 89, then the output status, then the input lines.
    // At +50 ms output 3 is in its high phase, so the status is 01 + 04 = 05; at +150 ms it is low
    // and 01 remains.
    EXPECT_EQ(received[0], (Bytes{0x00, 0x02, 0x89, 0x05, 0xA5, 0xFF, 0x00, 0x00, 0x00}));
    EXPECT_EQ(received[1], (Bytes{0x00, 0x02, 0x89, 0x01, 0xA5, 0xFF, 0x00, 0x00, 0x00}));
    EXPECT_EQ(bench.input_reports_sent(), 3u);
}

TEST_F(BenchTest, input_report_status_carries_every_outputs_bit) {
    received.clear();
    // The outputs go high in the order 4, 1, 2, 3 and stay high, so the status grows from 08 to
    // 09, 0B and 0F. The mixed order would show a bit that follows the order of arrival instead of
    // the output's number.
    for (const Bytes& high : {plain(4), plain(1), plain(2), plain(3)}) {
        ASSERT_TRUE(send(high));
        ASSERT_TRUE(send(kInputRequest));
    }

    ASSERT_EQ(received.size(), 4u);
    const std::uint8_t expected[] = {0x08, 0x09, 0x0B, 0x0F};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(received[i][3], expected[i]) << "report " << i;
}

TEST_F(BenchTest, input_lines_are_reported_when_they_change_and_the_module_is_attached) {
    bench.set_input_lines(module, 0x0F);
    // Setting the same value again is no change and sends nothing.
    bench.set_input_lines(module, 0x0F);
    bench.set_attached(module, false);
    // While the module is unplugged the new lines are stored but not reported, and the explicit
    // send below produces nothing either. One report remains from four calls.
    bench.set_input_lines(module, 0xF0);
    bench.send_input_report(module);

    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0][4], 0x0F);
    EXPECT_EQ(bench.input_lines(module), 0xF0);
}

TEST_F(BenchTest, sink_and_observer_may_call_back_into_the_bench) {
    std::vector<std::uint8_t> lines_seen;
    std::size_t log_sizes = 0;
    // Replaces the fixture's sink, so received stays empty in this test. The callback reads the
    // bench from within the bench's own call, so the bench must not hold a non-recursive lock
    // while it calls out, and it must store new lines before reporting them.
    bench.set_input_sink([&](const std::uint8_t*, std::size_t) { lines_seen.push_back(bench.input_lines(module)); });
    bench.set_observer([&] { log_sizes += bench.log(module).size(); });

    ASSERT_TRUE(send(kInputRequest));
    bench.set_input_lines(module, 0x3C);

    EXPECT_EQ(lines_seen, (std::vector<std::uint8_t>{0x00, 0x3C}));
    // The log holds a single report by the end, so one notification can add at most 1; a sum of 2
    // means that two notifications came after the report was logged.
    EXPECT_EQ(log_sizes, 2u);
}

TEST_F(BenchTest, counts_open_handles_over_all_interfaces) {
    std::vector<std::string> paths;
    ASSERT_TRUE(bench.present_interfaces(&paths));
    // The one handle is the fixture's own, opened in SetUp.
    EXPECT_EQ(bench.open_handles(), 1);

    const HidHandle mouse = bench.open(paths[0]);
    ASSERT_NE(mouse, kInvalidHandle);
    // The same path may be opened again while the first handle is in use; each open yields its own
    // handle and counts separately, also on a foreign interface.
    const HidHandle second = bench.open(bench.path(module));
    ASSERT_NE(second, kInvalidHandle);
    EXPECT_NE(second, handle);
    EXPECT_EQ(bench.open_handles(), 3);

    EXPECT_EQ(bench.open("\\\\?\\hid#vid_10f7&pid_0999#x#{4d1e55b2-f16f-11cf-88cb-001111000030}"), kInvalidHandle);
    // Refusal affects new opens only: the handles opened before it stay valid, and the failed
    // attempts do not change the count.
    bench.set_refuse_open(module, true);
    EXPECT_EQ(bench.open(bench.path(module)), kInvalidHandle);
    EXPECT_EQ(bench.open_handles(), 3);

    EXPECT_TRUE(bench.close(mouse));
    // A second close of the same handle, like the close of an unknown one, must fail without
    // lowering the count again.
    EXPECT_FALSE(bench.close(mouse)) << "closed twice";
    EXPECT_FALSE(bench.close(0x4321));
    EXPECT_TRUE(bench.close(second));
    EXPECT_EQ(bench.open_handles(), 1);
    EXPECT_TRUE(send(plain(1))) << "the first handle still works";
}

TEST_F(BenchTest, unplugging_kills_old_handles_for_good) {
    ASSERT_TRUE(send(plain(1)));
    bench.set_attached(module, false);

    std::vector<std::string> paths;
    ASSERT_TRUE(bench.present_interfaces(&paths));
    EXPECT_EQ(paths.size(), 2u) << "an unplugged module is not listed";
    EXPECT_EQ(bench.open(bench.path(module)), kInvalidHandle);
    EXPECT_FALSE(send(plain(2)));

    // Plugging the module back in does not revive old handles. The owner has to close the dead
    // one, which still counts as open, and open the path anew.
    bench.set_attached(module, true);
    EXPECT_FALSE(send(plain(2))) << "a handle from before the unplug stays dead";
    EXPECT_EQ(bench.open_handles(), 1) << "until it is closed";
    EXPECT_TRUE(bench.close(handle));

    handle = bench.open(bench.path(module));
    ASSERT_NE(handle, kInvalidHandle);
    EXPECT_TRUE(send(plain(2)));
    // Counts the first report and the last one; the two writes to the dead handle did not arrive.
    EXPECT_EQ(bench.reports_received(module), 2u);
}

TEST_F(BenchTest, failing_writes_and_wrong_lengths_reach_nothing) {
    bench.set_fail_writes(module, true);
    EXPECT_FALSE(send(plain(1)));
    bench.set_fail_writes(module, false);
    const Bytes r = plain(1);
    // A report is exactly nine bytes, so eight are refused, and so is a null buffer of the right
    // length. None of the failed writes may raise the report count or change an output.
    EXPECT_FALSE(bench.write(handle, r.data(), 8));
    EXPECT_FALSE(bench.write(handle, nullptr, 9));

    EXPECT_EQ(bench.reports_received(module), 0u);
    EXPECT_EQ(bench.status_byte(module), 0);
    EXPECT_TRUE(send(plain(1)));
    EXPECT_EQ(bench.status_byte(module), 1);
}

TEST_F(BenchTest, log_keeps_the_latest_reports_with_their_meaning) {
    ASSERT_TRUE(send(plain(-3)));
    // One low report, kLogCapacity resets and one blink make kLogCapacity + 2 reports. The log
    // drops the two oldest, the low report and one reset, so its first entry is a reset, while the
    // received count goes on past the capacity.
    for (std::size_t i = 0; i < VirtualBench::kLogCapacity; ++i) ASSERT_TRUE(send(kReset));
    ASSERT_TRUE(send(blink(0x24, 2)));

    const std::vector<ReceivedReport> log = bench.log(module);
    ASSERT_EQ(log.size(), VirtualBench::kLogCapacity);
    EXPECT_EQ(log.front().meaning, "reset");
    EXPECT_EQ(Bytes(std::begin(log.back().bytes), std::end(log.back().bytes)), blink(0x24, 2));
    EXPECT_EQ(log.back().meaning, "output 2 blink 0.2 s/0.4 s");
    EXPECT_EQ(bench.reports_received(module), VirtualBench::kLogCapacity + 2);
}

TEST(DescribeReport, names_what_the_module_does) {
    // Zero codes are skipped, unknown ones are named, and a report with nothing but zeros says so.
    // In the mixed row the time 0x15 belongs to code 1 alone, as -2 sets a steady low.
    const std::vector<std::pair<Bytes, std::string>> cases = {
        {plain(1), "output 1 high"},
        {plain(-4), "output 4 low"},
        {out_report('E', 0x15, 1, -2, 0, 9), "output 1 blink 0.1 s/0.5 s, output 2 low, unknown code 9"},
        {out_report('E', 0), "no output named"},
        {kInputRequest, "input request"},
        {kReset, "reset"},
        {out_report('G', 2), "unknown 'G' argument"},
        {out_report('X', 0), "unknown command"},
        {{0x00, 0xAA, 0x55, 'E', 0, 1, 0, 0, 0}, "bad sync bytes"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(describe_report(bytes.data(), bytes.size()), text);
    // The length is judged before the content: these bytes would otherwise read as a valid report.
    EXPECT_EQ(describe_report(plain(1).data(), 8), "wrong length");
}

// The HID seam over the bench: what the search sees.
TEST(VirtualHidSeam, lists_reads_details_and_counts_pauses_without_sleeping) {
    VirtualBench bench([] { return std::uint64_t{0}; });
    populate_bench(bench, {0x261});
    // With false the seam does not really wait; it counts the pauses and adds up their lengths.
    VirtualHid hid(bench, false);

    HidInterfaceSet set = 0;
    ASSERT_TRUE(hid.open_interface_set(&set));
    // Indexes 0 and 1 are the foreign interfaces, so 2 is the module and 3 is past the end.
    ASSERT_TRUE(hid.enum_interface(set, 2));
    EXPECT_FALSE(hid.enum_interface(set, 3));
    // The detail calls take just the set, so they work on the interface enumerated last. The
    // module is selected again after the failed attempt.
    ASSERT_TRUE(hid.enum_interface(set, 2));
    std::size_t size = 0;
    ASSERT_TRUE(hid.detail_size(set, &size));
    std::vector<char> record(size, 'x');  // no terminator but the one the read writes
    const char* path = nullptr;
    // A buffer one byte too small is refused instead of receiving a shortened path.
    EXPECT_FALSE(hid.read_detail(set, record.data(), size - 1, &path));
    ASSERT_TRUE(hid.read_detail(set, record.data(), size, &path));
    ASSERT_EQ(record.back(), '\0') << "the read terminates the path itself";
    EXPECT_EQ(std::string(path), bench.path(0));
    // The byte after the terminator is the end of the record, so the size reported earlier covers
    // the path and its terminator with nothing to spare.
    EXPECT_EQ(path + std::string(path).size() + 1, record.data() + size) << "the path fills the record";
    hid.close_interface_set(set);

    hid.pause(20);
    hid.pause(20);
    EXPECT_EQ(hid.pauses(), 2u);
    EXPECT_EQ(hid.paused_ms(), 40u);

    bench.set_list_unavailable(true);
    EXPECT_FALSE(hid.open_interface_set(&set));
    EXPECT_FALSE(hid.last_error().empty());
}

// A loop-back bench: output N drives input line N-1. Each step sends reports (or moves
// the clock) and names the lines the module then reads and the reports it sent unasked.
struct WiringCase {
    const char* name;
    std::function<void(VirtualBench&, std::size_t)> fault;  // applied before the steps
    std::vector<Bytes> reports;
    std::uint64_t later_ms;              // then the clock moves on and the bench ticks
    std::uint8_t lines;                  // what the module reads at the end
    std::vector<std::uint8_t> reported;  // byte 4 of every report sent, in order
};
void PrintTo(const WiringCase& c, std::ostream* out) { *out << c.name; }

class WiringTest : public BenchTest, public ::testing::WithParamInterface<WiringCase> {
protected:
    void wire_loopback() {
        for (int output = 0; output < 4; ++output) bench.set_wire(module, output, output);
    }
};

TEST_P(WiringTest, wired_outputs_drive_their_input_lines) {
    wire_loopback();
    // A row without a fault holds an empty std::function, and calling that would throw.
    if (GetParam().fault) GetParam().fault(bench, module);
    // Comes after the wiring and the fault, because setting either up may change lines and send
    // reports that the row does not list.
    received.clear();
    for (const Bytes& r : GetParam().reports) ASSERT_TRUE(send(r));
    now += GetParam().later_ms;
    // A blinking output moves its line when the bench ticks, not when the clock variable changes.
    // In rows where no time passes the tick must add no report.
    bench.tick();

    // input_levels gives what the module reads after wires and stuck lines are applied, while
    // input_lines gives just the switches set on the bench.
    EXPECT_EQ(bench.input_levels(module), GetParam().lines);
    std::vector<std::uint8_t> reported;
    for (const Bytes& r : received) reported.push_back(r[4]);
    EXPECT_EQ(reported, GetParam().reported);
}

INSTANTIATE_TEST_SUITE_P(
    Loopback, WiringTest,
    ::testing::Values(WiringCase{"high_then_low", {}, {plain(1), plain(3), plain(-1)}, 0, 0x04, {0x01, 0x05, 0x04}},
                      WiringCase{"no_change_no_report", {}, {plain(-2), plain(-2)}, 0, 0x00, {}},
                      WiringCase{"input_request_answers_once", {}, {plain(2), kInputRequest}, 0, 0x02, {0x02, 0x02}},
                      WiringCase{"reset_clears_lines", {}, {plain(1), plain(4), kReset}, 0, 0x00, {0x01, 0x09, 0x00}},
                      // 0.1 s high, 0.1 s low: at +150 ms the tick sees the line low.
                      WiringCase{"blink_moves_line_on_tick", {}, {blink(0x11, 2)}, 150, 0x00, {0x02, 0x00}},
                      WiringCase{"stuck_low_line",
                                 [](VirtualBench& b, std::size_t m) { b.set_stuck_input(m, 0, 0); },
                                 {plain(1), plain(2)},
                                 0,
                                 0x02,
                                 {0x02}},
                      WiringCase{"stuck_high_line_ignores_its_output",
                                 [](VirtualBench& b, std::size_t m) { b.set_stuck_input(m, 3, 1); },
                                 {plain(4), plain(-4)},
                                 0,
                                 0x08,
                                 {}},
                      WiringCase{"freed_line_follows_again",
                                 [](VirtualBench& b, std::size_t m) {
                                     b.set_stuck_input(m, 0, 1);
                                     // A level of -1 releases the line, which then takes its value
                                     // from the wire again.
                                     b.set_stuck_input(m, 0, -1);
                                 },
                                 {plain(1)},
                                 0,
                                 0x01,
                                 {0x01}},
                      WiringCase{"broken_wire",
                                 [](VirtualBench& b, std::size_t m) { b.set_wire(m, 2, VirtualBench::kNotWired); },
                                 {plain(3), plain(4)},
                                 0,
                                 0x08,
                                 {0x08}},
                      WiringCase{"wire_to_another_line",
                                 [](VirtualBench& b, std::size_t m) { b.set_wire(m, 0, 7); },
                                 {plain(1)},
                                 0,
                                 0x80,
                                 {0x80}},
                      WiringCase{"switch_lines_under_wires",
                                 [](VirtualBench& b, std::size_t m) { b.set_input_lines(m, 0xF1); },
                                 {plain(-1), plain(2)},
                                 0,
                                 0xF2,
                                 {0xF2}}),
    [](const ::testing::TestParamInfo<WiringCase>& tested) { return std::string(tested.param.name); });

TEST_F(BenchTest, tick_names_the_next_phase_change_of_a_wired_blink) {
    EXPECT_EQ(bench.tick(), VirtualBench::kNoChange);
    ASSERT_TRUE(send(blink(0x24, 1)));  // high 200 ms, low 400 ms
    EXPECT_EQ(bench.tick(), VirtualBench::kNoChange) << "output 1 drives no line";
    // Wiring the output does not restart its blink: the phase still counts from the report's
    // arrival, so 50 ms later 150 of the 200 ms high phase remain.
    bench.set_wire(module, 0, 5);
    now += 50;
    EXPECT_EQ(bench.tick(), 150u);
    now += 150;
    EXPECT_EQ(bench.tick(), 400u);
    EXPECT_EQ(bench.input_levels(module), 0x00);
    now += 400;
    EXPECT_EQ(bench.tick(), 200u);
    EXPECT_EQ(bench.input_levels(module), 0x20);
}

TEST_F(BenchTest, tick_names_the_soonest_change_of_several_wired_blinks) {
    bench.set_wire(module, 0, 0);
    bench.set_wire(module, 1, 1);
    ASSERT_TRUE(send(blink(0xFF, 1)));  // 1.5 s each way
    ASSERT_TRUE(send(blink(0x11, 2)));  // 0.1 s each way, on the second output
    EXPECT_EQ(bench.tick(), 100u);
    // Swaps the fast and the slow blink, so the result must be the true minimum and not simply the
    // first or the last wired output's time.
    ASSERT_TRUE(send(blink(0x11, 1)));
    ASSERT_TRUE(send(blink(0xFF, 2)));
    EXPECT_EQ(bench.tick(), 100u);
}

TEST_F(BenchTest, unplugs_after_the_set_number_of_reports) {
    ASSERT_TRUE(send(plain(1)));
    // The countdown starts at this call and leaves out the report sent before it, so the second
    // and third reports use it up and the total is 3.
    bench.set_unplug_after(module, 2);
    ASSERT_TRUE(send(plain(2)));
    EXPECT_TRUE(bench.attached(module));
    ASSERT_TRUE(send(plain(3))) << "the last report still arrives";
    EXPECT_FALSE(bench.attached(module));
    EXPECT_FALSE(send(plain(4)));
    EXPECT_EQ(bench.reports_received(module), 3u);

    bench.set_attached(module, true);
    EXPECT_FALSE(send(plain(4))) << "a handle from before the unplug stays dead";
    handle = bench.open(bench.path(module));
    // The countdown is not armed again by plugging in, so five more reports pass without another
    // unplug.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(send(kInputRequest)) << "it unplugs once";
}

TEST_F(BenchTest, a_delayed_answer_goes_out_from_the_tick_once_due) {
    bench.set_input_lines(module, 0x0C);
    received.clear();
    bench.set_answer_delay(module, 300);
    // This request falls due 300 ms from now and the next one, sent 100 ms later, at 400 ms. The
    // ticks follow from that: 200 ms remain at +100, 1 ms at +299, and at +300 the first answer
    // goes out with 100 ms left for the second.
    ASSERT_TRUE(send(kInputRequest));
    now += 100;
    ASSERT_TRUE(send(kInputRequest));
    EXPECT_TRUE(received.empty()) << "no answer during the write";
    EXPECT_EQ(bench.tick(), 200u) << "the first answer is due in 200 ms";
    now += 199;
    EXPECT_EQ(bench.tick(), 1u);
    EXPECT_TRUE(received.empty());
    bench.set_input_lines(module, 0x0D);  // reported at once: a change
    ASSERT_EQ(received.size(), 1u);
    now += 1;
    EXPECT_EQ(bench.tick(), 100u);
    ASSERT_EQ(received.size(), 2u);
    // The lines were 0C when the request arrived and 0D when its answer fell due.
    EXPECT_EQ(received[1][4], 0x0D) << "the answer carries the lines of its time";
    now += 100;
    EXPECT_EQ(bench.tick(), VirtualBench::kNoChange);
    EXPECT_EQ(received.size(), 3u);

    ASSERT_TRUE(send(kInputRequest));
    // Unplugging discards the pending answer. The clock then moves 1000 ms, well past the 300 ms
    // delay, so an answer that had been kept would show up in the tick.
    bench.set_attached(module, false);
    bench.set_attached(module, true);
    now += 1000;
    bench.tick();
    EXPECT_EQ(received.size(), 3u) << "an answer due across an unplug never comes";
}

TEST_F(BenchTest, a_module_that_reports_only_when_asked) {
    bench.set_report_changes(module, false);
    bench.set_input_lines(module, 0x21);
    bench.set_stuck_input(module, 7, 1);
    bench.set_wire(module, 0, 1);
    ASSERT_TRUE(send(plain(1)));
    bench.tick();
    EXPECT_TRUE(received.empty());
    ASSERT_TRUE(send(kInputRequest));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0][4], 0xA3);
    bench.set_report_changes(module, true);
    // Turning change reports on again sends nothing for the changes missed meanwhile; the single
    // new report comes from this change and carries A2.
    bench.set_input_lines(module, 0x20);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1][4], 0xA2);
}

TEST_F(BenchTest, wiring_refuses_unknown_outputs_and_lines) {
    // Outputs run from 0 to 3 and lines from 0 to 7, so 4 and 8 are the first values out of range.
    // A stuck level of 2 is refused as well.
    EXPECT_THROW(bench.set_wire(module, 4, 0), std::out_of_range);
    EXPECT_THROW(bench.set_wire(module, 0, 8), std::out_of_range);
    EXPECT_THROW(bench.set_stuck_input(module, 8, 0), std::out_of_range);
    EXPECT_THROW(bench.set_stuck_input(module, 0, 2), std::out_of_range);
    // A refused call must leave the wiring as it was.
    EXPECT_EQ(bench.wire(module, 0), VirtualBench::kNotWired);
}

}  // namespace
}  // namespace kestrum::sim
