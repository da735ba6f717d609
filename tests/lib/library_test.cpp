// The library's C API over virtual modules, through the built shared library.
#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrum_virtual.h"
#include "failure_cases.h"
#include "product_id_cases.h"
#include "tests/support/edge_table.h"
#include "../tools/json_reader.h"
#include "../tools/vcd_reader.h"

namespace {

// Product IDs that print in two ways: messages and VCD names use hex (module 261, m261), while the
// JSON trace writes decimal, so 0x261 appears there as 609 and 0x289 as 649.
constexpr unsigned kModule = 0x261;
// The second module is there to show that an action on kModule leaves another one alone, in its
// queue, its levels or its trace.
constexpr unsigned kOther = 0x289;

// Copies the message into a std::string, so tests compare its text and not a pointer, can search
// it with find, and keep it whatever the library says next.
std::string error() { return kestrum_last_error(); }

// Gives each test a bench of its own with kModule and kOther on it. The library allows one open
// bench at a time, so TearDown has to close it before the next test can open another. The usb_io_
// operations take no handle: they reach the modules through whichever bench is open.
class VirtualBenchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The order counts: kestrum_list_modules and the session and state events of a trace give
        // the modules in this order, and tests index them by position, kModule at 0 and kOther at
        // 1.
        const unsigned ids[] = {kModule, kOther};
        ASSERT_EQ(kestrum_open_virtual(ids, 2, &bench), KESTRUM_OK) << kestrum_last_error();
    }
    // Runs also after a failed SetUp, when the handle is still null; kestrum_close accepts null. A
    // pattern or a trace still running at this point ends with the bench.
    void TearDown() override { kestrum_close(bench); }

    // The next report of `pid`, after asking for it.
    kestrum_input_report request(unsigned pid) {
        // Older reports are dropped before the request goes out, so the one read next is the
        // answer and not a change that was waiting. The checks are EXPECT because an ASSERT cannot
        // be used in a function that returns a value; after a failed read the caller gets whatever
        // the report then holds and its own checks go on.
        kestrum_input_report r{};
        kestrum_discard_input(bench, pid);
        EXPECT_EQ(usb_in_request(pid), 1);
        EXPECT_EQ(kestrum_read_input(bench, pid, 1000, &r), KESTRUM_OK) << error();
        return r;
    }

    // Null until SetUp opens it, so TearDown can tell the library to close it in either case.
    kestrum_bench* bench = nullptr;
};

// The expected text is a macro from the build, so the built library and the project have to agree
// on the version.
TEST(LibraryTest, names_the_projects_version) { EXPECT_STREQ(kestrum_version(), KESTRUM_PROJECT_VERSION); }

// Tries a second open while the first bench lives, then again after it closed.
TEST(LibraryTest, one_bench_at_a_time) {
    const unsigned ids[] = {kModule};
    kestrum_bench* first = nullptr;
    // Starts as some address other than null, so the null found after the refused open shows that
    // the library cleared the handle itself.
    kestrum_bench* second = reinterpret_cast<kestrum_bench*>(&first);
    ASSERT_EQ(kestrum_open_virtual(ids, 1, &first), KESTRUM_OK);
    EXPECT_EQ(kestrum_open_virtual(ids, 1, &second), KESTRUM_ERROR_STATE);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(std::string(kestrum_last_error()).find("close it first"), std::string::npos);
    kestrum_close(first);
    // The same open that was refused above succeeds once the first bench is closed, so the refusal
    // came from the open bench and not from the arguments.
    ASSERT_EQ(kestrum_open_virtual(ids, 1, &second), KESTRUM_OK);
    kestrum_close(second);
    kestrum_close(nullptr);
}

// Covers the argument checks that need no open bench: the ID list, the place for the handle, and
// null handles.
TEST(LibraryTest, refuses_bad_arguments_with_a_message) {
    const unsigned zero[] = {0};
    // 0x10000 is the first value that no longer fits the 16 bits of a USB product ID.
    const unsigned wide[] = {0x10000};
    kestrum_bench* bench = nullptr;
    // Three bad lists: an ID of 0, an ID one past the range, and a count of 0. The pairs hold a
    // pointer and an int, because the braces turn each array into a pointer, so the count needs
    // the cast to size_t.
    for (const auto& [ids, count] : {std::pair{zero, 1}, std::pair{wide, 1}, std::pair{zero, 0}}) {
        EXPECT_EQ(kestrum_open_virtual(ids, static_cast<size_t>(count), &bench), KESTRUM_ERROR_ARGUMENT);
        EXPECT_STRNE(kestrum_last_error(), "");
    }
    EXPECT_EQ(kestrum_open_virtual(zero, 1, nullptr), KESTRUM_ERROR_ARGUMENT);
    kestrum_input_report r{};
    EXPECT_EQ(kestrum_read_input(nullptr, 0, 0, &r), KESTRUM_ERROR_ARGUMENT);
    EXPECT_EQ(kestrum_trace_stop(nullptr), KESTRUM_ERROR_ARGUMENT);
    EXPECT_EQ(kestrum_virtual_plug(nullptr, kModule, 0), KESTRUM_ERROR_ARGUMENT);
}

TEST_F(VirtualBenchTest, operations_act_on_the_bench_while_it_is_open) {
    EXPECT_EQ(usb_io_init(kModule), static_cast<int>(kModule));
    // The numbers after the second argument are outputs counted from 1, and a 0 names none.
    // Outputs 1 and 3 are bits 0 and 2 of the levels, 1 + 4 = 0x05.
    EXPECT_EQ(usb_io_output(kModule, 0, 1, 3, 0, 0), 1);
    unsigned char levels = 0;
    ASSERT_EQ(kestrum_virtual_outputs(bench, kModule, &levels), KESTRUM_OK);
    EXPECT_EQ(levels, 0x05);
    EXPECT_EQ(usb_io_reset(kModule), 1);
    ASSERT_EQ(kestrum_virtual_outputs(bench, kModule, &levels), KESTRUM_OK);
    EXPECT_EQ(levels, 0x00);
}

// With no bench open the same calls go to the real USB modules of the machine, so this test needs
// a machine with none plugged in.
TEST(LibraryTest, closing_returns_the_operations_to_the_system) {
    const unsigned ids[] = {kModule};
    kestrum_bench* bench = nullptr;
    ASSERT_EQ(kestrum_open_virtual(ids, 1, &bench), KESTRUM_OK);
    // The module answers first, so the zeros after the close come from the change of target and
    // not from a call that did not work to begin with.
    ASSERT_EQ(usb_io_init(kModule), static_cast<int>(kModule));
    kestrum_close(bench);
    EXPECT_EQ(usb_io_init(kModule), 0) << "this machine has no module of its own";
    EXPECT_EQ(usb_io_output(kModule, 0, 1, 0, 0, 0), 0);
}

// Why an operation failed, as kestrum_explain says it.
struct ExplainCase {
    // Becomes the end of the test's name, so it keeps to letters, digits and underscores, as
    // GoogleTest requires.
    const char* name;
    // Called with the open bench after a first successful init; null leaves the bench as it is.
    // The lambdas below capture nothing, which is what lets them convert to this plain function
    // pointer.
    void (*fault)(kestrum_bench*);
    // The module the failing command addresses, which need not be one on the bench.
    unsigned pid;
    // What kestrum_explain must return for that module.
    int code;
    const char* message;  // a part of kestrum_last_error()
};

// GoogleTest finds this function by its name and argument type, and prints the case's name where
// it would otherwise print the bytes of the struct.
void PrintTo(const ExplainCase& c, std::ostream* out) { *out << c.name; }

// Joins the open bench of VirtualBenchTest with one ExplainCase per run.
class ExplainTest : public VirtualBenchTest, public ::testing::WithParamInterface<ExplainCase> {};

TEST_P(ExplainTest, says_why_an_operation_failed) {
    // The module has to be found and working before the fault strikes. A command after an unplug
    // then fails on its write, which is what the unplugged case expects.
    ASSERT_EQ(usb_io_init(kModule), static_cast<int>(kModule));
    if (GetParam().fault) GetParam().fault(bench);
    EXPECT_EQ(usb_io_output(GetParam().pid, 0, 1, 0, 0, 0), 0);
    // The code is asked for first and the message read after it, as a caller would do it to tell a
    // user why the command returned 0.
    EXPECT_EQ(kestrum_explain(bench, GetParam().pid), GetParam().code);
    EXPECT_NE(error().find(GetParam().message), std::string::npos) << error();
}

// Each case is one way to make the same output command fail. 0x262 is a valid product ID that is
// not on the bench, while 0x161 is outside the range of module IDs, so the two give different
// codes.
INSTANTIATE_TEST_SUITE_P(
    Failures, ExplainTest,
    ::testing::Values(
        ExplainCase{"absent", nullptr, 0x262, KESTRUM_ERROR_NOT_FOUND,
                    "module 262 not found among the 4 HID interfaces the system lists"},
        ExplainCase{"out_of_range", nullptr, 0x161, KESTRUM_ERROR_ARGUMENT, "0x161 is not a module's product ID"},
        ExplainCase{"failing_writes", [](kestrum_bench* b) { kestrum_virtual_fail_writes(b, kModule, 1); }, kModule,
                    KESTRUM_ERROR_IO, "writing to module 261 at "},
        // The first command after an unplug fails on its write, the next one on its search.
        ExplainCase{"unplugged", [](kestrum_bench* b) { kestrum_virtual_plug(b, kModule, 0); }, kModule,
                    KESTRUM_ERROR_IO, "writing to module 261 at "},
        ExplainCase{"unplugged_and_searched",
                    [](kestrum_bench* b) {
                        kestrum_virtual_plug(b, kModule, 0);
                        // Takes the failure on the write for itself, so the command under test is
                        // the second one after the unplug and fails on its search, with not found
                        // where the case above gets an I/O error.
                        usb_io_reset(kModule);
                    },
                    kModule, KESTRUM_ERROR_NOT_FOUND, "module 261 not found"}),
    [](const ::testing::TestParamInfo<ExplainCase>& tested) { return std::string(tested.param.name); });

// A command that succeeded leaves nothing behind for kestrum_explain, which then returns the same
// code as any successful call.
TEST_F(VirtualBenchTest, explains_nothing_when_nothing_failed) {
    ASSERT_EQ(usb_io_output(kModule, 0, 1, 0, 0, 0), 1);
    EXPECT_EQ(kestrum_explain(bench, kModule), KESTRUM_OK);
}

TEST_F(VirtualBenchTest, loopback_wiring_reads_each_output_back) {
    // Outputs count from 1 and inputs from 0, so output n goes to input n - 1. Output 2 then shows
    // in the button byte as bit 1, 0x02, the same value it has in the status byte.
    for (int output = 1; output <= 4; ++output)
        ASSERT_EQ(kestrum_virtual_wire(bench, kModule, output, output - 1), KESTRUM_OK);
    ASSERT_EQ(usb_io_output(kModule, 0, 2, 0, 0, 0), 1);
    kestrum_input_report r = request(kModule);
    EXPECT_EQ(r.pid, kModule);
    EXPECT_EQ(r.button, 0x02);
    EXPECT_EQ(r.status, 0x02);
    EXPECT_EQ(r.mask, 0xFF);

    // Input 1 is held low while output 2, which feeds it, is still high. The answer therefore goes
    // from 0x02 to 0x00 with no new output command.
    ASSERT_EQ(kestrum_virtual_stick_input(bench, kModule, 1, 0), KESTRUM_OK);
    EXPECT_EQ(request(kModule).button, 0x00) << "a stuck line ignores its output";
    // An input of -1 takes the wire of output 3 away. With the wire, output 3 would raise input 2
    // and the answer would be 0x04; input 1 is still held low, so nothing else shows.
    ASSERT_EQ(kestrum_virtual_wire(bench, kModule, 3, -1), KESTRUM_OK);
    ASSERT_EQ(usb_io_output(kModule, 0, 3, 0, 0, 0), 1);
    EXPECT_EQ(request(kModule).button, 0x00) << "a broken wire carries nothing";
}

TEST_F(VirtualBenchTest, reports_wait_per_module_in_order_and_counted) {
    // Three changes, three reports, numbered over the whole bench and not per module: kModule gets
    // 0 and 2, kOther gets 1.
    ASSERT_EQ(kestrum_virtual_set_inputs(bench, kModule, 0x01), KESTRUM_OK);
    ASSERT_EQ(kestrum_virtual_set_inputs(bench, kOther, 0x02), KESTRUM_OK);
    ASSERT_EQ(kestrum_virtual_set_inputs(bench, kModule, 0x03), KESTRUM_OK);

    kestrum_input_report r{};
    // Asks for kOther, whose report is the second that came. It gets that one, and the older
    // report of kModule stays in its queue.
    ASSERT_EQ(kestrum_read_input(bench, kOther, 0, &r), KESTRUM_OK);
    EXPECT_EQ(r.pid, kOther);
    EXPECT_EQ(r.count, 1u);
    // A product ID of 0 stands for whichever module has the oldest waiting report, here number 0
    // of kModule.
    ASSERT_EQ(kestrum_read_input(bench, 0, 0, &r), KESTRUM_OK);
    EXPECT_EQ(r.button, 0x01);
    EXPECT_EQ(r.count, 0u);
    const long long first = r.t_us;
    ASSERT_EQ(kestrum_read_input(bench, kModule, 0, &r), KESTRUM_OK);
    EXPECT_EQ(r.button, 0x03);
    EXPECT_GE(r.t_us, first);
    // Report times and kestrum_time_us run on the same clock, so a report that was read cannot be
    // later than the time now.
    EXPECT_LE(r.t_us, kestrum_time_us(bench));
    // All three reports are taken, so a read with a timeout of 0 comes back at once with a
    // timeout.
    EXPECT_EQ(kestrum_read_input(bench, 0, 0, &r), KESTRUM_TIMEOUT);

    ASSERT_EQ(kestrum_virtual_set_inputs(bench, kModule, 0x00), KESTRUM_OK);
    ASSERT_EQ(kestrum_virtual_set_inputs(bench, kOther, 0x00), KESTRUM_OK);
    // The first discard must count and remove one report, not two; if it had emptied both queues,
    // the second one, for all modules, would return 0 and not 1.
    EXPECT_EQ(kestrum_discard_input(bench, kModule), 1);
    EXPECT_EQ(kestrum_discard_input(bench, 0), 1);
}

// Many reports at once: in the order they came, none lost from one batch to the next, no
// more than the room given, and a module's read leaves the other's reports waiting.
TEST_F(VirtualBenchTest, reads_many_reports_at_once_in_order_within_the_room_given) {
    // Odd numbers go to kModule and even ones to kOther, so a batch in the right order alternates
    // between the modules. Value i travels in report number i - 1.
    for (unsigned char i = 1; i <= 10; ++i) ASSERT_EQ(kestrum_virtual_set_inputs(bench, i % 2 ? kModule : kOther, i), 0);
    kestrum_input_report batch[5] = {};
    // Goes into the slot just after the room of 4 that the reads are told about. Its pid is no USB
    // product ID, so a report written there would show.
    const kestrum_input_report untouched{0xDEAD, 0, 0, 0, 0, 0, 0};
    std::vector<kestrum_input_report> all;
    std::vector<size_t> sizes;
    size_t count = 99;
    batch[4] = untouched;
    // Reads with a timeout of 0 until nothing is left. Ten reports with room for 4 come as 4, 4
    // and 2; the last batch is smaller than the room and still a success, and the read after it
    // times out and sets count to 0.
    while (kestrum_read_inputs(bench, 0, 0, batch, 4, &count) == KESTRUM_OK) {
        sizes.push_back(count);
        all.insert(all.end(), batch, batch + count);
    }
    EXPECT_EQ(count, 0u) << "a read that timed out took nothing";
    EXPECT_EQ(batch[4].pid, untouched.pid) << "nothing beyond the room given";
    EXPECT_EQ(sizes, (std::vector<size_t>{4, 4, 2}));
    ASSERT_EQ(all.size(), 10u);
    // Counting from 0 here, report i has number i and value i + 1, and the even places belong to
    // kModule, which had the odd values.
    for (unsigned i = 0; i < 10; ++i) {
        EXPECT_EQ(all[i].count, i);
        EXPECT_EQ(all[i].button, i + 1);
        EXPECT_EQ(all[i].pid, i % 2 ? kOther : kModule);
    }

    // Values 0x11 to 0x14: kModule gets 0x11 and 0x13, kOther gets 0x12 and 0x14.
    for (unsigned char i = 1; i <= 4; ++i) ASSERT_EQ(kestrum_virtual_set_inputs(bench, i % 2 ? kModule : kOther, i + 0x10), 0);
    // A batch read for one module skips over the other's reports, although 0x11 came before 0x12,
    // and keeps its own in order.
    ASSERT_EQ(kestrum_read_inputs(bench, kOther, 0, batch, 5, &count), KESTRUM_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(batch[0].button, 0x12);
    EXPECT_EQ(batch[1].button, 0x14);
    ASSERT_EQ(kestrum_read_inputs(bench, 0, 1000, batch, 5, &count), KESTRUM_OK);
    ASSERT_EQ(count, 2u) << "the module's reports waited";
    EXPECT_EQ(batch[0].button, 0x11);
    EXPECT_EQ(batch[1].button, 0x13);

    // No room, no buffer, no place for the count, an ID over 16 bits, and a negative timeout. The
    // ID 0x10261 has 0x261 in its low 16 bits, so cutting it short would wrongly turn it into
    // kModule.
    EXPECT_EQ(kestrum_read_inputs(bench, 0, 0, batch, 0, &count), KESTRUM_ERROR_ARGUMENT);
    EXPECT_EQ(kestrum_read_inputs(bench, 0, 0, nullptr, 4, &count), KESTRUM_ERROR_ARGUMENT);
    EXPECT_EQ(kestrum_read_inputs(bench, 0, 0, batch, 4, nullptr), KESTRUM_ERROR_ARGUMENT);
    EXPECT_EQ(kestrum_read_inputs(bench, 0x10261, 0, batch, 4, &count), KESTRUM_ERROR_ARGUMENT);
    EXPECT_EQ(kestrum_read_inputs(bench, 0, -1, batch, 4, &count), KESTRUM_ERROR_ARGUMENT);
}

TEST_F(VirtualBenchTest, a_read_waits_until_its_timeout_or_a_report) {
    kestrum_input_report r{};
    const auto start = std::chrono::steady_clock::now();
    // Nothing changes on the bench, so the read may not give up early. The lower bound is checked
    // on a steady clock, which changes to the system time do not move.
    EXPECT_EQ(kestrum_read_input(bench, 0, 100, &r), KESTRUM_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));

    // The pause gives the read below time to start waiting, so the report arrives during the wait
    // and not before it.
    std::thread later([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kestrum_virtual_set_inputs(bench, kOther, 0x80);
    });
    // An EXPECT and not an ASSERT: leaving the test here would destroy a thread that has not been
    // joined, and that ends the whole program. The 10 seconds are a limit for a failing run; a
    // good one ends soon after the 50 ms.
    EXPECT_EQ(kestrum_read_input(bench, kOther, 10'000, &r), KESTRUM_OK);
    later.join();
    EXPECT_EQ(r.button, 0x80);
}

// One command only, and then no more from the test: the later changes come from the blinking
// output through its wire to input 0.
TEST_F(VirtualBenchTest, a_wired_blink_moves_its_input_by_itself) {
    ASSERT_EQ(kestrum_virtual_wire(bench, kModule, 1, 0), KESTRUM_OK);
    ASSERT_EQ(usb_io_output(kModule, 0x11, 1, 0, 0, 0), 1);  // 0.1 s high, 0.1 s low
    // Takes the first four levels as the reports bring them. A read that fails or gets nothing for
    // a second ends the loop early, and the shorter list then fails the comparison.
    std::vector<int> levels;
    kestrum_input_report r{};
    while (levels.size() < 4 && kestrum_read_input(bench, kModule, 1000, &r) == KESTRUM_OK) levels.push_back(r.button);
    EXPECT_EQ(levels, (std::vector<int>{1, 0, 1, 0}));
}

TEST_F(VirtualBenchTest, unplugs_after_a_number_of_reports) {
    // One command for outputs 1, 2 and 3 is three reports to the module. The first two go through
    // and the third meets the unplug, so the command as a whole returns 0.
    ASSERT_EQ(kestrum_virtual_unplug_after(bench, kModule, 2), KESTRUM_OK);
    EXPECT_EQ(usb_io_output(kModule, 0, 1, 2, 3, 0), 0) << "the third report finds no module";
    EXPECT_EQ(kestrum_explain(bench, kModule), KESTRUM_ERROR_IO);
    // The write that failed is reported as an I/O error; the next command looks for the module
    // again, does not find it, and the reason changes to not found.
    EXPECT_EQ(usb_io_reset(kModule), 0);
    EXPECT_EQ(kestrum_explain(bench, kModule), KESTRUM_ERROR_NOT_FOUND);
    // Once plugged in again, the module takes commands with no new bench and no init.
    ASSERT_EQ(kestrum_virtual_plug(bench, kModule, 1), KESTRUM_OK);
    EXPECT_EQ(usb_io_output(kModule, 0, 3, 0, 0, 0), 1);
}

// The limits of a virtual module: outputs 1 to 4, inputs 0 to 7, levels 0 and 1. An input of -1 is
// valid for a wire, where it means none, but not for a stuck input. A control for a module that is
// not on the bench is refused by name.
TEST_F(VirtualBenchTest, controls_refuse_what_the_module_does_not_have) {
    EXPECT_EQ(kestrum_virtual_plug(bench, 0x262, 0), KESTRUM_ERROR_ARGUMENT);
    EXPECT_NE(error().find("0x262"), std::string::npos);
    EXPECT_EQ(kestrum_virtual_wire(bench, kModule, 5, 0), KESTRUM_ERROR_ARGUMENT);
    EXPECT_EQ(kestrum_virtual_wire(bench, kModule, 1, 8), KESTRUM_ERROR_ARGUMENT);
    EXPECT_EQ(kestrum_virtual_stick_input(bench, kModule, -1, 0), KESTRUM_ERROR_ARGUMENT);
    EXPECT_EQ(kestrum_virtual_stick_input(bench, kModule, 0, 2), KESTRUM_ERROR_ARGUMENT);
    EXPECT_EQ(kestrum_virtual_outputs(bench, kModule, nullptr), KESTRUM_ERROR_ARGUMENT);
}

TEST_F(VirtualBenchTest, a_read_refuses_an_id_that_is_no_usb_product_id) {
    kestrum_input_report r{};
    // The first value past 16 bits, one in the middle and the largest. Cut to 16 bits, 0x10000
    // would be 0 and so mean any module, which is why it must be refused and not shortened.
    for (const unsigned id : {0x10000u, 0x12345u, 0xFFFFFFFFu}) {
        EXPECT_EQ(kestrum_read_input(bench, id, 0, &r), KESTRUM_ERROR_ARGUMENT) << id;
        EXPECT_NE(error().find("0xFFFF"), std::string::npos) << error();
    }
}

TEST(LibraryTest, the_system_bench_has_no_virtual_controls) {
    kestrum_bench* bench = nullptr;
    const int opened = kestrum_open_system(&bench);
    // Where the library has no system access the test is skipped and not failed, with the
    // library's own reason.
    if (opened == KESTRUM_ERROR_UNSUPPORTED) GTEST_SKIP() << kestrum_last_error();
    ASSERT_EQ(opened, KESTRUM_OK) << kestrum_last_error();
    // The handle is good but the bench is of the wrong kind, so the code is a state error and not
    // an argument error.
    EXPECT_EQ(kestrum_virtual_plug(bench, kModule, 0), KESTRUM_ERROR_STATE);
    // Like the test of the closed bench, this needs a machine without a real module: the search
    // runs on the system's devices and must find none.
    EXPECT_EQ(usb_io_init(kModule), 0);
    EXPECT_EQ(kestrum_explain(bench, kModule), KESTRUM_ERROR_NOT_FOUND);
    kestrum_input_report r{};
    EXPECT_EQ(kestrum_read_input(bench, 0, 50, &r), KESTRUM_TIMEOUT);
    kestrum_close(bench);
}

// Reads in binary, so the text is byte for byte what the trace wrote, with no change of line ends
// on Windows. A file that cannot be opened gives an empty string, which the checks that follow
// then fail to match.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A file of this test's own folder (for the traces it writes).
std::string trace_file(const char* name) { return kestrum::test::scratch_file(name); }

// Goes through the life of a trace: a stop needs a running one, a start needs at least one file, a
// second start is refused while the first runs, and after the stop both files can be read.
TEST_F(VirtualBenchTest, traces_the_reports_both_ways) {
    // The wire makes one command produce traffic both ways, the output report out and the input
    // report it causes.
    ASSERT_EQ(kestrum_virtual_wire(bench, kModule, 1, 0), KESTRUM_OK);
    EXPECT_EQ(kestrum_trace_stop(bench), KESTRUM_ERROR_STATE);
    EXPECT_EQ(kestrum_trace_start(bench, nullptr, nullptr, nullptr, 0), KESTRUM_ERROR_ARGUMENT);
    // A null list of modules with a count of 0 records the whole bench, which is why m289 is
    // declared below although nothing is done with it.
    ASSERT_EQ(kestrum_trace_start(bench, trace_file("api.vcd").c_str(), trace_file("api.jsonl").c_str(), nullptr, 0), KESTRUM_OK) << error();
    EXPECT_EQ(kestrum_trace_start(bench, trace_file("other.vcd").c_str(), nullptr, nullptr, 0), KESTRUM_ERROR_STATE);
    ASSERT_EQ(usb_io_output(kModule, 0, 1, 0, 0, 0), 1);
    ASSERT_EQ(kestrum_trace_stop(bench), KESTRUM_OK) << error();

    const std::string vcd = read_file(trace_file("api.vcd"));
    EXPECT_NE(vcd.find("$scope module m261 $end"), std::string::npos);
    EXPECT_NE(vcd.find("$scope module m289 $end"), std::string::npos) << "every module of the bench";
    const std::string jsonl = read_file(trace_file("api.jsonl"));
    // Events are appended as they happen, so a position in the file is an order in time.
    const std::size_t output = jsonl.find("\"event\":\"output\"");
    const std::size_t input = jsonl.find("\"event\":\"input\"");
    ASSERT_NE(output, std::string::npos) << jsonl;
    ASSERT_NE(input, std::string::npos) << jsonl;
    EXPECT_LT(output, input) << "the command comes before the input it drives";

    // The earlier trace was stopped, so this start is not refused for its state; it fails on the
    // folder that is not there, and the message names the file.
    EXPECT_EQ(kestrum_trace_start(bench, trace_file("no-such-directory/t.vcd").c_str(), nullptr, nullptr, 0), KESTRUM_ERROR_TRACE);
    EXPECT_NE(error().find("no-such-directory/t.vcd"), std::string::npos);
}

// A trace begins with the outputs as they were commanded before it, except those whose
// last write failed: nobody knows what they do. Its inputs carry the module's mask.
TEST_F(VirtualBenchTest, a_trace_begins_with_the_outputs_as_commanded_before_it) {
    // Both outputs are driven high before the trace exists, so their levels can reach it only
    // through what the library remembers of its commands.
    ASSERT_EQ(usb_io_output(kModule, 0, 1, 2, 0, 0), 1);
    // The failure is switched on for a single command to output 2. Its earlier success no longer
    // counts after that, while output 1 keeps its known level.
    ASSERT_EQ(kestrum_virtual_fail_writes(bench, kModule, 1), KESTRUM_OK);
    ASSERT_EQ(usb_io_output(kModule, 0, -2, 0, 0, 0), 0);
    // Writing works again before the trace starts, so the one failed command above is what makes
    // output 2 unknown.
    ASSERT_EQ(kestrum_virtual_fail_writes(bench, kModule, 0), KESTRUM_OK);
    ASSERT_EQ(kestrum_trace_start(bench, trace_file("before.vcd").c_str(), trace_file("before.jsonl").c_str(), nullptr, 0), KESTRUM_OK)
        << error();
    // In the JSON text 0x50 is 80, and the mask 0xFF is 255.
    ASSERT_EQ(kestrum_virtual_set_inputs(bench, kModule, 0x50), KESTRUM_OK);
    ASSERT_EQ(kestrum_trace_stop(bench), KESTRUM_OK) << error();

    const auto vcd = kestrum::test::VcdReader::parse(read_file(trace_file("before.vcd")));
    EXPECT_EQ(vcd.at(0, "m261.m261_out1"), '1');
    EXPECT_EQ(vcd.at(0, "m261.m261_out2"), 'x') << "its last write failed";
    EXPECT_EQ(vcd.at(0, "m261.m261_out3"), 'x') << "never commanded";
    const std::string jsonl = read_file(trace_file("before.jsonl"));
    EXPECT_NE(jsonl.find("\"button\":80,\"mask\":255"), std::string::npos) << jsonl;
}

// ---- Edges ------------------------------------------------------------------------------

// The shared table (tests/data/edges.tsv), as kestrumctl's monitor --edges and Python find it:
// the steps played on the virtual module's inputs, then the edges taken one by one.
class EdgeTableTest : public VirtualBenchTest, public ::testing::WithParamInterface<kestrum::test::EdgeTableCase> {};

TEST_P(EdgeTableTest, finds_the_tables_edges_and_counts) {
    using namespace kestrum::test;
    const EdgeTableCase& c = GetParam();
    // Watching starts before the first step is played, because edges are found from that moment
    // on. The debounce time comes from the table's row.
    ASSERT_EQ(kestrum_watch_edges(bench, kModule, static_cast<int>(c.debounce_ms)), KESTRUM_OK) << error();
    // Each step waits first and then sets the lines, so its delay is how long the levels before it
    // lasted, which is what the debounce time is measured against.
    for (const auto& [lines, delay] : edge_steps(c)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        ASSERT_EQ(kestrum_virtual_set_inputs(bench, kModule, lines), KESTRUM_OK);
    }
    const std::vector<int> watched = edge_lines(c);
    // The table names the kind in words; a word other than rising or falling is taken as both.
    const int kind = std::string(c.edges) == "rising"    ? KESTRUM_EDGE_RISING
                     : std::string(c.edges) == "falling" ? KESTRUM_EDGE_FALLING
                                                         : KESTRUM_EDGE_BOTH;
    std::string events;
    // Counts only the edges on lines the case looks at. The wait asks for line -1, any line, so
    // edges of other lines are taken and passed over without moving the count. A missing edge ends
    // in the 20 second timeout, and the message shows what was found up to then; a case with no
    // edges skips the loop.
    for (std::size_t found = 0; found < edge_count(c);) {
        kestrum_edge e{};
        ASSERT_EQ(kestrum_wait_edge(bench, kModule, -1, kind, 20000, &e), KESTRUM_OK) << error() << " after " << events;
        EXPECT_EQ(e.pid, kModule);
        // An edge carries the level after it: 1 for rising, 0 for falling.
        EXPECT_EQ(e.level, e.edge == KESTRUM_EDGE_RISING ? 1 : 0);
        if (std::find(watched.begin(), watched.end(), e.line) == watched.end()) continue;
        events += (events.empty() ? "" : " ") + edge_text(e.line, e.edge == KESTRUM_EDGE_RISING);
        ++found;
    }
    EXPECT_EQ(events, c.events);
    std::string counts;
    // Read after the edges were taken, which does not lower the counts. Each line adds its rising,
    // falling and glitch numbers in the order the case lists its lines.
    for (const int line : watched) {
        kestrum_line_counts n{};
        ASSERT_EQ(kestrum_edge_counts(bench, kModule, line, &n), KESTRUM_OK) << error();
        counts += (counts.empty() ? "" : " ") + counts_text(line, n.rising, n.falling, n.glitches);
    }
    EXPECT_EQ(counts, c.counts);
}

// One test for each row of the shared table, named after the row by the table's own helper.
INSTANTIATE_TEST_SUITE_P(Table, EdgeTableTest, ::testing::ValuesIn(kestrum::test::kEdgeCases),
                         kestrum::test::edge_case_name<::testing::TestParamInfo<kestrum::test::EdgeTableCase>>);

// A module that has not reported yet is asked: its answer is the level the edges start from,
// so its first change is an edge.
TEST_F(VirtualBenchTest, watching_a_silent_module_asks_for_its_levels_first) {
    // No input was set before this, so no report has told the library any level yet.
    ASSERT_EQ(kestrum_watch_edges(bench, kModule, 0), KESTRUM_OK) << error();
    // Input 0 goes from the 0 the module answered to 1. Without that first answer there would be
    // nothing to compare with, and this change would only set the start level.
    ASSERT_EQ(kestrum_virtual_set_inputs(bench, kModule, 0x01), KESTRUM_OK);
    kestrum_edge e{};
    ASSERT_EQ(kestrum_wait_edge(bench, kModule, 0, KESTRUM_EDGE_RISING, 5000, &e), KESTRUM_OK) << error();
    EXPECT_EQ(e.line, 0);
    EXPECT_GT(e.t_us, 0);
    EXPECT_LE(e.t_us, kestrum_time_us(bench));
}

// Taking a falling edge passes over the rising one before it on the same line, and leaves
// the other lines' edges.
TEST_F(VirtualBenchTest, taking_an_edge_passes_over_older_ones_of_its_line) {
    ASSERT_EQ(kestrum_watch_edges(bench, kModule, 0), KESTRUM_OK) << error();
    for (const unsigned char lines : {0x01, 0x03, 0x02}) {
        ASSERT_EQ(kestrum_virtual_set_inputs(bench, kModule, lines), KESTRUM_OK);
    }
    kestrum_edge e{};
    ASSERT_EQ(kestrum_wait_edge(bench, kModule, 0, KESTRUM_EDGE_FALLING, 5000, &e), KESTRUM_OK) << error();
    EXPECT_EQ(kestrum_wait_edge(bench, kModule, 0, KESTRUM_EDGE_BOTH, 0, &e), KESTRUM_TIMEOUT);
    ASSERT_EQ(kestrum_wait_edge(bench, kModule, -1, KESTRUM_EDGE_BOTH, 0, &e), KESTRUM_OK) << error();
    EXPECT_EQ(e.line, 1);
    EXPECT_EQ(e.edge, KESTRUM_EDGE_RISING);
    kestrum_line_counts n{};
    ASSERT_EQ(kestrum_edge_counts(bench, kModule, 0, &n), KESTRUM_OK);
    EXPECT_EQ(n.rising, 1u) << "counted, taken or not";
    EXPECT_EQ(n.falling, 1u);
}

TEST_F(VirtualBenchTest, edges_refuse_what_they_cannot_do) {
    kestrum_edge e{};
    kestrum_line_counts n{};
    // Before kestrum_watch_edges there are no edges to wait for or to count, so both calls are
    // state errors, and the message names the call that has to come first.
    EXPECT_EQ(kestrum_wait_edge(bench, kModule, 0, KESTRUM_EDGE_BOTH, 0, &e), KESTRUM_ERROR_STATE);
    EXPECT_NE(error().find("kestrum_watch_edges"), std::string::npos) << error();
    EXPECT_EQ(kestrum_edge_counts(bench, kModule, 0, &n), KESTRUM_ERROR_STATE);
    EXPECT_EQ(kestrum_watch_edges(bench, kModule, -1), KESTRUM_ERROR_ARGUMENT);
    EXPECT_EQ(kestrum_watch_edges(bench, 0x10000, 0), KESTRUM_ERROR_ARGUMENT);
    ASSERT_EQ(kestrum_watch_edges(bench, kModule, 0), KESTRUM_OK) << error();
    // Lines run from 0 to 7. A wait takes -1 for any line, but the counts belong to a single line,
    // so there -1 is refused.
    EXPECT_EQ(kestrum_wait_edge(bench, kModule, 8, KESTRUM_EDGE_BOTH, 0, &e), KESTRUM_ERROR_ARGUMENT);
    EXPECT_EQ(kestrum_wait_edge(bench, kModule, 0, 4, 0, &e), KESTRUM_ERROR_ARGUMENT);
    EXPECT_EQ(kestrum_wait_edge(bench, kModule, 0, KESTRUM_EDGE_BOTH, 0, nullptr), KESTRUM_ERROR_ARGUMENT);
    EXPECT_EQ(kestrum_edge_counts(bench, kModule, -1, &n), KESTRUM_ERROR_ARGUMENT);
    EXPECT_EQ(kestrum_wait_edge(nullptr, kModule, 0, KESTRUM_EDGE_BOTH, 0, &e), KESTRUM_ERROR_ARGUMENT);
    // An unplug ends a wait at once.
    std::thread unplug([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kestrum_virtual_plug(bench, kModule, 0);
    });
    // Ends with not found after the 50 ms and not with a timeout after a minute. The check does
    // not leave the test, so the thread is joined in a failing run too.
    EXPECT_EQ(kestrum_wait_edge(bench, kModule, 0, KESTRUM_EDGE_BOTH, 60000, &e), KESTRUM_ERROR_NOT_FOUND);
    unplug.join();
}

// ---- Output patterns ------------------------------------------------------------------------

TEST_F(VirtualBenchTest, plays_a_pattern_step_by_step_into_the_trace) {
    // The replace flag lets the trace take over files of these names if they are there already.
    ASSERT_EQ(kestrum_trace_start_flags(bench, trace_file("pattern.vcd").c_str(), trace_file("pattern.jsonl").c_str(), nullptr, 0, KESTRUM_TRACE_REPLACE),
              KESTRUM_OK)
        << error();
    // Three steps of 30, 20 and 10 ms played twice: six steps in about 120 ms. The unit ms may be
    // written or left out.
    ASSERT_EQ(kestrum_play(bench, kModule, 3, "1@30ms,0@20,1@10", 2), KESTRUM_OK) << error();
    EXPECT_EQ(kestrum_play(bench, kModule, 3, "1@30", 1), KESTRUM_ERROR_STATE) << "one at a time";
    // A timeout of -1 waits as long as the pattern takes. The trace is stopped only after this, so
    // the last step is in it.
    ASSERT_EQ(kestrum_play_wait(bench, -1), KESTRUM_OK) << error();
    EXPECT_EQ(kestrum_play_wait(bench, 0), KESTRUM_ERROR_STATE) << "its result is taken once";
    ASSERT_EQ(kestrum_trace_stop(bench), KESTRUM_OK) << error();
    unsigned char levels = 0;
    ASSERT_EQ(kestrum_virtual_outputs(bench, kModule, &levels), KESTRUM_OK);
    // Output 3 is bit 2, 0x04. A pattern that ran to its end leaves its output as the last step
    // set it, unlike one that was stopped.
    EXPECT_EQ(levels, 0x04) << "the last step's level stays";

    // Every step is one report in the trace, and out3 follows them (the repeated 1 is no change).
    const auto vcd = kestrum::test::VcdReader::parse(read_file(trace_file("pattern.vcd")));
    // Collects the level at each time in the file and adds it only when it differs from the last.
    // The steps 1,0,1,1,0,1 have a repeated 1 where the rounds meet, so after the x from before
    // the first command there are five levels, not six.
    std::string out3;
    for (const auto& step : vcd.steps) {
        const char level = vcd.at(step.first, "m261.m261_out3");
        if (out3.empty() || out3.back() != level) out3 += level;
    }
    EXPECT_EQ(out3, "x10101");
    const std::string jsonl = read_file(trace_file("pattern.jsonl"));
    // The JSON trace keeps a report for each step, the repeated 1 included, so the count here is
    // 6. Each search starts one character after the last match so that it moves on.
    std::size_t reports = 0;
    for (std::size_t at = jsonl.find("\"command\":\"output 3 "); at != std::string::npos;
         at = jsonl.find("\"command\":\"output 3 ", at + 1)) {
        ++reports;
    }
    EXPECT_EQ(reports, 6u) << jsonl;
}

TEST_F(VirtualBenchTest, a_stopped_pattern_leaves_its_output_low) {
    // The second step holds for a minute, so the pattern is still playing after the 200 ms wait.
    // That wait times out without ending it, and output 2, bit 1, is still high.
    ASSERT_EQ(kestrum_play(bench, kModule, 2, "1@10,1@60000", 1), KESTRUM_OK) << error();
    EXPECT_EQ(kestrum_play_wait(bench, 200), KESTRUM_TIMEOUT);
    unsigned char levels = 0;
    ASSERT_EQ(kestrum_virtual_outputs(bench, kModule, &levels), KESTRUM_OK);
    EXPECT_EQ(levels, 0x02);
    // Stopping drives the output low and does not leave it at the level of the step it
    // interrupted. The stop also clears the pattern's result, so the wait after it has nothing to
    // return.
    ASSERT_EQ(kestrum_play_stop(bench), KESTRUM_OK) << error();
    ASSERT_EQ(kestrum_virtual_outputs(bench, kModule, &levels), KESTRUM_OK);
    EXPECT_EQ(levels, 0x00);
    EXPECT_EQ(kestrum_play_wait(bench, 0), KESTRUM_ERROR_STATE);
    EXPECT_EQ(kestrum_play_stop(bench), KESTRUM_OK) << "nothing to stop";
    // One still playing when the bench closes ends with it.
    ASSERT_EQ(kestrum_play(bench, kModule, 2, "1@60000", 1), KESTRUM_OK) << error();
}

TEST_F(VirtualBenchTest, a_pattern_refuses_bad_steps_and_stops_at_a_failed_write) {
    // The first step is good and the second is not; the pattern is refused as a whole, and the
    // message quotes the step at fault.
    EXPECT_EQ(kestrum_play(bench, kModule, 1, "1@10,x@5", 1), KESTRUM_ERROR_ARGUMENT);
    EXPECT_EQ(error(), "pattern step 'x@5': the level is 1 (high) or 0 (low)");
    // An output past 4, no rounds to play, and no pattern text.
    EXPECT_EQ(kestrum_play(bench, kModule, 5, "1@10", 1), KESTRUM_ERROR_ARGUMENT);
    EXPECT_EQ(kestrum_play(bench, kModule, 1, "1@10", 0), KESTRUM_ERROR_ARGUMENT);
    EXPECT_EQ(kestrum_play(bench, kModule, 1, nullptr, 1), KESTRUM_ERROR_ARGUMENT);
    ASSERT_EQ(kestrum_virtual_fail_writes(bench, kModule, 1), KESTRUM_OK);
    // The pattern itself is good, so the start succeeds although no write can. The failure belongs
    // to the playing and comes from kestrum_play_wait; the step whose write failed is counted, so
    // the first of two reads as 1 of 2.
    ASSERT_EQ(kestrum_play(bench, kModule, 1, "1@10,0@10", 1), KESTRUM_OK) << error();
    EXPECT_EQ(kestrum_play_wait(bench, -1), KESTRUM_ERROR_IO);
    EXPECT_NE(error().find("the pattern stopped after 1 of 2 steps"), std::string::npos) << error();
}

// Every product ID list of the shared table reads in the library as in kestrumctl and in
// Python, and a list it reads opens a virtual bench.
TEST(LibraryTest, product_id_lists_read_as_the_shared_table_says) {
    // Each row is either a list that must be refused with a message holding c.expected, or one
    // that must be read, where c.expected is the list written out in full.
    for (const kestrum::test::ProductIdCase& c : kestrum::test::kProductIdCases) {
        unsigned int ids[256] = {};
        size_t count = 0;
        const int read = kestrum_parse_product_list(c.text, ids, 256, &count);
        if (!c.ok) {
            EXPECT_EQ(read, KESTRUM_ERROR_ARGUMENT) << c.text;
            EXPECT_NE(error().find(c.expected), std::string::npos) << c.text << ": " << error();
            continue;
        }
        ASSERT_EQ(read, KESTRUM_OK) << c.text << ": " << error();
        std::string text;
        // Writes the IDs back in one fixed form, 0x with capital digits and commas between, so
        // however a row spells its list, the result for the two modules used here would be
        // 0x261,0x289.
        for (size_t i = 0; i < count; ++i) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%X", ids[i]);
            text += (text.empty() ? "" : ",") + std::string(hex);
        }
        EXPECT_EQ(text, c.expected) << c.text;
        kestrum_bench* bench = nullptr;
        ASSERT_EQ(kestrum_open_virtual(ids, count, &bench), KESTRUM_OK) << c.text << ": " << error();
        // Closed inside the loop, since the next row could not open its bench while this one is
        // open.
        kestrum_close(bench);
    }
}

// IDs are hexadecimal with or without 0x, so 26A and 0x261 are both read as base 16.
TEST(LibraryTest, a_single_product_id_reads_as_every_tool_writes_it) {
    unsigned int id = 0;
    EXPECT_EQ(kestrum_parse_product_id("26A", &id), KESTRUM_OK);
    EXPECT_EQ(id, 0x26Au);
    EXPECT_EQ(kestrum_parse_product_id("0x261", &id), KESTRUM_OK);
    EXPECT_EQ(id, 0x261u);
    EXPECT_EQ(kestrum_parse_product_id("2x9", &id), KESTRUM_ERROR_ARGUMENT);
    EXPECT_NE(error().find("'2x9' is not a product ID"), std::string::npos) << error();
    EXPECT_EQ(kestrum_parse_product_id(nullptr, &id), KESTRUM_ERROR_ARGUMENT);
    size_t count = 0;
    // Two IDs with room for one, the single variable serving as a list of length 1. The call is
    // refused, yet the count is set to 2, so a caller can make room and try again.
    EXPECT_EQ(kestrum_parse_product_list("261,289", &id, 1, &count), KESTRUM_ERROR_ARGUMENT);
    EXPECT_EQ(count, 2u) << "says how many places it needs";
}

// Each failure of the shared table reads as kestrumctl and Python say it.
TEST(LibraryTest, failures_read_as_the_shared_table_says) {
    // Opens a new bench for each row, so a fault set for one cannot reach the next.
    for (const kestrum::test::FailureCase& c : kestrum::test::kFailureCases) {
        const unsigned ids[] = {kModule};
        kestrum_bench* bench = nullptr;
        ASSERT_EQ(kestrum_open_virtual(ids, 1, &bench), KESTRUM_OK) << error();
        // Two faults need to be set up. With another word the bench stays as it is, and the
        // command has to fail through its product ID alone; only kModule is on this bench.
        const std::string fault = c.fault;
        if (fault == "deny-open") {
            ASSERT_EQ(kestrum_virtual_deny_open(bench, kModule, 1), KESTRUM_OK);
        } else if (fault == "fail-writes") {
            ASSERT_EQ(kestrum_virtual_fail_writes(bench, kModule, 1), KESTRUM_OK);
        }

        EXPECT_EQ(usb_io_output(c.product_id, 0, 1, 0, 0, 0), 0) << c.name;
        // Error codes are negative, so this accepts any failure; the table fixes the message, not
        // the code.
        EXPECT_LT(kestrum_explain(bench, c.product_id), 0) << c.name;
        EXPECT_NE(error().find(c.message), std::string::npos) << c.name << ": " << error();
        kestrum_close(bench);
    }
}

TEST(LibraryTest, a_module_refused_for_lack_of_permission_is_a_permission_error) {
    const unsigned ids[] = {kModule};
    kestrum_bench* bench = nullptr;
    ASSERT_EQ(kestrum_open_virtual(ids, 1, &bench), KESTRUM_OK) << error();
    // The module stays on the bench and is found, but opening it is refused, so the reason must
    // not be the not found of a missing module.
    ASSERT_EQ(kestrum_virtual_deny_open(bench, kModule, 1), KESTRUM_OK);
    EXPECT_EQ(usb_io_init(kModule), 0);
    EXPECT_EQ(kestrum_explain(bench, kModule), KESTRUM_ERROR_PERMISSION);
    // Lifting the refusal is enough: the earlier failure is not remembered against the module.
    ASSERT_EQ(kestrum_virtual_deny_open(bench, kModule, 0), KESTRUM_OK);
    EXPECT_EQ(usb_io_init(kModule), static_cast<int>(kModule)) << "opens again";
    kestrum_close(bench);
}

// A handle kept after its bench closed, or one that never was a bench, drives nothing and
// touches no memory (under AddressSanitizer a use after free would end the test).
TEST(LibraryTest, a_closed_or_foreign_handle_is_refused) {
    const unsigned ids[] = {kModule};
    kestrum_bench* closed = nullptr;
    ASSERT_EQ(kestrum_open_virtual(ids, 1, &closed), KESTRUM_OK) << error();
    kestrum_close(closed);
    // Another bench is open while the bad handles are tried, so a library that only asked whether
    // any bench is open would let them through.
    kestrum_bench* open = nullptr;
    ASSERT_EQ(kestrum_open_virtual(ids, 1, &open), KESTRUM_OK) << error();
    int local = 0;
    // The address of a local int: a valid pointer, but to nothing the library made. A check that
    // looked inside it for a mark would read past the int.
    kestrum_bench* foreign = reinterpret_cast<kestrum_bench*>(&local);

    for (kestrum_bench* handle : {closed, foreign}) {
        kestrum_input_report r{};
        EXPECT_EQ(kestrum_read_input(handle, 0, 0, &r), KESTRUM_ERROR_ARGUMENT);
        EXPECT_NE(error().find("not an open bench"), std::string::npos) << error();
        EXPECT_EQ(kestrum_virtual_set_inputs(handle, kModule, 1), KESTRUM_ERROR_ARGUMENT);
        EXPECT_EQ(kestrum_explain(handle, kModule), KESTRUM_ERROR_ARGUMENT);
        EXPECT_EQ(kestrum_discard_input(handle, 0), KESTRUM_ERROR_ARGUMENT);
        EXPECT_EQ(kestrum_trace_start(handle, trace_file("refused.vcd").c_str(), nullptr, nullptr, 0), KESTRUM_ERROR_ARGUMENT);
        // This call returns a time and not a code, so it reports a bad handle as -1, which is no
        // valid time.
        EXPECT_EQ(kestrum_time_us(handle), -1);
        kestrum_close(handle);  // ignored
    }
    unsigned char levels = 0;
    // Closing the bad handles must not have closed the bench that is open, so it still answers.
    EXPECT_EQ(kestrum_virtual_outputs(open, kModule, &levels), KESTRUM_OK) << "the open bench is untouched";
    kestrum_close(open);
}

TEST(LibraryTest, a_fresh_bench_has_nothing_to_explain) {
    const unsigned ids[] = {kModule};
    kestrum_bench* bench = nullptr;
    ASSERT_EQ(kestrum_open_virtual(ids, 1, &bench), KESTRUM_OK) << error();
    // No command has been tried yet, and that reads the same as a command that succeeded.
    EXPECT_EQ(kestrum_explain(bench, kModule), KESTRUM_OK) << error();
    kestrum_close(bench);
}

// One module's flood of reports does not push out another's, and what is dropped is counted.
TEST_F(VirtualBenchTest, each_module_has_its_own_queue_and_its_drops_are_counted) {
    ASSERT_EQ(kestrum_virtual_set_inputs(bench, kModule, 0x01), KESTRUM_OK);
    // A module's queue holds 4096 reports, so 4 more than that push out exactly 4.
    const int flood = 4096 + 4;
    for (int i = 0; i < flood; ++i) {
        // The level changes with each call, starting with 0x01 against the 0x00 the inputs begin
        // with, so each of the 4100 calls makes a report.
        ASSERT_EQ(kestrum_virtual_set_inputs(bench, kOther, static_cast<unsigned char>(i % 2 ? 0x00 : 0x01)),
                  KESTRUM_OK);
    }
    kestrum_input_report r{};
    ASSERT_EQ(kestrum_read_input(bench, kModule, 0, &r), KESTRUM_OK) << "the module's report is still there";
    EXPECT_EQ(r.button, 0x01);
    EXPECT_EQ(kestrum_dropped_input(bench, kOther), 4u);
    EXPECT_EQ(kestrum_dropped_input(bench, kModule), 0u);
    // A product ID of 0 gives the sum over the modules, 4 + 0.
    EXPECT_EQ(kestrum_dropped_input(bench, 0), 4u);
    ASSERT_EQ(kestrum_read_input(bench, kOther, 0, &r), KESTRUM_OK);
    // Numbers run over the whole bench: kModule's report is 0 and the flood is 1 to 4100. Numbers
    // 1 to 4 were dropped, so 5 is now the oldest.
    EXPECT_EQ(r.count, 5u) << "the oldest were dropped: the first left is the fifth of the flood";
}

TEST_F(VirtualBenchTest, a_read_ends_when_its_module_is_unplugged) {
    // Unplugs while the read below is waiting. That read has 20 seconds, so a result of not found
    // shows that the unplug ended it and not the time.
    std::thread unplug([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kestrum_virtual_plug(bench, kModule, 0);
    });
    kestrum_input_report r{};
    EXPECT_EQ(kestrum_read_input(bench, kModule, 20'000, &r), KESTRUM_ERROR_NOT_FOUND);
    unplug.join();
    EXPECT_NE(error().find("module 261 was unplugged"), std::string::npos) << error();
}

TEST(LibraryTest, closing_the_bench_ends_a_read_that_waits) {
    const unsigned ids[] = {kModule};
    kestrum_bench* bench = nullptr;
    ASSERT_EQ(kestrum_open_virtual(ids, 1, &bench), KESTRUM_OK) << error();
    int result = KESTRUM_OK;
    std::thread reader([&] {
        kestrum_input_report r{};
        result = kestrum_read_input(bench, 0, 20'000, &r);
    });
    // Gives the reader time to be inside its wait when the bench closes under it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kestrum_close(bench);
    // The result is written by the other thread, so it may be read only after the join.
    reader.join();
    EXPECT_EQ(result, KESTRUM_ERROR_STATE);
}

#if !defined(_WIN32)
// A trace file that cannot be written is said at the next read, once, not only at the end.
TEST_F(VirtualBenchTest, a_trace_that_cannot_be_written_is_reported_at_the_next_read) {
    // On Linux /dev/full can be opened but fails each write as a full disk would, so the start
    // succeeds and the trouble comes later. The replace flag is needed because the device exists
    // already.
    ASSERT_EQ(kestrum_trace_start_flags(bench, "/dev/full", nullptr, nullptr, 0, KESTRUM_TRACE_REPLACE), KESTRUM_OK)
        << error();
    // Enough changes to give the trace plenty to write. Their reports also wait in the queue,
    // which the second read below depends on.
    for (int i = 0; i < 200; ++i) kestrum_virtual_set_inputs(bench, kModule, static_cast<unsigned char>(i));
    kestrum_input_report r{};
    EXPECT_EQ(kestrum_read_input(bench, kModule, 0, &r), KESTRUM_ERROR_TRACE);
    EXPECT_NE(error().find("/dev/full"), std::string::npos) << error();
    EXPECT_EQ(kestrum_read_input(bench, kModule, 0, &r), KESTRUM_OK) << "said once; the reports are all there";
    // The stop gives the error again although a read has already told it, so a caller that looks
    // only at the stop learns that the file is not complete.
    EXPECT_EQ(kestrum_trace_stop(bench), KESTRUM_ERROR_TRACE);
}
#endif

// The trace has one JSON object per line, so each line is parsed by itself, and an event's index
// is its place in the file.
std::vector<kestrum::test::Json> json_events(const std::string& path) {
    std::istringstream lines(read_file(path));
    std::vector<kestrum::test::Json> events;
    for (std::string line; std::getline(lines, line);) events.push_back(kestrum::test::JsonReader::parse(line));
    return events;
}

// A trace starts from each module's state, asked for at its start: real values at #0, a
// "state" event per module after the "session" that names the units; the answer is the
// trace's, not the reader's.
TEST_F(VirtualBenchTest, a_trace_starts_from_the_state_each_module_tells) {
    ASSERT_EQ(kestrum_virtual_set_serial(bench, kOther, "UNIT-7"), KESTRUM_OK);
    // With change reports off, the inputs set next send nothing. The trace can know 0xA5 only by
    // asking the module, so finding it at #0 shows that it asked.
    ASSERT_EQ(kestrum_virtual_report_changes(bench, kModule, 0), KESTRUM_OK);
    ASSERT_EQ(kestrum_virtual_set_inputs(bench, kModule, 0xA5), KESTRUM_OK);
    ASSERT_EQ(usb_io_output(kOther, 0, 2, 0, 0, 0), 1);
    // Empties the queues first; the read after the start would otherwise find older reports and
    // could not show that the trace kept the answers to itself.
    kestrum_discard_input(bench, 0);
    ASSERT_EQ(kestrum_trace_start(bench, trace_file("state.vcd").c_str(), trace_file("state.jsonl").c_str(), nullptr, 0), KESTRUM_OK) << error();
    kestrum_input_report r{};
    EXPECT_EQ(kestrum_read_input(bench, 0, 0, &r), KESTRUM_TIMEOUT) << "the answers were the trace's";
    ASSERT_EQ(kestrum_trace_stop(bench), KESTRUM_OK) << error();

    const auto vcd = kestrum::test::VcdReader::parse(read_file(trace_file("state.vcd")));
    const char* in = "m261.m261_in";
    // 0xA5 is 1010 0101, so inputs 0, 2, 5 and 7 must be 1 and the others 0.
    for (int bit = 0; bit < 8; ++bit) {
        EXPECT_EQ(vcd.at(0, in + std::to_string(bit)), (0xA5 >> bit) & 1 ? '1' : '0') << bit;
    }
    EXPECT_EQ(vcd.at(0, "m289.m289_status1"), '1') << "output 2 high, in the status byte";
    EXPECT_EQ(vcd.at(0, "m289.m289_in0"), '0');
    const std::string text = read_file(trace_file("state.vcd"));
    EXPECT_NE(text.find("m289: product ID 0x289, serial \"UNIT-7\""), std::string::npos) << text;

    const auto events = json_events(trace_file("state.jsonl"));
    ASSERT_GE(events.size(), 3u);
    // The order is fixed: the session, then a state for each module in the order of the bench.
    // Later events may follow, but none of them may be an output.
    EXPECT_EQ(events[0]["event"].text, "session");
    EXPECT_EQ(events[0]["tool"].text, "libkestrum");
    EXPECT_EQ(events[0]["modules"].items[1]["serial"].text, "UNIT-7");
    EXPECT_EQ(events[1]["event"].text, "state");
    EXPECT_EQ(events[1]["pid"].number, kModule);
    EXPECT_EQ(events[1]["button"].number, 0xA5);
    EXPECT_EQ(events[2]["event"].text, "state");
    EXPECT_EQ(events[2]["pid"].number, kOther);
    EXPECT_EQ(events[2]["status"].number, 0x02);
    for (std::size_t i = 3; i < events.size(); ++i)
        EXPECT_NE(events[i]["event"].text, "output") << "the trace's own requests are not recorded";
}

// A module unplugged while a trace runs: unknown while away; once back it is asked again, and
// its state (changed while it was away, with no report of its own) is in the trace from its
// answer on. The answer is the trace's, not the reader's.
TEST_F(VirtualBenchTest, a_module_back_from_an_unplug_is_asked_for_its_state_again) {
    ASSERT_EQ(kestrum_virtual_report_changes(bench, kModule, 0), KESTRUM_OK);
    // 0x3C is the exact complement of the 0xC3 set below, so an old level kept by mistake would
    // show as wrong on each of the eight inputs.
    ASSERT_EQ(kestrum_virtual_set_inputs(bench, kModule, 0x3C), KESTRUM_OK);
    kestrum_discard_input(bench, 0);
    ASSERT_EQ(kestrum_trace_start(bench, trace_file("replug.vcd").c_str(), trace_file("replug.jsonl").c_str(), nullptr, 0), KESTRUM_OK)
        << error();
    ASSERT_EQ(kestrum_virtual_plug(bench, kModule, 0), KESTRUM_OK);
    // Changed between the unplug and the return, and with change reports off, so nothing but a new
    // request can bring 0xC3 into the trace.
    ASSERT_EQ(kestrum_virtual_set_inputs(bench, kModule, 0xC3), KESTRUM_OK);
    ASSERT_EQ(kestrum_virtual_plug(bench, kModule, 1), KESTRUM_OK);
    // The module is asked again some time after the plug call returns, so the test looks into the
    // file, while the trace still runs, until the answer is there. The 10 seconds keep a failing
    // run from waiting for ever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (read_file(trace_file("replug.jsonl")).find("\"reconnected\":true") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kestrum_input_report r{};
    EXPECT_EQ(kestrum_read_input(bench, kModule, 0, &r), KESTRUM_TIMEOUT) << "the answer was the trace's";
    ASSERT_EQ(kestrum_trace_stop(bench), KESTRUM_OK) << error();

    const auto events = json_events(trace_file("replug.jsonl"));
    std::vector<std::string> kinds;
    // Skips the session and the two states from the start, which are events 0 to 2. What is left
    // must be these three and nothing else.
    for (std::size_t i = 3; i < events.size(); ++i) kinds.push_back(events[i]["event"].text);
    ASSERT_EQ(kinds, (std::vector<std::string>{"disconnected", "reconnected", "state"})) << read_file(trace_file("replug.jsonl"));
    const auto& gone = events[3];
    const auto& state = events[5];
    EXPECT_EQ(gone["pid"].number, kModule);
    EXPECT_FALSE(events[4]["path"].text.empty());
    EXPECT_TRUE(state["reconnected"].boolean);
    EXPECT_EQ(state["button"].number, 0xC3);
    const auto vcd = kestrum::test::VcdReader::parse(read_file(trace_file("replug.vcd")));
    // JSON numbers are held as a number type of the reader, while the VCD is looked up by whole
    // microseconds; both files use the same time scale.
    const auto at = [](const kestrum::test::Json& e) { return static_cast<std::uint64_t>(e["t_us"].number); };
    EXPECT_EQ(vcd.at(at(gone), "m261.m261_in0"), 'x') << "unknown while away";
    // One microsecond before the answer the input is still unknown, so the return of the module
    // alone does not make its levels known.
    EXPECT_EQ(vcd.at(at(state) - 1, "m261.m261_in0"), 'x');
    for (int bit = 0; bit < 8; ++bit) {
        EXPECT_EQ(vcd.at(at(state), "m261.m261_in" + std::to_string(bit)), (0xC3 >> bit) & 1 ? '1' : '0') << bit;
    }
    EXPECT_EQ(vcd.at(at(state), "m289.m289_in0"), '0') << "the other module was never away";
}

// Without the state: x at #0, no state events; an absent module is declared and said absent.
TEST_F(VirtualBenchTest, a_trace_without_the_state_and_of_an_absent_module_says_so) {
    ASSERT_EQ(kestrum_virtual_plug(bench, kOther, 0), KESTRUM_OK);
    // Limits the trace to the one module that is unplugged, so the file holds just the session and
    // that module's state, marked as not known.
    const unsigned other[] = {kOther};
    ASSERT_EQ(kestrum_trace_start(bench, trace_file("absent.vcd").c_str(), trace_file("absent.jsonl").c_str(), other, 1), KESTRUM_OK) << error();
    ASSERT_EQ(kestrum_trace_stop(bench), KESTRUM_OK) << error();
    auto events = json_events(trace_file("absent.jsonl"));
    ASSERT_EQ(events.size(), 2u) << read_file(trace_file("absent.jsonl"));
    EXPECT_EQ(events[0]["modules"].items[0]["pid"].number, kOther);
    EXPECT_FALSE(events[0]["modules"].items[0]["present"].boolean);
    EXPECT_FALSE(events[1]["known"].boolean);
    EXPECT_EQ(events[1]["why"].text, "absent");
    EXPECT_NE(read_file(trace_file("absent.vcd")).find("absent when the recording began"), std::string::npos);

    // The library has seen this level before the trace starts, yet without the initial state the
    // trace must still begin with x.
    ASSERT_EQ(kestrum_virtual_set_inputs(bench, kModule, 0x01), KESTRUM_OK);
    ASSERT_EQ(kestrum_trace_start_flags(bench, trace_file("unasked.vcd").c_str(), trace_file("unasked.jsonl").c_str(), nullptr, 0,
                                        KESTRUM_TRACE_NO_INITIAL_STATE),
              KESTRUM_OK)
        << error();
    ASSERT_EQ(kestrum_trace_stop(bench), KESTRUM_OK) << error();
    EXPECT_EQ(kestrum::test::VcdReader::parse(read_file(trace_file("unasked.vcd"))).at(0, "m261.m261_in0"), 'x');
    events = json_events(trace_file("unasked.jsonl"));
    ASSERT_EQ(events.size(), 1u) << read_file(trace_file("unasked.jsonl"));
    EXPECT_FALSE(events[0]["initial_state"].boolean);
}

// A trace never replaces a file unless told to; the message names it. Too many modules for
// one file are refused.
TEST_F(VirtualBenchTest, a_trace_refuses_an_existing_file_unless_told_to_replace_it) {
    {
        std::ofstream earlier(trace_file("kept.jsonl").c_str(), std::ios::binary);
        earlier << "an earlier run";
    }
    // Two files are asked for and only the second exists. The start has to be refused as a whole,
    // without leaving a new kept.vcd beside the old kept.jsonl.
    EXPECT_EQ(kestrum_trace_start(bench, trace_file("kept.vcd").c_str(), trace_file("kept.jsonl").c_str(), nullptr, 0), KESTRUM_ERROR_TRACE);
    EXPECT_NE(error().find("kept.jsonl exists already"), std::string::npos) << error();
    EXPECT_NE(error().find("KESTRUM_TRACE_REPLACE"), std::string::npos) << error();
    EXPECT_EQ(read_file(trace_file("kept.jsonl")), "an earlier run");
    EXPECT_FALSE(std::ifstream(trace_file("kept.vcd")).good()) << "nothing made for a refused trace";
    // A flag the library does not know is refused as an argument, before the question of the
    // existing file comes up.
    EXPECT_EQ(kestrum_trace_start_flags(bench, nullptr, trace_file("kept.jsonl").c_str(), nullptr, 0, 0x4), KESTRUM_ERROR_ARGUMENT);

    ASSERT_EQ(kestrum_trace_start_flags(bench, nullptr, trace_file("kept.jsonl").c_str(), nullptr, 0, KESTRUM_TRACE_REPLACE), KESTRUM_OK)
        << error();
    ASSERT_EQ(kestrum_trace_stop(bench), KESTRUM_OK);
    EXPECT_EQ(read_file(trace_file("kept.jsonl")).find("an earlier run"), std::string::npos);

    // Each module takes 20 wires, so four need 80, more than one file may have. The count is
    // checked before any file is made.
    const unsigned four[] = {0x261, 0x262, 0x263, 0x264};
    EXPECT_EQ(kestrum_trace_start(bench, trace_file("four.vcd").c_str(), nullptr, four, 4), KESTRUM_ERROR_ARGUMENT);
    EXPECT_NE(error().find("4 modules need 80 wires"), std::string::npos) << error();
    EXPECT_FALSE(std::ifstream(trace_file("four.vcd")).good());
}

// Reports dropped from a full queue are events of the trace.
TEST_F(VirtualBenchTest, a_report_dropped_from_a_full_queue_is_in_the_trace) {
    ASSERT_EQ(
        kestrum_trace_start_flags(bench, nullptr, trace_file("dropped.jsonl").c_str(), nullptr, 0, KESTRUM_TRACE_NO_INITIAL_STATE),
        KESTRUM_OK)
        << error();
    // 4097 changes: one more than the queue holds.
    for (unsigned i = 1; i <= 4097; ++i) kestrum_virtual_set_inputs(bench, kModule, static_cast<unsigned char>(i));
    ASSERT_EQ(kestrum_trace_stop(bench), KESTRUM_OK) << error();
    EXPECT_EQ(kestrum_dropped_input(bench, kModule), 1u);
    const auto events = json_events(trace_file("dropped.jsonl"));
    // Points into events, which is const and does not grow, so the pointers stay good.
    std::vector<const kestrum::test::Json*> dropped;
    for (const auto& e : events) {
        if (e["event"].text == "dropped") dropped.push_back(&e);
    }
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ((*dropped[0])["pid"].number, kModule);
    // The report that went is named by its number, 0, the first one; dropped is how many the queue
    // has lost so far.
    EXPECT_EQ((*dropped[0])["count"].number, 0) << "the oldest report went";
    EXPECT_EQ((*dropped[0])["dropped"].number, 1);
}

// Each module with its identity; a unit picked by its serial.
TEST_F(VirtualBenchTest, lists_the_modules_with_their_serials_and_picks_a_unit_by_serial) {
    ASSERT_EQ(kestrum_virtual_set_serial(bench, kOther, "UNIT-7"), KESTRUM_OK);
    kestrum_module_info modules[4] = {};
    size_t count = 0;
    ASSERT_EQ(kestrum_list_modules(bench, modules, 4, &count), KESTRUM_OK) << error();
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(modules[0].pid, kModule);
    // A virtual module has a serial of its own from the start, built from its product ID, until
    // kestrum_virtual_set_serial gives it another.
    EXPECT_STREQ(modules[0].serial, "V0261A");
    EXPECT_NE(std::string(modules[0].path).find("pid_0261"), std::string::npos) << modules[0].path;
    EXPECT_STREQ(modules[1].serial, "UNIT-7");
    // Too little room is no error here, unlike in kestrum_parse_product_list: the call fills what
    // fits and gives the full count.
    EXPECT_EQ(kestrum_list_modules(bench, modules, 1, &count), KESTRUM_OK);
    EXPECT_EQ(count, 2u) << "says how many there are";

    // Choosing a serial that no unit has is accepted, since the unit may come later. The next
    // command then fails, and its message names the serial so that it is not taken for a missing
    // module.
    ASSERT_EQ(kestrum_select_unit(bench, kOther, "UNIT-8"), KESTRUM_OK);
    EXPECT_EQ(usb_io_output(kOther, 0, 1, 0, 0, 0), 0);
    EXPECT_EQ(kestrum_explain(bench, kOther), KESTRUM_ERROR_NOT_FOUND);
    EXPECT_NE(error().find("module 289 with serial UNIT-8 not found"), std::string::npos) << error();
    ASSERT_EQ(kestrum_select_unit(bench, kOther, "UNIT-7"), KESTRUM_OK);
    EXPECT_EQ(usb_io_output(kOther, 0, 1, 0, 0, 0), 1);
    // Null takes the choice back, and any unit with this product ID will do again.
    ASSERT_EQ(kestrum_select_unit(bench, kOther, nullptr), KESTRUM_OK);
    EXPECT_EQ(usb_io_output(kOther, 0, -1, 0, 0, 0), 1);
}

// A station waits for the next unit to be plugged in, and for it to go.
TEST_F(VirtualBenchTest, waits_for_a_module_to_come_and_to_go) {
    ASSERT_EQ(kestrum_virtual_plug(bench, kOther, 0), KESTRUM_OK);
    // A timeout of 0 looks once and does not wait, which makes it a plain test of whether the
    // module is there.
    EXPECT_EQ(kestrum_wait_for_module(bench, kOther, nullptr, 1, 0), KESTRUM_TIMEOUT);
    EXPECT_NE(error().find("module 289 did not come within 0 ms"), std::string::npos) << error();
    std::thread plug([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        kestrum_virtual_plug(bench, kOther, 1);
    });
    // Waits for one unit by its serial. The module comes after 150 ms, so the result depends on
    // the wait noticing it and not on a first look.
    EXPECT_EQ(kestrum_wait_for_module(bench, kOther, "V0289A", 1, 20'000), KESTRUM_OK);
    plug.join();
    EXPECT_EQ(kestrum_wait_for_module(bench, kOther, "OTHER", 1, 0), KESTRUM_TIMEOUT) << "another unit";
    // The fourth argument chooses the direction: 1 waits for the module to come, 0 for it to go.
    EXPECT_EQ(kestrum_wait_for_module(bench, kOther, nullptr, 0, 0), KESTRUM_TIMEOUT) << "it is there";
    ASSERT_EQ(kestrum_virtual_plug(bench, kOther, 0), KESTRUM_OK);
    EXPECT_EQ(kestrum_wait_for_module(bench, kOther, nullptr, 0, 0), KESTRUM_OK) << "gone";
}

// The unit calls through the library: the module interface's result and why a call did not
// succeed, and the close drives low what they left driven, each unit on its own node.
TEST(LibraryTest, unit_calls_give_the_operations_result_and_the_close_drives_their_units_low) {
    const unsigned ids[] = {kModule, kOther};
    kestrum_bench* bench = nullptr;
    ASSERT_EQ(kestrum_open_virtual(ids, 2, &bench), KESTRUM_OK);
    ASSERT_EQ(kestrum_virtual_set_serial(bench, kOther, "UNIT-7"), KESTRUM_OK);
    // A value no call here gives, so the first result must have been written by the library.
    int result = -1;
    // A null serial, like the empty one used below, leaves the unit open.
    EXPECT_EQ(kestrum_unit_init(bench, kModule, nullptr, &result), KESTRUM_OK) << error();
    EXPECT_EQ(result, static_cast<int>(kModule));
    EXPECT_EQ(kestrum_unit_init(bench, 0x161, "", &result), KESTRUM_ERROR_ARGUMENT);
    // The operation's own result and the library's code are separate: an ID outside the module
    // range gives 0xFFFF with an argument error, while a unit that is not there gives 0 with not
    // found.
    EXPECT_EQ(result, 0xFFFF);
    EXPECT_EQ(kestrum_unit_output(bench, kOther, "UNIT-8", 0, 1, 0, 0, 0, &result), KESTRUM_ERROR_NOT_FOUND);
    EXPECT_EQ(result, 0);
    EXPECT_NE(error().find("module 289 with serial UNIT-8 not found"), std::string::npos) << error();
    // The place for the result may be null when only the code is of interest.
    EXPECT_EQ(kestrum_unit_request(bench, kOther, "UNIT-7", nullptr), KESTRUM_OK) << error();
    EXPECT_EQ(kestrum_unit_reset(bench, kOther, "UNIT-7", &result), KESTRUM_OK);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(kestrum_unit_output(bench, 0x10261, "", 0, 1, 0, 0, 0, &result), KESTRUM_ERROR_ARGUMENT);
    EXPECT_EQ(kestrum_unit_output(nullptr, kModule, "", 0, 1, 0, 0, 0, &result), KESTRUM_ERROR_ARGUMENT);

    const std::string trace = trace_file("unit_calls.jsonl");
    // Started only now, so the commands tried above are not in the file, and without the initial
    // state nothing but commands and their effects is recorded.
    ASSERT_EQ(kestrum_trace_start_flags(bench, nullptr, trace.c_str(), nullptr, 0, KESTRUM_TRACE_NO_INITIAL_STATE),
              KESTRUM_OK) << error();
    EXPECT_EQ(kestrum_unit_output(bench, kModule, "", 0, 2, 0, 0, 0, &result), KESTRUM_OK);
    EXPECT_EQ(kestrum_unit_output(bench, kOther, "UNIT-7", 0x11, 3, 0, 0, 0, &result), KESTRUM_OK);
    // Closes with the trace still running. The commands that drive the outputs low are part of the
    // close and must be in the file, so it is read only afterwards.
    kestrum_close(bench);
    std::vector<std::string> commands;
    std::istringstream lines(read_file(trace));
    for (std::string line; std::getline(lines, line);) {
        // Keeps the lines that carry a command and cuts out two parts: three digits after the 6
        // characters of the pid key, and the text from after the 11 characters of the command key
        // up to the next quote. For output 2 of kModule this gives 609 output 2 high.
        const std::size_t at = line.find("\"command\":\"");
        if (at == std::string::npos) continue;
        const std::size_t pid = line.find("\"pid\":");
        commands.push_back(line.substr(pid + 6, 3) + " " + line.substr(at + 11, line.find('"', at + 11) - at - 11));
    }
    std::vector<std::string> expected{"609 output 2 high", "649 output 3 blink 0.1 s/0.1 s"};
    // After the two commands come eight more: outputs 1 to 4 of each unit in turn, kModule first.
    // All four are driven low, not just the one that was on, which also ends the blinking of
    // output 3.
    for (const char* pid : {"609", "649"}) {
        for (int n = 1; n <= 4; ++n) expected.push_back(std::string(pid) + " output " + std::to_string(n) + " low");
    }
    EXPECT_EQ(commands, expected);
}

}  // namespace
