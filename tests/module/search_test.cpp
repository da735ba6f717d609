// The device search, the handle and status tables, and usb_io_init.
#include <gtest/gtest.h>

#include "tests/support/case_name.h"

#include <cstdint>
#include <functional>
#include <ostream>
#include <limits>
#include <string>
#include <vector>

#include "module/usb_io_internal.h"
#include "sim/hid_virtual.h"
#include "sim/simulate_option.h"
#include "recording_hid.h"

// A record too large to allocate must make malloc fail, not stop the program.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace kestrum::test {
namespace {

using Calls = std::vector<std::string>;

// Runs the device search, usb_io_init and the slot tables against scripted interfaces, and checks
// the exact order of the HID calls together with the state left behind. A product ID's low byte
// selects its slot, so 0x261 uses entry 0x61 of the handle and status tables. The tables and the
// selected platform are global, so this fixture resets both around each test built on it. Tests
// script `hid`, put an earlier handle in the slot where they need one, make the call, then compare
// the call log, the slot and the handles still open. The last test uses a virtual bench in place
// of the script and does its own reset.
class SearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Entries left in the global tables by an earlier test would otherwise look like handles
        // of this test's fake.
        usb_io_clear_state();
        hid_platform_select(&hid);
    }
    void TearDown() override {
        // `hid` is a member and is destroyed with the fixture right after this, so the global
        // selection must let go of it here.
        hid_platform_select(nullptr);
        usb_io_clear_state();
    }
    RecordingHid hid;
};

// The log shows when the old handle goes: once, after the first path has been read and just before
// the first open. The mouse and keyboard are opened and closed again, since only a path that
// matches keeps its handle. "second" has the same product ID but never appears in the log, because
// the first match ends the enumeration.
TEST_F(SearchTest, opens_and_closes_every_interface_before_the_first_match_and_stops_there) {
    hid.interfaces = {mouse_interface(), keyboard_interface(), module_interface("first", 0x261, 0),
                      module_interface("second", 0x261, 1)};
    // adopt() adds nothing to the call log, so the expected list can begin with "list".
    UsbIoHandleTable[0x61] = hid.adopt("old");

    EXPECT_EQ(usb_io_search(0x261), 1);

    EXPECT_EQ(hid.calls,
              (Calls{"list", "enum 0", "size mouse", "detail mouse", "close old", "open mouse", "close mouse", "enum 1",
                     "size keyboard", "detail keyboard", "open keyboard", "close keyboard", "enum 2", "size first",
                     "detail first", "open first", "release list"}));
    EXPECT_EQ(hid.label_of(UsbIoHandleTable[0x61]), "first");
    EXPECT_EQ(hid.open_labels(), Calls{"first"});
    // The length is 9 after a match; the searches below that find nothing expect 0.
    EXPECT_EQ(UsbIoCaps.OutputReportByteLength, 9);
    EXPECT_EQ(UsbIoStatusTable[0x61], 0u) << "the search leaves the status word to its callers";
}

// An init never reuses a handle that is still good: it searches again, closes the handle when it
// is about to open a path, and stores the new one.
TEST_F(SearchTest, a_search_for_an_open_module_closes_it_and_opens_it_again) {
    hid.interfaces = {module_interface("m261", 0x261)};
    ASSERT_EQ(usb_io_init(0x261), 0x261);
    const HidHandle first = UsbIoHandleTable[0x61];
    // Drops the calls of the first init, so that the list below holds those of the second alone.
    hid.calls.clear();

    ASSERT_EQ(usb_io_init(0x261), 0x261);

    EXPECT_EQ(hid.calls,
              (Calls{"list", "enum 0", "size m261", "detail m261", "close m261", "open m261", "release list"}));
    // This can tell a reopened handle from a kept one only because the fake gives the second open
    // a different value.
    EXPECT_NE(UsbIoHandleTable[0x61], first);
    EXPECT_FALSE(hid.is_open(first));
    EXPECT_EQ(hid.open_labels(), Calls{"m261"});
}

// An interface that fails any step before the match is passed over: nothing of it stays
// open or allocated, and the search goes on to the module behind it.
struct PassOverCase {
    const char* name;
    // Sets the one fault under test on an otherwise normal mouse interface.
    std::function<void(ScriptedInterface&)> spoil;
    // The complete log of the search, including the steps that reach the module behind the mouse.
    Calls calls;
};
// gtest finds this overload beside the type and prints the case's name; without it, a failure
// would show the raw bytes of the struct.
void PrintTo(const PassOverCase& c, std::ostream* out) { *out << c.name; }

class SearchPassOverTest : public SearchTest, public ::testing::WithParamInterface<PassOverCase> {};

// The failing mouse comes first and the module second, so a search that gave up at the first
// failure would return 0 here. The open labels also catch a handle left behind by the skipped
// interface.
TEST_P(SearchPassOverTest, passes_over_the_failing_interface) {
    ScriptedInterface mouse = mouse_interface();
    GetParam().spoil(mouse);
    hid.interfaces = {mouse, module_interface("m261", 0x261)};
    UsbIoHandleTable[0x61] = hid.adopt("old");

    EXPECT_EQ(usb_io_search(0x261), 1);

    EXPECT_EQ(hid.calls, GetParam().calls);
    EXPECT_EQ(hid.label_of(UsbIoHandleTable[0x61]), "m261");
    EXPECT_EQ(hid.open_labels(), Calls{"m261"});
}

// Contains "close old", so it fits only the cases in which the mouse never gets as far as an open.
// When the mouse's open is refused, the old handle is already gone by then, and that case writes
// its list out in full.
const Calls kReachModule = {"enum 1", "size m261", "detail m261", "close old", "open m261", "release list"};

// Takes `head` by value, so the caller's braced list becomes a vector that can be extended and
// returned. A head of 3 calls and the 6 of kReachModule give a log of 9.
Calls then(Calls head, const Calls& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// The cases follow the steps of one interface in order: size query, allocation, detail read, path
// check, open. A failed allocation shows as "size mouse" with no detail call after it, and a path
// without its terminator as a detail read with no open after it. Only the refused open moves
// "close old" forward to the mouse's turn.
INSTANTIATE_TEST_SUITE_P(
    Failures, SearchPassOverTest,
    ::testing::Values(PassOverCase{"size_query_fails", [](ScriptedInterface& i) { i.fail_size = true; },
                                   then({"list", "enum 0", "size mouse failed"}, kReachModule)},
                      PassOverCase{"record_too_large_to_allocate",
                                   [](ScriptedInterface& i) { i.size = std::numeric_limits<std::size_t>::max(); },
                                   then({"list", "enum 0", "size mouse"}, kReachModule)},
                      PassOverCase{"detail_read_fails", [](ScriptedInterface& i) { i.fail_detail = true; },
                                   then({"list", "enum 0", "size mouse", "detail mouse failed"}, kReachModule)},
                      PassOverCase{"path_without_terminator", [](ScriptedInterface& i) { i.unterminated = true; },
                                   then({"list", "enum 0", "size mouse", "detail mouse"}, kReachModule)},
                      PassOverCase{"open_refused",
                                   [](ScriptedInterface& i) { i.refuse_open = true; },
                                   {"list", "enum 0", "size mouse", "detail mouse", "close old", "open mouse refused",
                                    "enum 1", "size m261", "detail m261", "open m261", "release list"}}),
    case_name<PassOverCase>);

// Searches that find nothing: what happens to a handle the slot held before.
struct NotFoundCase {
    const char* name;
    std::vector<ScriptedInterface> interfaces;
    // Makes the request for the list itself fail, so the search has nothing to enumerate and
    // nothing to release.
    bool list_unavailable;
    Calls calls;
    const char* slot_after;  // label of the handle left in the slot, "" for none
};
void PrintTo(const NotFoundCase& c, std::ostream* out) { *out << c.name; }

class SearchNotFoundTest : public SearchTest, public ::testing::WithParamInterface<NotFoundCase> {};

// The old handle must be either in the slot and open, or out of the slot and closed. Comparing
// both the slot and the open labels with `slot_after` catches a closed handle left in the table as
// well as an open one that the table has lost.
TEST_P(SearchNotFoundTest, returns_0) {
    hid.interfaces = GetParam().interfaces;
    hid.list_unavailable = GetParam().list_unavailable;
    UsbIoHandleTable[0x61] = hid.adopt("old");

    EXPECT_EQ(usb_io_search(0x261), 0);

    EXPECT_EQ(hid.calls, GetParam().calls);
    EXPECT_EQ(hid.label_of(UsbIoHandleTable[0x61]), GetParam().slot_after);
    const std::string after = GetParam().slot_after;
    EXPECT_EQ(hid.open_labels(), after.empty() ? Calls{} : Calls{after});
    EXPECT_EQ(UsbIoCaps.OutputReportByteLength, 0);
}

// Whether "old" survives depends on the search having tried to open something, not on its result.
// With a readable path, "close old" comes before the first open and the slot ends empty, even if
// that open is refused. With an empty list, no readable path or no list at all, no open is tried
// and "old" stays. "enum 3 end" is the query past the last of three interfaces, which ends the
// loop.
INSTANTIATE_TEST_SUITE_P(
    NotFound, SearchNotFoundTest,
    ::testing::Values(
        NotFoundCase{"nothing_matches",
                     {mouse_interface(), keyboard_interface(), module_interface("m262", 0x262)},
                     false,
                     {"list", "enum 0", "size mouse", "detail mouse", "close old", "open mouse", "close mouse",
                      "enum 1", "size keyboard", "detail keyboard", "open keyboard", "close keyboard", "enum 2",
                      "size m262", "detail m262", "open m262", "close m262", "enum 3 end", "release list"},
                     ""},
        NotFoundCase{"only_interface_refuses_open",
                     {[] {
                         auto i = module_interface("m261", 0x261);
                         // The path is readable and would match, so the search closes "old" before
                         // it learns that the open is refused.
                         i.refuse_open = true;
                         return i;
                     }()},
                     false,
                     {"list", "enum 0", "size m261", "detail m261", "close old", "open m261 refused", "enum 1 end",
                      "release list"},
                     ""},
        NotFoundCase{"empty_list", {}, false, {"list", "enum 0 end", "release list"}, "old"},
        NotFoundCase{"no_interface_readable",
                     {[] {
                         auto i = mouse_interface();
                         // The interface is listed but gives no path, so the loop runs to its end
                         // without touching the slot.
                         i.fail_detail = true;
                         return i;
                     }()},
                     false,
                     {"list", "enum 0", "size mouse", "detail mouse failed", "enum 1 end", "release list"},
                     "old"},
        NotFoundCase{"list_unavailable", {mouse_interface()}, true, {"list unavailable"}, "old"}),
    case_name<NotFoundCase>);

// usb_io_init: the product ID, 0 or 0xFFFF, and the status word it stores.
struct InitCase {
    const char* name;
    // Wider than 16 bits on purpose: some cases set bits above the range of a product ID.
    unsigned int product_id;
    std::vector<std::string> paths;
    // The ID itself when found, 0 when a valid ID is absent, and 0xFFFF for an ID outside the
    // valid ranges, whether or not something was opened.
    int result;
    std::uint32_t status;  // of the ID's slot afterwards; 1 also means the handle is open
};
void PrintTo(const InitCase& c, std::ostream* out) { *out << c.name; }

class UsbIoInitTest : public SearchTest, public ::testing::WithParamInterface<InitCase> {};

// The result and the status are checked apart because they can disagree: an ID outside the ranges
// returns 0xFFFF and may still leave an open handle and status 1 in its slot.
TEST_P(UsbIoInitTest, result_and_status) {
    hid.interfaces = {mouse_interface(), keyboard_interface()};
    int n = 0;
    // Labels run dev0, dev1 and so on, which keeps the handles apart in the log even where a case
    // lists several paths.
    for (const std::string& path : GetParam().paths) hid.interfaces.push_back({"dev" + std::to_string(n++), path});
    // The same low byte can come from different IDs: 0x161, 0x261 and 0x10261 all give slot 0x61.
    const unsigned slot = GetParam().product_id & 0xFF;

    EXPECT_EQ(usb_io_init(GetParam().product_id), GetParam().result);

    EXPECT_EQ(UsbIoStatusTable[slot], GetParam().status);
    EXPECT_EQ(slot_state(hid, slot), GetParam().status == 1 ? SlotState::Open : SlotState::Closed);
    // The status doubles as the expected number of open handles: 1 for the match alone, 0 for
    // none. The mouse and keyboard must be closed either way.
    EXPECT_EQ(hid.open_labels().size(), GetParam().status);
}

std::string path_of(std::uint16_t product_id) { return sim::module_path(product_id, 0); }

// An ID outside the ranges is still searched for, by "pid_02" and its low byte in lower case. So
// 0x161 opens the module with pid_0261, 0xFFFFFFFF the one with pid_02ff and 0 the one with
// pid_0200, each with result 0xFFFF and status 1. The match is case-sensitive and needs the vendor
// too, but the two parts may stand anywhere in the path and in either order.
INSTANTIATE_TEST_SUITE_P(
    Results, UsbIoInitTest,
    ::testing::Values(InitCase{"found", 0x261, {path_of(0x262), path_of(0x261)}, 0x261, 1},
                      InitCase{"not_found", 0x261, {path_of(0x262), path_of(0x289)}, 0, 0},
                      InitCase{"last_of_first_range", 0x26F, {path_of(0x26F)}, 0x26F, 1},
                      InitCase{"hex_nibble_a", 0x26A, {path_of(0x26A)}, 0x26A, 1},
                      InitCase{"first_of_second_range", 0x281, {path_of(0x281)}, 0x281, 1},
                      InitCase{"last_of_second_range", 0x28F, {path_of(0x28F)}, 0x28F, 1},
                      InitCase{"upper_case_hex_digit_in_path",
                               0x26A,
                               {"\\\\?\\hid#vid_10f7&pid_026A#7&1&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}"},
                               0,
                               0},
                      InitCase{"upper_case_path",
                               0x261,
                               {"\\\\?\\HID#VID_10F7&PID_0261#7&1&0&0000#{4D1E55B2-F16F-11CF-88CB-001111000030}"},
                               0,
                               0},
                      InitCase{"other_vendor",
                               0x261,
                               {"\\\\?\\hid#vid_10f8&pid_0261#7&1&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}"},
                               0,
                               0},
                      InitCase{"pattern_anywhere_in_path", 0x289, {"pid_0289 and then vid_10f7"}, 0x289, 1},
                      InitCase{"below_first_range", 0x260, {path_of(0x260)}, 0xFFFF, 1},
                      InitCase{"above_first_range", 0x270, {path_of(0x270)}, 0xFFFF, 1},
                      InitCase{"below_second_range", 0x280, {}, 0xFFFF, 0},
                      InitCase{"above_second_range", 0x290, {}, 0xFFFF, 0},
                      InitCase{"out_of_range_shares_slot_with_present_module", 0x161, {path_of(0x261)}, 0xFFFF, 1},
                      InitCase{"high_bits_beyond_16", 0x10261, {path_of(0x261)}, 0xFFFF, 1},
                      InitCase{"largest_value", 0xFFFFFFFFu, {path_of(0x2FF)}, 0xFFFF, 1},
                      InitCase{"no_product_selected_finds_pid_0200", 0, {path_of(0x200)}, 0xFFFF, 1},
                      InitCase{"no_product_selected", 0, {}, 0xFFFF, 0}),
    case_name<InitCase>);

// The mouse stays in the list for a reason: its open is what makes the search close the old
// handle. With an empty list the handle would stay in the slot, as the transitions below show.
TEST_F(SearchTest, init_with_module_gone_closes_the_old_handle_and_returns_0) {
    hid.interfaces = {mouse_interface(), module_interface("m261", 0x261)};
    ASSERT_EQ(usb_io_init(0x261), 0x261);
    hid.interfaces.pop_back();

    EXPECT_EQ(usb_io_init(0x261), 0);
    EXPECT_EQ(slot_state(hid, 0x61), SlotState::Closed);
    EXPECT_EQ(hid.open_labels(), Calls{});
}

// Closed, Open and Stale, and every way between them that a search or a write takes.
enum class Start { Closed, Open, Stale };
// transition_name uses these values as indexes into its `actions` array, so both must keep the
// same order.
enum class Action { InitPresent, InitAbsent, InitEmptyList, InitListUnavailable, WriteOk, WriteFails };

struct TransitionCase {
    // Start is cast to SlotState and also indexes `starts`, so its values must stay in the order
    // of SlotState's first three.
    Start start;
    Action action;
    SlotState end;
    bool same_handle;  // the slot's handle entry is the one it held before
};
void PrintTo(const TransitionCase& c, std::ostream* out) { *out << static_cast<SlotState>(c.start) << " -> " << c.end; }

// Builds names such as "Open_WriteFails". gtest needs them unique within the suite, so a pair of
// start and action may appear only once in the table.
std::string transition_name(const ::testing::TestParamInfo<TransitionCase>& tested) {
    static const char* const starts[] = {"Closed", "Open", "Stale"};
    static const char* const actions[] = {"InitPresent",         "InitAbsent", "InitEmptyList",
                                          "InitListUnavailable", "WriteOk",    "WriteFails"};
    return std::string(starts[static_cast<int>(tested.param.start)]) + "_" +
           actions[static_cast<int>(tested.param.action)];
}

class SlotTransitionTest : public SearchTest, public ::testing::WithParamInterface<TransitionCase> {};

// Brings the slot to its start state through the module's own calls, applies one action, then
// checks the state, the handle entry and the number of open handles.
TEST_P(SlotTransitionTest, ends_in_the_expected_state) {
    hid.interfaces = {mouse_interface(), module_interface("m261", 0x261)};
    if (GetParam().start != Start::Closed) {
        ASSERT_EQ(usb_io_init(0x261), 0x261);
    }
    if (GetParam().start == Start::Stale) {
        // The count covers one write, which the reset below uses up, so a later WriteOk action
        // succeeds.
        hid.failing_writes = 1;
        ASSERT_EQ(usb_io_reset(0x261), 0);
    }
    // Stops here if the setup went wrong, so that a bad start is not reported as a bad transition.
    ASSERT_EQ(slot_state(hid, 0x61), static_cast<SlotState>(GetParam().start));
    // Taken after the setup and before the action, since the setup itself changes the entry.
    const HidHandle before = UsbIoHandleTable[0x61];

    switch (GetParam().action) {
    case Action::InitPresent:
        usb_io_init(0x261);
        break;
    case Action::InitAbsent:
        // Leaves the mouse so that the search still opens something, which sets this action apart
        // from InitEmptyList.
        hid.interfaces = {mouse_interface()};
        usb_io_init(0x261);
        break;
    case Action::InitEmptyList:
        hid.interfaces.clear();
        usb_io_init(0x261);
        break;
    case Action::InitListUnavailable:
        hid.list_unavailable = true;
        usb_io_init(0x261);
        break;
    case Action::WriteOk:
        // A reset serves as the write; in a slot that is not Open it has to search first.
        usb_io_reset(0x261);
        break;
    case Action::WriteFails:
        hid.failing_writes = 1;
        usb_io_reset(0x261);
        break;
    }

    EXPECT_EQ(slot_state(hid, 0x61), GetParam().end);
    // From Closed to Closed this compares two empty entries, which is why `same_handle` is true
    // there.
    EXPECT_EQ(UsbIoHandleTable[0x61] == before, GetParam().same_handle);
    // Every handle but the slot's own is closed.
    EXPECT_EQ(hid.open_labels().size(), UsbIoHandleTable[0x61] != kNoHandle ? 1u : 0u);
}

// An Open slot writes with the handle it has, and a failed write keeps that handle but makes the
// slot Stale. From Closed or Stale a write searches first, so it ends with a new handle even when
// the write then fails. An init that finds no list, or an empty one, keeps an earlier handle but
// does not leave the slot Open.
INSTANTIATE_TEST_SUITE_P(
    States, SlotTransitionTest,
    ::testing::Values(TransitionCase{Start::Closed, Action::InitPresent, SlotState::Open, false},
                      TransitionCase{Start::Closed, Action::InitAbsent, SlotState::Closed, true},
                      TransitionCase{Start::Closed, Action::InitEmptyList, SlotState::Closed, true},
                      TransitionCase{Start::Closed, Action::WriteOk, SlotState::Open, false},
                      TransitionCase{Start::Closed, Action::WriteFails, SlotState::Stale, false},
                      TransitionCase{Start::Open, Action::InitPresent, SlotState::Open, false},
                      TransitionCase{Start::Open, Action::InitAbsent, SlotState::Closed, false},
                      TransitionCase{Start::Open, Action::InitEmptyList, SlotState::Stale, true},
                      TransitionCase{Start::Open, Action::InitListUnavailable, SlotState::Stale, true},
                      TransitionCase{Start::Open, Action::WriteOk, SlotState::Open, true},
                      TransitionCase{Start::Open, Action::WriteFails, SlotState::Stale, true},
                      TransitionCase{Start::Stale, Action::InitPresent, SlotState::Open, false},
                      TransitionCase{Start::Stale, Action::InitAbsent, SlotState::Closed, false},
                      TransitionCase{Start::Stale, Action::InitEmptyList, SlotState::Stale, true},
                      TransitionCase{Start::Stale, Action::InitListUnavailable, SlotState::Stale, true},
                      TransitionCase{Start::Stale, Action::WriteOk, SlotState::Open, false},
                      TransitionCase{Start::Stale, Action::WriteFails, SlotState::Stale, false}),
    transition_name);

// Every valid product ID is found among the others on the virtual bench, each in its own
// slot, and each command reaches its own module only.
TEST(SearchOnVirtualBench, every_valid_product_id_is_found_in_its_own_slot) {
    // This test has no fixture, so it clears the tables and selects the platform itself.
    usb_io_clear_state();
    // The bench's clock stands still at 0, so nothing here depends on time.
    sim::VirtualBench bench([] { return std::uint64_t{0}; });
    std::vector<std::uint16_t> ids;
    for (std::uint16_t id = 0x261; id <= 0x26F; ++id) ids.push_back(id);
    for (std::uint16_t id = 0x281; id <= 0x28F; ++id) ids.push_back(id);
    populate_bench(bench, ids);
    VirtualHid hid(bench, false);
    hid_platform_select(&hid);

    // EXPECT rather than ASSERT, here and below, lets a failure run on to the cleanup at the end.
    for (const std::uint16_t id : ids) EXPECT_EQ(usb_io_init(id), id) << std::hex << id;
    // All 30 handles are open at once, which shows that no init closed the handle of another ID.
    EXPECT_EQ(bench.open_handles(), static_cast<int>(ids.size()));
    for (const std::uint16_t id : ids) EXPECT_EQ(usb_in_request(id), 1) << std::hex << id;
    // Module m was added for ids[m]. A request sent to the wrong module would show as 2 reports
    // there and 0 at its own.
    for (std::size_t m = 0; m < ids.size(); ++m) EXPECT_EQ(bench.reports_received(m), 1u) << std::hex << ids[m];

    // The global selection must be dropped before the local `hid` goes out of scope.
    hid_platform_select(nullptr);
    usb_io_clear_state();
}

}  // namespace
}  // namespace kestrum::test
