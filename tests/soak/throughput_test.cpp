// The input throughput measurement's own path, at a modest size: every report the module
// sends at full speed reaches the status bar, is read there and is counted. (The speed
// itself is measured by kestrum_throughput, never asserted.)
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "throughput.h"

namespace kestrum::soak {

void PrintTo(SendMode mode, std::ostream* os) { *os << kestrum::soak::describe(mode); }

}  // namespace kestrum::soak

namespace {

using kestrum::soak::SendMode;

class InputThroughput : public testing::TestWithParam<SendMode> {};

std::string mode_name(const testing::TestParamInfo<SendMode>& param) {
    switch (param.param) {
    case SendMode::Interleaved:
        return "OneThread";
    case SendMode::SecondThread:
        return "SecondThread";
    case SendMode::Bursts:
        return "Bursts";
    case SendMode::ModulePace:
        return "ModulePace";
    }
    return "Unknown";
}

TEST_P(InputThroughput, NoReportIsDroppedAtFullSpeed) {
    const kestrum::soak::ThroughputResult r = kestrum::soak::measure_input_throughput(2000, GetParam());
    ASSERT_TRUE(r.dialog_created);
    EXPECT_FALSE(r.timed_out) << "the count stopped advancing";
    EXPECT_EQ(r.sent, 2000u);
    EXPECT_EQ(r.posted, r.sent) << "WM_INPUT messages lost on the way";
    EXPECT_EQ(r.decoded, r.sent) << "inputs whose report could no longer be read";
    EXPECT_EQ(r.shown_line, r.expected_line);
}

INSTANTIATE_TEST_SUITE_P(Modes, InputThroughput,
                         testing::Values(SendMode::Interleaved, SendMode::SecondThread, SendMode::Bursts,
                                         SendMode::ModulePace),
                         mode_name);

// Where several reports wait, the dialog shows only the last one's line: it must end on
// exactly the line and count of a dialog that shows every report as it comes. 600 reports
// end in a partial burst of 88.
TEST(InputThroughput, EndsOnTheLineOfOneReportAtATime) {
    const kestrum::soak::ThroughputResult one = kestrum::soak::measure_input_throughput(600, SendMode::Interleaved);
    ASSERT_TRUE(one.nothing_dropped());
    for (const SendMode mode : {SendMode::Bursts, SendMode::ModulePace, SendMode::SecondThread}) {
        for (const bool minimized : {false, true}) {
            const kestrum::soak::ThroughputResult r = kestrum::soak::measure_input_throughput(600, mode, minimized);
            EXPECT_EQ(r.shown_line, one.shown_line)
                << kestrum::soak::describe(mode) << (minimized ? ", minimised" : "");
            EXPECT_EQ(r.decoded, one.decoded) << kestrum::soak::describe(mode) << (minimized ? ", minimised" : "");
        }
    }
}

}  // namespace
