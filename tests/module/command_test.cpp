// usb_io_output, usb_in_request and usb_io_reset: the reports they write, the pause
// before each, opening on first use and recovery after failed writes.
#include <gtest/gtest.h>

#include "tests/support/case_name.h"

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "module/usb_io_internal.h"
#include "sim/hid_virtual.h"
#include "sim/simulate_option.h"
#include "recording_hid.h"

namespace kestrum::test {
namespace {

using Calls = std::vector<std::string>;

// The search for 0x261 on the fixture's list, as the call log shows it.
const Calls kSearch261 = {"list",           "enum 0", "size mouse",    "detail mouse",    "open mouse",
                          "close mouse",    "enum 1", "size keyboard", "detail keyboard", "open keyboard",
                          "close keyboard", "enum 2", "size m261",     "detail m261",     "open m261",
                          "release list"};

Calls join(std::initializer_list<Calls> parts) {
    Calls all;
    for (const Calls& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

class CommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        usb_io_clear_state();
        // The module comes last, so a search has to open and close two other interfaces before it
        // gets there. One test also relies on this place when it removes the module with pop_back.
        hid.interfaces = {mouse_interface(), keyboard_interface(), module_interface("m261", 0x261)};
        hid_platform_select(&hid);
    }
    // hid is a member and is destroyed after this runs, so it has to be deselected here, or the
    // code under test would keep a pointer to a dead object.
    void TearDown() override {
        hid_platform_select(nullptr);
        usb_io_clear_state();
    }
    // Opens 0x261 and forgets the calls that took.
    void open_261() {
        ASSERT_EQ(usb_io_init(0x261), 0x261);
        hid.calls.clear();
    }
    RecordingHid hid;
};

struct ReportCase {
    const char* name;
    std::function<int()> command;
    int result;
    Calls calls;
};
void PrintTo(const ReportCase& c, std::ostream* out) { *out << c.name; }

class ReportBytesTest : public CommandTest, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(ReportBytesTest, writes_exactly_these_reports_each_after_its_own_pause) {
    open_261();
    EXPECT_EQ(GetParam().command(), GetParam().result);
    EXPECT_EQ(hid.calls, GetParam().calls);
}

// With a blink value of 0, each nonzero code gets its own pause and report, in argument order, and
// sits in the first of the four code bytes: 1, -2, 0, 4 gives 01, FE and 04 in three reports. A
// nonzero blink value sends one report with all four codes in place, so -1, 2, -3, 4 becomes FF 02
// FD 04, negative codes being two's complement bytes. With four zero codes nothing is sent, yet
// the result is 1 because the slot is open.
INSTANTIATE_TEST_SUITE_P(
    Reports, ReportBytesTest,
    ::testing::Values(
        ReportCase{"plain_one_code",
                   [] { return usb_io_output(0x261, 0, 1, 0, 0, 0); },
                   1,
                   {"pause 20", "write m261 00 55 AA 45 00 01 00 00 00"}},
        ReportCase{"plain_code_in_last_position",
                   [] { return usb_io_output(0x261, 0, 0, 0, 0, -4); },
                   1,
                   {"pause 20", "write m261 00 55 AA 45 00 FC 00 00 00"}},
        ReportCase{"plain_three_codes_in_order",
                   [] { return usb_io_output(0x261, 0, 1, -2, 0, 4); },
                   1,
                   {"pause 20", "write m261 00 55 AA 45 00 01 00 00 00", "pause 20",
                    "write m261 00 55 AA 45 00 FE 00 00 00", "pause 20", "write m261 00 55 AA 45 00 04 00 00 00"}},
        ReportCase{"blink",
                   [] { return usb_io_output(0x261, 0x55, 1, 0, 0, 0); },
                   1,
                   {"pause 20", "write m261 00 55 AA 45 55 01 00 00 00"}},
        ReportCase{"blink_carries_all_four_codes",
                   [] { return usb_io_output(0x261, 0x24, -1, 2, -3, 4); },
                   1,
                   {"pause 20", "write m261 00 55 AA 45 24 FF 02 FD 04"}},
        ReportCase{
            "plain_after_blink_clears_the_blink_bytes",
            [] {
                // The log is not cleared between the two calls, so both reports are expected. The
                // second must end in 00 00 00, which shows that 02 03 04 do not carry over.
                usb_io_output(0x261, 0xF1, 1, 2, 3, 4);
                return usb_io_output(0x261, 0, 3, 0, 0, 0);
            },
            1,
            {"pause 20", "write m261 00 55 AA 45 F1 01 02 03 04", "pause 20", "write m261 00 55 AA 45 00 03 00 00 00"}},
        ReportCase{"input_request",
                   [] { return usb_in_request(0x261); },
                   1,
                   {"pause 20", "write m261 00 55 AA 47 01 00 00 00 00"}},
        ReportCase{
            "reset", [] { return usb_io_reset(0x261); }, 1, {"pause 20", "write m261 00 55 AA 47 00 00 00 00 00"}},
        ReportCase{"nothing_to_send", [] { return usb_io_output(0x261, 0, 0, 0, 0, 0); }, 1, {}}),
    case_name<ReportCase>);

// The pause comes before the search, not between search and write. A status word of 1 is then
// enough for the second command to go straight to its write.
TEST_F(CommandTest, first_command_pauses_then_opens_the_module_then_writes) {
    EXPECT_EQ(usb_io_output(0x261, 0, 2, 0, 0, 0), 1);
    EXPECT_EQ(hid.calls, join({{"pause 20"}, kSearch261, {"write m261 00 55 AA 45 00 02 00 00 00"}}));
    // The slot is the low byte of the ID: 0x261 gives 0x61.
    EXPECT_EQ(UsbIoStatusTable[0x61], 1u);

    hid.calls.clear();
    EXPECT_EQ(usb_io_reset(0x261), 1);
    EXPECT_EQ(hid.calls, (Calls{"pause 20", "write m261 00 55 AA 47 00 00 00 00 00"})) << "no second search";
}

// Counterpart of the nothing_to_send case: the same call returns 1 on an open slot and 0 here, so
// with no codes the result tells whether the slot is open, and asking does not open it.
TEST_F(CommandTest, nothing_to_send_on_a_closed_slot_returns_0_without_pause_or_search) {
    EXPECT_EQ(usb_io_output(0x261, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(hid.calls, Calls{});
}

TEST_F(CommandTest, missing_module_costs_a_pause_and_a_full_search_every_time) {
    hid.interfaces.pop_back();
    const Calls one = {"pause 20",      "list",           "enum 0",     "size mouse",    "detail mouse",
                       "open mouse",    "close mouse",    "enum 1",     "size keyboard", "detail keyboard",
                       "open keyboard", "close keyboard", "enum 2 end", "release list"};

    EXPECT_EQ(usb_in_request(0x261), 0);
    EXPECT_EQ(usb_io_output(0x261, 0x11, 1, 0, 0, 0), 0);
    EXPECT_EQ(usb_io_output(0x261, 0, 1, 2, 0, 0), 0);

    // One round each for the input request and the blink, and two for the plain output with codes
    // 1 and 2, since a failed search is not remembered between reports.
    EXPECT_EQ(hid.calls, join({one, one, one, one}));
    EXPECT_EQ(hid.open_labels(), Calls{});
}

// IDs outside the valid ranges: the pause and (with a status word of 0) the search still
// happen, but nothing is written and every command returns 0.
struct OutOfRangeCase {
    const char* name;
    // Decides the status word before the command: true leaves it at 1, so no search follows, while
    // false leaves it at 0.
    bool open_261_first;
    std::function<int()> command;
    Calls calls;
    std::uint32_t slot;
    std::uint32_t status;  // of the slot afterwards
};
void PrintTo(const OutOfRangeCase& c, std::ostream* out) { *out << c.name; }

class OutOfRangeTest : public CommandTest, public ::testing::WithParamInterface<OutOfRangeCase> {};

TEST_P(OutOfRangeTest, writes_nothing_and_returns_0) {
    if (GetParam().open_261_first) {
        open_261();
    }
    EXPECT_EQ(GetParam().command(), 0);
    EXPECT_EQ(hid.calls, GetParam().calls);
    EXPECT_EQ(UsbIoStatusTable[GetParam().slot], GetParam().status);
}

// Differs from kSearch261 once m261 is open: an interface is opened before it is judged, so the
// module that does not match is closed again and the search runs on until index 3 gives nothing.
const Calls kSearchFindsNothing = {"list",           "enum 0",     "size mouse",    "detail mouse",    "open mouse",
                                   "close mouse",    "enum 1",     "size keyboard", "detail keyboard", "open keyboard",
                                   "close keyboard", "enum 2",     "size m261",     "detail m261",     "open m261",
                                   "close m261",     "enum 3 end", "release list"};

// 0x161 shares its low byte with 0x261, so its search ends at the 0x261 module and opens slot
// 0x61, though nothing is written. ID 0 leads to product 0x200, which is not on the list. A bad ID
// does not spare the pause; here just the case with four zero codes has an empty log.
INSTANTIATE_TEST_SUITE_P(
    OutOfRange, OutOfRangeTest,
    ::testing::Values(
        OutOfRangeCase{"output_shares_slot_with_open_module",
                       true,
                       [] { return usb_io_output(0x161, 0, 1, 0, 0, 0); },
                       {"pause 20"},
                       0x61,
                       1},
        OutOfRangeCase{"blink_shares_slot_with_open_module",
                       true,
                       [] { return usb_io_output(0x161, 0x55, 1, 0, 0, 0); },
                       {"pause 20"},
                       0x61,
                       1},
        OutOfRangeCase{"nothing_to_send_shares_slot_with_open_module",
                       true,
                       [] { return usb_io_output(0x161, 0, 0, 0, 0, 0); },
                       {},
                       0x61,
                       1},
        OutOfRangeCase{"input_request_shares_slot_with_open_module",
                       true,
                       [] { return usb_in_request(0x161); },
                       {"pause 20"},
                       0x61,
                       1},
        OutOfRangeCase{
            "reset_shares_slot_with_open_module", true, [] { return usb_io_reset(0x161); }, {"pause 20"}, 0x61, 1},
        OutOfRangeCase{"first_command_opens_the_slot_it_shares", false, [] { return usb_in_request(0x161); },
                       join({{"pause 20"}, kSearch261}), 0x61, 1},
        OutOfRangeCase{"no_product_selected_searches_pid_0200", false, [] { return usb_io_reset(0); },
                       join({{"pause 20"}, kSearchFindsNothing}), 0, 0},
        OutOfRangeCase{"no_product_selected_output", false, [] { return usb_io_output(0, 0, 1, 0, 0, 0); },
                       join({{"pause 20"}, kSearchFindsNothing}), 0, 0}),
    case_name<OutOfRangeCase>);

// A result of 0 does not mean that nothing was opened: the 0x161 request fails after its search
// has filled slot 0x61. The 0x261 request then finds the status word at 1.
TEST_F(CommandTest, a_slot_opened_for_an_out_of_range_id_serves_the_valid_one_without_a_search) {
    ASSERT_EQ(usb_in_request(0x161), 0);
    hid.calls.clear();
    EXPECT_EQ(usb_in_request(0x261), 1);
    EXPECT_EQ(hid.calls, (Calls{"pause 20", "write m261 00 55 AA 47 01 00 00 00 00"}));
}

TEST_F(CommandTest, failed_write_leaves_slot_stale_and_the_next_command_searches_again) {
    open_261();
    const HidHandle opened = UsbIoHandleTable[0x61];
    hid.failing_writes = 1;

    EXPECT_EQ(usb_in_request(0x261), 0);
    EXPECT_EQ(slot_state(hid, 0x61), SlotState::Stale);
    // The failure clears the status word but leaves the handle in the table; closing it is left to
    // the next search.
    EXPECT_EQ(UsbIoHandleTable[0x61], opened);

    hid.calls.clear();
    EXPECT_EQ(usb_io_reset(0x261), 1);
    Calls expected = join({{"pause 20"}, kSearch261, {"write m261 00 55 AA 47 00 00 00 00 00"}});
    // Index 5 follows pause, list, enum 0, size mouse and detail mouse, which puts the close just
    // before open mouse.
    expected.insert(expected.begin() + 5, "close m261");  // the stale handle goes when the first interface is read
    EXPECT_EQ(hid.calls, expected);
    // The recorder does not give out a handle value twice, so the old one cannot be mistaken for
    // the newly opened module.
    EXPECT_FALSE(hid.is_open(opened));
    EXPECT_EQ(slot_state(hid, 0x61), SlotState::Open);
}

// Codes 1 and 2 make two reports. The first fails and makes the slot stale, so the second pauses,
// searches, reopens the module and is written. The failure still decides the result, although the
// slot ends up open, and code 1 is not sent again.
TEST_F(CommandTest, plain_output_sends_the_remaining_reports_after_a_failed_one) {
    open_261();
    hid.failing_writes = 1;

    EXPECT_EQ(usb_io_output(0x261, 0, 1, 0, 2, 0), 0) << "one report did not reach the module";

    Calls expected = join({{"pause 20", "write m261 00 55 AA 45 00 01 00 00 00 failed", "pause 20"},
                           kSearch261,
                           {"write m261 00 55 AA 45 00 02 00 00 00"}});
    // Three entries stand before the search, and list, enum 0, size mouse and detail mouse make
    // four more, so the close goes in at index 7.
    expected.insert(expected.begin() + 3 + 4, "close m261");
    EXPECT_EQ(hid.calls, expected);
    EXPECT_EQ(slot_state(hid, 0x61), SlotState::Open);
}

// What usb_io_output returns when some of its writes fail, and the status word after.
struct FailedWriteCase {
    const char* name;
    std::function<int()> command;
    int failing_writes;
    int result;
    std::uint32_t status;
};
void PrintTo(const FailedWriteCase& c, std::ostream* out) { *out << c.name; }

class OutputFailureTest : public CommandTest, public ::testing::WithParamInterface<FailedWriteCase> {};

TEST_P(OutputFailureTest, result_and_status) {
    open_261();
    hid.failing_writes = GetParam().failing_writes;
    EXPECT_EQ(GetParam().command(), GetParam().result);
    EXPECT_EQ(UsbIoStatusTable[0x61], GetParam().status);
}

// The result covers all reports, the status word just the last write. With codes 1 and 2 and one
// failure, the second report reopens the slot: result 0, status 1. With two failures the reopened
// slot fails as well: result 0, status 0.
INSTANTIATE_TEST_SUITE_P(
    Failures, OutputFailureTest,
    ::testing::Values(FailedWriteCase{"plain_all_written", [] { return usb_io_output(0x261, 0, 1, 2, 0, 0); }, 0, 1, 1},
                      FailedWriteCase{"plain_first_fails", [] { return usb_io_output(0x261, 0, 1, 2, 0, 0); }, 1, 0, 1},
                      FailedWriteCase{"plain_all_fail", [] { return usb_io_output(0x261, 0, 1, 2, 0, 0); }, 2, 0, 0},
                      FailedWriteCase{"blink_fails", [] { return usb_io_output(0x261, 0x55, 1, 0, 0, 0); }, 1, 0, 0},
                      FailedWriteCase{"input_request_fails", [] { return usb_in_request(0x261); }, 1, 0, 0},
                      FailedWriteCase{"reset_fails", [] { return usb_io_reset(0x261); }, 1, 0, 0}),
    case_name<FailedWriteCase>);

// Against the virtual module: unplugging and plugging in again.
class RecoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        usb_io_clear_state();
        populate_bench(bench, {0x261});
        module = bench.find_module(0x261);
        hid_platform_select(&hid);
    }
    void TearDown() override {
        hid_platform_select(nullptr);
        usb_io_clear_state();
    }
    std::uint64_t now = 1000;
    sim::VirtualBench bench{[this] { return now; }};
    VirtualHid hid{bench, false};
    std::size_t module = 0;
};

// Five commands make five pauses of 20 ms, but just two reports arrive, the first and the last.
// The write after unplugging leaves a stale handle, the next command's search closes it, and the
// first reset searches again in vain.
TEST_F(RecoveryTest, unplugged_module_fails_until_it_is_back_then_the_next_command_opens_it) {
    ASSERT_EQ(usb_io_output(0x261, 0, 1, 0, 0, 0), 1);
    bench.set_attached(module, false);

    EXPECT_EQ(usb_io_output(0x261, 0, 2, 0, 0, 0), 0) << "the write fails";
    EXPECT_EQ(usb_in_request(0x261), 0) << "the search finds nothing";
    EXPECT_EQ(bench.open_handles(), 0) << "the stale handle was closed by that search";
    EXPECT_EQ(usb_io_reset(0x261), 0);

    bench.set_attached(module, true);
    EXPECT_EQ(usb_io_output(0x261, 0, 2, 0, 0, 0), 1);

    EXPECT_EQ(bench.open_handles(), 1);
    EXPECT_EQ(bench.reports_received(module), 2u);
    // Code 1 was sent before the unplugging and code 2 after it; output 0 is still on, so the
    // virtual module keeps its levels while detached.
    EXPECT_TRUE(bench.output_level(module, 0));
    EXPECT_TRUE(bench.output_level(module, 1));
    EXPECT_EQ(hid.pauses(), 5u) << "one pause per report, written or not";
    EXPECT_EQ(hid.paused_ms(), 100u);
}

// No command runs while the module is away, so the slot still looks open and the next write goes
// to the old handle without a search. That failure makes the reset search. Code 2 is not sent
// again: the two reports received are the first output and the reset.
TEST_F(RecoveryTest, replugged_between_commands_the_old_handle_fails_once_then_the_module_is_reopened) {
    ASSERT_EQ(usb_io_output(0x261, 0, 1, 0, 0, 0), 1);
    bench.set_attached(module, false);
    bench.set_attached(module, true);

    EXPECT_EQ(usb_io_output(0x261, 0, 2, 0, 0, 0), 0);
    EXPECT_EQ(usb_io_reset(0x261), 1);

    EXPECT_EQ(bench.open_handles(), 1);
    EXPECT_EQ(bench.reports_received(module), 2u);
    EXPECT_EQ(bench.status_byte(module), 0) << "the reset reached the module";
}

}  // namespace
}  // namespace kestrum::test
