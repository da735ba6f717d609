// The module interface on one unit among modules of one product ID: two virtual modules
// 261 with serials of their own, each driven on its own node, from one thread and from two.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "host/backend.h"
#include "host/session.h"
#include "host/units.h"
#include "module/usb_io.h"

namespace kestrum::host {
namespace {

constexpr ProductId kModule = 0x261;

// Both units have the same product ID, so only the serial tells them apart; a report that went to
// the wrong node shows in the other unit's log.
class TwoUnits : public ::testing::Test {
protected:
    TwoUnits() : backend_({kModule, kModule}, host::SimulatedBackend::Settings{false, false, false}) {
        // Set before the session exists, so that no search of the session can meet the second unit
        // under another serial.
        bench().set_serial(1, "V0261B");
        session_ = std::make_unique<host::Session>(backend_);
        units_ = std::make_unique<Units>(*session_);
    }

    sim::VirtualBench& bench() { return *backend_.virtual_bench(); }

    // What unit `module` (0: V0261A, 1: V0261B) received, one meaning a report.
    std::vector<std::string> received(std::size_t module) {
        std::vector<std::string> meanings;
        // Holds the latest 64 reports at most, which is why the test with two threads counts with
        // reports_received().
        for (const sim::ReceivedReport& r : bench().log(module)) meanings.push_back(r.meaning);
        return meanings;
    }

    // The size of a value names the output and its sign the level, wherever it stands: out1 = -2
    // sends "output 2 low", and 0 commands nothing. Returns 1 when the unit was driven and 0 when
    // it was not found.
    int output(const std::string& serial, signed char out1, signed char out2 = 0, signed char out3 = 0,
               signed char out4 = 0, Failure* failure = nullptr) {
        Units::Call call;
        call.operation = Units::Operation::Output;
        call.outputs[0] = out1;
        call.outputs[1] = out2;
        call.outputs[2] = out3;
        call.outputs[3] = out4;
        Failure ignored;
        return units_->run(kModule, serial, call, failure ? failure : &ignored);
    }

    // Destroyed in reverse order: units_ before the session it works on, the session before its
    // backend.
    host::SimulatedBackend backend_;
    std::unique_ptr<host::Session> session_;
    std::unique_ptr<Units> units_;
};

using Log = std::vector<std::string>;

TEST_F(TwoUnits, each_unit_is_driven_on_its_own_node) {
    EXPECT_EQ(output("V0261A", 1), 1);
    EXPECT_EQ(output("V0261B", 2), 1);
    EXPECT_EQ(output("", 3), 1);  // the first found: V0261A, though the slot holds B's node
    EXPECT_EQ(output("V0261B", -2), 1);
    EXPECT_EQ(received(0), (Log{"output 1 high", "output 3 high"}));
    EXPECT_EQ(received(1), (Log{"output 2 high", "output 2 low"}));
    // Outputs 1 and 3 of A are bits 0 and 2, together 0x05; B's output 2 went high and low again,
    // which leaves 0x00.
    EXPECT_EQ(bench().status_byte(0), 0x05);
    EXPECT_EQ(bench().status_byte(1), 0x00);
}

TEST_F(TwoUnits, a_unit_that_is_not_there_is_not_found_by_its_serial_and_nothing_is_written) {
    Failure failure;
    EXPECT_EQ(output("V0261C", 1, 0, 0, 0, &failure), 0);
    EXPECT_EQ(failure.kind, FailureKind::NotFound);
    EXPECT_NE(failure.message.find("module 261 with serial V0261C not found"), std::string::npos) << failure.message;
    EXPECT_TRUE(received(0).empty());
    EXPECT_TRUE(received(1).empty());
}

TEST_F(TwoUnits, all_low_drives_each_unit_left_driven_low_on_its_own_node_once) {
    output("V0261A", 1);
    output("V0261B", 4);
    output("V0261B", -1, -2, -3, -4);  // B is low already: all_low leaves it alone
    units_->all_low();
    // A had only output 1 high, yet all four outputs are driven low, one report each and in this
    // order.
    const Log lows{"output 1 low", "output 2 low", "output 3 low", "output 4 low"};
    Log a{"output 1 high"};
    a.insert(a.end(), lows.begin(), lows.end());
    Log b{"output 4 high"};
    b.insert(b.end(), lows.begin(), lows.end());
    EXPECT_EQ(received(0), a);
    EXPECT_EQ(received(1), b);
    units_->all_low();  // nothing left driven
    EXPECT_EQ(received(0).size(), a.size());
}

TEST_F(TwoUnits, a_selection_made_for_the_four_operations_is_theirs_again_after_a_unit_call) {
    session_->select_unit({kModule, "V0261B", {}});
    ASSERT_EQ(usb_io_init(kModule), static_cast<int>(kModule));
    // A call for A comes in between; the usb_io_output() after it takes no serial, so it reaches B
    // only if the selection made above still holds.
    EXPECT_EQ(output("V0261A", 1), 1);
    EXPECT_EQ(usb_io_output(kModule, 0, 2, 0, 0, 0), 1);
    EXPECT_EQ(received(0), (Log{"output 1 high"}));
    EXPECT_EQ(received(1), (Log{"output 2 high"}));
}

TEST_F(TwoUnits, calls_from_two_threads_reach_their_own_units) {
    constexpr int kCalls = 3000;
    const auto drive = [&](const std::string& serial, signed char output) {
        // Even rounds drive the output high, odd ones low. The log shows only the end of 3000
        // reports, so it is searched for strays of the other thread, while the exact counts show
        // that no report was lost or went to the other unit.
        for (int i = 0; i < kCalls; ++i) {
            EXPECT_EQ(this->output(serial, i % 2 ? static_cast<signed char>(-output) : output), 1);
        }
    };
    std::thread a(drive, "V0261A", 1);
    std::thread b(drive, "V0261B", 2);
    a.join();
    b.join();
    for (const std::string& meaning : received(0)) EXPECT_EQ(meaning.rfind("output 1 ", 0), 0u) << meaning;
    for (const std::string& meaning : received(1)) EXPECT_EQ(meaning.rfind("output 2 ", 0), 0u) << meaning;
    EXPECT_EQ(bench().reports_received(0), static_cast<std::uint64_t>(kCalls));  // the log keeps the latest 64
    EXPECT_EQ(bench().reports_received(1), static_cast<std::uint64_t>(kCalls));
}

}  // namespace
}  // namespace kestrum::host
