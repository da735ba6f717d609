// host::WatchedHid: what explain() says after a call of the module interface returned 0,
// for every outcome and where several apply at once, and the count of interfaces present.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "host/watched_hid.h"
#include "kestrum/usb_io.h"
#include "module/usb_io_ext.h"
#include "tests/module/recording_hid.h"
#include "tests/support/case_name.h"

namespace kestrum::test {
namespace {

using host::FailureKind;

// The scripted seam below, with what a system says when an open or a write fails: the
// interfaces named in `denied` are refused for lack of permission, other refusals are
// another error.
class SystemErrors final : public ForwardingHid {
public:
    // `inner` serves twice: the base class forwards the calls to it, and recording_ reads its
    // interface list to turn a path into a label. It has to outlive this object.
    explicit SystemErrors(RecordingHid& inner) : ForwardingHid(inner), recording_(inner) {}

    std::set<std::string> denied;  // labels

    HidHandle open_device(const char* path) override {
        const HidHandle handle = ForwardingHid::open_device(path);
        // Set afresh at each open, so that the failure of one path is not taken for that of the
        // next.
        failure_ = HidOpenFailure::None;
        error_.clear();
        if (handle == kInvalidHandle) {
            // The call brings a path while the tests name labels: a refusal counts as one of
            // permission only if the interface with this path has its label in `denied`.
            const bool refused = !denied.empty() && std::any_of(recording_.interfaces.begin(),
                                                                recording_.interfaces.end(), [&](const auto& i) {
                                                                    return i.path == path && denied.count(i.label);
                                                                });
            failure_ = refused ? HidOpenFailure::PermissionDenied : HidOpenFailure::Other;
            error_ = refused ? "Permission denied" : "Input/output error";
        }
        return handle;
    }
    bool write_report(HidHandle handle, const std::uint8_t* data, std::uint32_t length) override {
        const bool written = ForwardingHid::write_report(handle, data, length);
        // A write that succeeds leaves error_ as it was, and so does a listing; only an open
        // clears it.
        if (!written) error_ = "Broken pipe";
        return written;
    }
    bool open_interface_set(HidInterfaceSet* set) override {
        const bool listed = ForwardingHid::open_interface_set(set);
        if (!listed) error_ = "No such file or directory";
        return listed;
    }
    std::string last_error() const override { return error_; }
    HidOpenFailure last_open_failure() const override { return failure_; }
    // The serial is made from the label, so a test selects "S-second" to get the interface
    // labelled second. A path that is not listed has an empty serial.
    std::string serial_of(const char* path) override {
        for (const auto& i : recording_.interfaces) {
            if (i.path == path) return "S-" + i.label;
        }
        return {};
    }

private:
    RecordingHid& recording_;
    HidOpenFailure failure_ = HidOpenFailure::None;
    std::string error_;
};

class WatchedHidTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The module interface keeps its state between calls and so between tests; it is cleared
        // before the seam goes in.
        usb_io_clear_state();
        hid_platform_select(&watched);
    }
    void TearDown() override {
        // Handles are closed while the seam that opened them is still selected. Only then is it
        // taken out, before the fixture's members are destroyed.
        usb_io_close_all();
        hid_platform_select(nullptr);
    }
    // Drives output 1 of `product_id` high: true when the call said so.
    static bool high(unsigned product_id) { return usb_io_output(product_id, 0, 1, 0, 0, 0) == 1; }

    // A call goes from the module interface to watched, then errors, then recording. Each is built
    // on the one declared before it, so this order of declaration has to stay.
    RecordingHid recording;
    SystemErrors errors{recording};
    host::WatchedHid watched{errors, "HINT: join the group"};
};

// Made with the same arguments as in plugged(), so the path in the expected messages is that of
// the module plugged in there.
const std::string kPath261 = module_interface("m261", 0x261).path;

// What happened before explain(), what it says, and the texts its message must hold.
struct ExplainCase {
    const char* name;
    // Runs with the seam already selected by SetUp(), and makes the calls that explain() is then
    // asked about.
    std::function<void(RecordingHid&, SystemErrors&, host::WatchedHid&)> happen;
    unsigned product_id;
    FailureKind kind;
    std::vector<std::string> message;  // parts of it
    // Words of other causes, some of which apply as well but must not win, and of a hint that
    // would mislead.
    std::vector<std::string> not_in_message;
};
// GoogleTest finds this function by argument-dependent lookup and prints the name where it would
// otherwise dump the bytes of the struct.
void PrintTo(const ExplainCase& c, std::ostream* out) { *out << c.name; }

class ExplainTest : public WatchedHidTest, public ::testing::WithParamInterface<ExplainCase> {};

TEST_P(ExplainTest, says_why_the_latest_call_failed) {
    const ExplainCase& c = GetParam();
    c.happen(recording, errors, watched);
    const host::Failure failure = watched.explain(c.product_id);
    EXPECT_EQ(static_cast<int>(failure.kind), static_cast<int>(c.kind)) << failure.message;
    for (const std::string& part : c.message) EXPECT_NE(failure.message.find(part), std::string::npos) << failure.message;
    for (const std::string& part : c.not_in_message)
        EXPECT_EQ(failure.message.find(part), std::string::npos) << failure.message;
}

// The module comes last: cases reach it as interfaces[2] and unplug it with pop_back(). With it
// the system lists 3 interfaces, the count that the messages give.
void plugged(RecordingHid& r) {
    r.interfaces = {mouse_interface(), keyboard_interface(), module_interface("m261", 0x261)};
}
// A check in itself: if the call succeeded, the case would not have set up the failure it is
// about.
void failed(unsigned product_id) { EXPECT_FALSE(usb_io_output(product_id, 0, 1, 0, 0, 0) == 1); }
void succeeded(unsigned product_id) { EXPECT_EQ(usb_io_output(product_id, 0, 1, 0, 0, 0), 1); }

// Where several causes apply, the cases fix which one is told: an ID outside the ranges before an
// unavailable list, a refused permission before a write failure of the same search, and a write
// failure before the list that was unavailable when another module was searched for.
INSTANTIATE_TEST_SUITE_P(
    EveryOutcome, ExplainTest,
    ::testing::Values(
        ExplainCase{"nothing_looked_for_yet", [](auto&, auto&, auto&) {}, 0x261, FailureKind::None, {}, {}},
        ExplainCase{"open_slot_is_no_failure", [](auto& r, auto&, auto&) {
                        plugged(r);
                        succeeded(0x261);
                    }, 0x261,
                    FailureKind::None, {}, {}},
        ExplainCase{"an_id_outside_the_ranges",
                    [](auto& r, auto&, auto&) {
                        // The list is made unavailable too, so that two causes apply; the message
                        // must speak of the ID alone.
                        r.list_unavailable = true;
                        failed(0x260);
                    },
                    0x260, FailureKind::NotAModule, {"260"}, {"unavailable"}},
        ExplainCase{"refused_for_lack_of_permission",
                    [](auto& r, auto& e, auto&) {
                        plugged(r);
                        // refuse_open makes the open fail and `denied` gives the reason. The next
                        // case sets only the first, and gets OpenFailed without the hint.
                        r.interfaces[2].refuse_open = true;
                        e.denied = {"m261"};
                        failed(0x261);
                    },
                    0x261, FailureKind::NoPermission,
                    {"module 261 at " + kPath261 + ": no permission: Permission denied", "\nHINT: join the group"},
                    {}},
        ExplainCase{"could_not_be_opened_for_another_reason",
                    [](auto& r, auto&, auto&) {
                        plugged(r);
                        r.interfaces[2].refuse_open = true;
                        failed(0x261);
                    },
                    0x261, FailureKind::OpenFailed,
                    {"module 261 at " + kPath261 + " cannot be opened: Input/output error"},
                    {"permission", "HINT"}},
        ExplainCase{"another_products_refusal_is_not_the_modules",
                    [](auto& r, auto& e, auto&) {
                        // The refused interface belongs to a 289, so it says nothing about 261,
                        // which is simply not there.
                        r.interfaces = {module_interface("m289", 0x289), mouse_interface()};
                        r.interfaces[0].refuse_open = true;
                        e.denied = {"m289"};
                        failed(0x261);
                    },
                    0x261, FailureKind::NotFound, {"module 261 not found"}, {"permission"}},
        ExplainCase{"a_write_failed",
                    [](auto& r, auto&, auto&) {
                        plugged(r);
                        r.failing_writes = 1;
                        failed(0x261);
                    },
                    0x261, FailureKind::WriteFailed, {"writing to module 261 at " + kPath261 + " failed: Broken pipe"},
                    {}},
        ExplainCase{"a_write_failed_before_the_latest_search_is_old_news",
                    [](auto& r, auto&, auto&) {
                        plugged(r);
                        r.failing_writes = 1;
                        failed(0x261);
                        // Mouse and keyboard remain, hence the 2 in the message. The new search
                        // replaces what the one before it left, its write failure included.
                        r.interfaces.pop_back();  // unplugged: the next call searches again
                        failed(0x261);
                    },
                    0x261, FailureKind::NotFound, {"module 261 not found among the 2 HID interfaces the system lists"},
                    {"writing"}},
        ExplainCase{"the_list_is_unavailable",
                    [](auto& r, auto&, auto&) {
                        r.list_unavailable = true;
                        failed(0x261);
                    },
                    0x261, FailureKind::ListUnavailable,
                    {"the list of HID interfaces is unavailable: No such file or directory"}, {"not found"}},
        ExplainCase{"a_write_failure_comes_before_a_later_searchs_unavailable_list",
                    [](auto& r, auto&, auto&) {
                        plugged(r);
                        // Opens the slot of 261 while the list can still be had, so that the last
                        // write needs no search.
                        succeeded(0x261);
                        r.list_unavailable = true;
                        failed(0x289);  // a search for another module, which cannot list
                        r.failing_writes = 1;
                        failed(0x261);  // the open slot is written without a search
                    },
                    0x261, FailureKind::WriteFailed, {"writing to module 261"}, {"unavailable"}},
        ExplainCase{"a_refusal_comes_before_a_write_failure_of_the_same_search",
                    [](auto& r, auto& e, auto&) {
                        // Both units are tried in one search: the first refuses to open, the
                        // second opens and its write fails. Of these two causes the refusal is the
                        // one told.
                        r.interfaces = {module_interface("first", 0x261, 0), module_interface("second", 0x261, 1)};
                        r.interfaces[0].refuse_open = true;
                        e.denied = {"first"};
                        r.failing_writes = 1;
                        failed(0x261);  // the second unit is opened and its write fails
                    },
                    0x261, FailureKind::NoPermission, {"no permission"}, {"writing"}},
        ExplainCase{"not_found_counts_every_interface",
                    [](auto& r, auto&, auto&) {
                        plugged(r);
                        failed(0x289);
                    },
                    0x289, FailureKind::NotFound, {"module 289 not found among the 3 HID interfaces the system lists"},
                    {}},
        ExplainCase{"no_interface_at_all_points_at_the_system",
                    [](auto& r, auto&, auto&) {
                        r.interfaces.clear();
                        failed(0x261);
                    },
                    0x261, FailureKind::NotFound, {"module 261 not found: the system lists no HID interface at all"},
                    {"among"}},
        ExplainCase{"one_interface_is_named_so",
                    [](auto& r, auto&, auto&) {
                        r.interfaces = {mouse_interface()};
                        failed(0x261);
                    },
                    0x261, FailureKind::NotFound, {"module 261 not found among the one HID interface the system lists"},
                    {}},
        ExplainCase{"another_unit_not_found_counts_the_hidden_ones_too",
                    [](auto& r, auto&, auto& w) {
                        plugged(r);
                        // The module plugged in has the serial S-m261, so this selection hides it
                        // from the search; the count of 3 still includes it.
                        w.select_unit({0x261, "S-other", ""});
                        failed(0x261);
                    },
                    0x261, FailureKind::NotFound,
                    {"module 261 with serial S-other not found among the 3 HID interfaces the system lists"}, {}}),
    case_name<ExplainCase>);

TEST_F(WatchedHidTest, a_selected_unit_is_the_only_one_of_its_product_the_search_finds) {
    recording.interfaces = {module_interface("first", 0x261, 0), mouse_interface(),
                            module_interface("second", 0x261, 1)};
    // Both units of 261 are present, and the one listed first has to be passed over: only the
    // second is opened. interfaces() still counts all three, the hidden unit and the mouse
    // included.
    watched.select_unit({0x261, "S-second", ""});
    ASSERT_TRUE(high(0x261));
    EXPECT_EQ(recording.open_labels(), std::vector<std::string>{"second"});
    EXPECT_EQ(watched.interfaces(), 3u);
}

// One selection per product ID: selecting a unit of 289 leaves 261's as it was.
TEST_F(WatchedHidTest, each_product_id_keeps_its_own_unit_selection) {
    recording.interfaces = {module_interface("first", 0x261, 0), module_interface("second", 0x261, 1),
                            module_interface("a289", 0x289, 2), module_interface("b289", 0x289, 3)};
    watched.select_unit({0x261, "S-second", ""});
    watched.select_unit({0x289, "S-b289", ""});
    // In both products the chosen unit is listed second, so a search that took the first one found
    // would show in the labels.
    ASSERT_TRUE(high(0x261));
    ASSERT_TRUE(high(0x289));
    EXPECT_EQ(recording.open_labels(), (std::vector<std::string>{"second", "b289"}));
    watched.select_unit({0x261, "", ""});  // 261's ends; 289's stays
    // Selecting with empty strings is how a selection ends: any() is true when no particular unit
    // is asked for.
    EXPECT_TRUE(watched.selection(0x261).any());
    EXPECT_EQ(watched.selection(0x289).serial, "S-b289");
}

}  // namespace
}  // namespace kestrum::test
