// The signal layer on times the tests hand in: edges and glitches of the input lines with
// and without debounce, the steps of a pattern, and the player's schedule.
#include <gtest/gtest.h>

#include "tests/support/case_name.h"

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "signal/edges.h"
#include "signal/player.h"
#include "signal/steps.h"

namespace kestrum::test {
namespace {

using namespace kestrum::signal;

// ---- Edges ------------------------------------------------------------------------------

struct Sample {
    // Held in milliseconds although the type is Micros; the test multiplies by 1000 before it
    // calls the detector.
    Micros t_ms;
    std::uint8_t lines;
};

struct EdgeCase {
    std::string name;
    Micros debounce_ms;
    std::vector<Sample> samples;  // of module 0x261
    Micros end_ms;                // advanced to at the end
    std::string edges;            // "LINE:rising@T_MS ..." in the order given
    std::string counts;           // "LINE:R/F/G ..." of lines 0 and 1
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// EdgeCase; a failing case is then shown by its name.
void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

// Besides building the text it checks each event, with the module id fixed to 0x261, so events of
// another module would fail here. Times are cut to whole milliseconds.
std::string text_of(const std::vector<EdgeEvent>& edges) {
    std::ostringstream out;
    for (const EdgeEvent& e : edges) {
        out << (out.tellp() > 0 ? " " : "") << e.line << ':' << edge_name(e.edge) << '@' << e.t_us / 1000;
        EXPECT_EQ(e.level(), e.edge == Edge::Rising ? 1 : 0);
        EXPECT_EQ(e.product_id, 0x261);
    }
    return out.str();
}

class EdgeCases : public ::testing::TestWithParam<EdgeCase> {};

// Feeds all samples first and only then advances the clock, so a change still waiting after the
// last sample can be confirmed by time alone.
TEST_P(EdgeCases, GiveTheEdgesAndCounts) {
    const EdgeCase& c = GetParam();
    EdgeDetector detector(c.debounce_ms * 1000);
    std::vector<EdgeEvent> edges;
    for (const Sample& s : c.samples) detector.sample(0x261, s.lines, s.t_ms * 1000, &edges);
    detector.advance(c.end_ms * 1000, &edges);
    EXPECT_EQ(text_of(edges), c.edges);
    std::ostringstream counts;
    for (int line = 0; line < 2; ++line) {
        const LineCounts n = detector.counts(0x261, line);
        counts << (line ? " " : "") << line << ':' << n.rising << '/' << n.falling << '/' << n.glitches;
    }
    EXPECT_EQ(counts.str(), c.counts);
    // This ties end_ms to the samples: it must lie at least one debounce time after the last
    // change. With a fall at 300 ms and 100 ms of debounce, 400 is the earliest end that passes.
    EXPECT_EQ(detector.next_due(), kNever) << "a change still waits at the end";
}

INSTANTIATE_TEST_SUITE_P(
    Detector, EdgeCases,
    ::testing::Values(
        // The first report only sets the levels.
        EdgeCase{"first_report_sets_the_levels", 0, {{0, 0x03}}, 10, "", "0:0/0/0 1:0/0/0"},
        EdgeCase{"without_debounce_every_change",
                 0,
                 {{0, 0x00}, {5, 0x01}, {6, 0x00}, {9, 0x03}},
                 10,
                 "0:rising@5 0:falling@6 0:rising@9 1:rising@9",
                 "0:2/1/0 1:1/0/0"},
        // A pulse shorter than the debounce time is a glitch, dropped; a long one two edges
        // with the times the line changed.
        EdgeCase{"short_pulse_is_a_glitch",
                 100,
                 {{0, 0x00}, {200, 0x01}, {210, 0x00}, {400, 0x01}, {700, 0x00}},
                 1000,
                 "0:rising@400 0:falling@700",
                 "0:1/1/1 1:0/0/0"},
        // Exactly the debounce time counts as held.
        EdgeCase{"held_exactly_the_debounce_time",
                 100,
                 {{0, 0x00}, {200, 0x02}, {300, 0x00}},
                 400,
                 "1:rising@200 1:falling@300",
                 "0:0/0/0 1:1/1/0"},
        // A change confirmed by the passing of time alone, without another report.
        EdgeCase{"confirmed_by_time", 50, {{0, 0x00}, {10, 0x01}}, 60, "0:rising@10", "0:1/0/0 1:0/0/0"},
        // The same level reported again does not restart the wait.
        EdgeCase{"repeat_report_keeps_the_wait",
                 50,
                 {{0, 0x00}, {10, 0x01}, {40, 0x01}},
                 60,
                 "0:rising@10",
                 "0:1/0/0 1:0/0/0"},
        // Two lines, each on its own: line 1 glitches while line 0 changes for good.
        EdgeCase{"lines_apart", 30, {{0, 0x00}, {10, 0x03}, {20, 0x01}}, 100, "0:rising@10", "0:1/0/0 1:0/0/1"},
        // A low glitch on a high line.
        EdgeCase{"low_glitch",
                 30,
                 {{0, 0x01}, {10, 0x00}, {11, 0x01}, {100, 0x00}},
                 200,
                 "0:falling@100",
                 "0:0/1/1 1:0/0/0"}),
    case_name<EdgeCase>);

// The rise at 10'000 would be due at 60'000. Had the waiting change outlived forget(), or had the
// old low level been kept for the next report to differ from, the later calls would give a rising
// edge.
TEST(Edges, UnplugForgetsTheLevelsAndTheWaitingChange) {
    EdgeDetector detector(50'000);
    std::vector<EdgeEvent> edges;
    detector.sample(0x261, 0x00, 0, &edges);
    detector.sample(0x261, 0x01, 10'000, &edges);
    detector.forget(0x261);
    EXPECT_FALSE(detector.known(0x261));
    detector.sample(0x261, 0x01, 100'000, &edges);  // sets the levels again
    detector.advance(1'000'000, &edges);
    EXPECT_TRUE(edges.empty());
    EXPECT_EQ(detector.counts(0x261, 0).rising, 0u);
}

// Module 0x261 keeps the constructor's debounce of 0, while set_debounce() gives 0x289 its own
// before its first report.
TEST(Edges, ModulesApartEachWithItsDebounce) {
    EdgeDetector detector(0);
    detector.set_debounce(0x289, 100'000);
    std::vector<EdgeEvent> edges;
    detector.sample(0x261, 0x00, 0, &edges);
    detector.sample(0x289, 0x00, 0, &edges);
    detector.sample(0x289, 0x80, 10'000, &edges);
    detector.sample(0x261, 0x80, 20'000, &edges);
    ASSERT_EQ(edges.size(), 1u);  // 261 at once; 289 waits its 100 ms
    EXPECT_EQ(edges[0].product_id, 0x261);
    // The change at 10'000 plus the debounce of 100'000.
    EXPECT_EQ(detector.next_due(), 110'000u);
    detector.advance(110'000, &edges);
    ASSERT_EQ(edges.size(), 2u);
    EXPECT_EQ(edges[1].product_id, 0x289);
    EXPECT_EQ(edges[1].line, 7);
    // The event carries the time the line changed, not the 110'000 at which it was confirmed.
    EXPECT_EQ(edges[1].t_us, 10'000u);
    EXPECT_EQ(detector.modules(), (std::vector<std::uint16_t>{0x261, 0x289}));
}

// The fall at 2 can be counted only if the high level from before restart() is still known; after
// forget() the same report would merely set the levels.
TEST(Edges, RestartCountsFromZeroAndKeepsTheLevels) {
    EdgeDetector detector(0);
    std::vector<EdgeEvent> edges;
    detector.sample(0x261, 0x00, 0, &edges);
    detector.sample(0x261, 0x01, 1, &edges);
    detector.restart(0x261);
    EXPECT_EQ(detector.counts(0x261, 0).rising, 0u);
    detector.sample(0x261, 0x00, 2, &edges);
    EXPECT_EQ(detector.counts(0x261, 0).falling, 1u);
}

// Names are matched with their case, and 0 stands for a name that is not known, the empty one
// included.
TEST(Edges, KindsByName) {
    EXPECT_EQ(parse_edge_kinds("rising"), kRisingEdges);
    EXPECT_EQ(parse_edge_kinds("falling"), kFallingEdges);
    EXPECT_EQ(parse_edge_kinds("both"), kBothEdges);
    EXPECT_EQ(parse_edge_kinds("Rising"), 0u);
    EXPECT_EQ(parse_edge_kinds(""), 0u);
}

// ---- Pattern steps ------------------------------------------------------------------------

struct PatternCase {
    std::string name;
    std::string text;
    std::string read;  // "L@MS ..." or, refused, a part of the message
    bool ok;
};

void PrintTo(const PatternCase& c, std::ostream* os) { *os << c.name; }

class PatternCases : public ::testing::TestWithParam<PatternCase> {};

// The flag ok picks which half of the contract is checked: the steps read with no error text, or
// no steps and a message.
TEST_P(PatternCases, AreReadOrRefused) {
    const PatternCase& c = GetParam();
    // Starts with a leftover step to show that parse_pattern() replaces the contents: it must be
    // gone after a success and after a refusal alike.
    std::vector<PatternStep> steps{{true, 5}};
    std::string error;
    ASSERT_EQ(parse_pattern(c.text, &steps, &error), c.ok) << error;
    if (c.ok) {
        std::ostringstream read;
        for (const PatternStep& s : steps) read << (read.tellp() > 0 ? " " : "") << s.level << '@' << s.ms;
        EXPECT_EQ(read.str(), c.read);
        EXPECT_TRUE(error.empty());
    } else {
        EXPECT_TRUE(steps.empty());
        EXPECT_NE(error.find(c.read), std::string::npos) << error;
        // rfind() from position 0 is a test for a prefix, so each refusal must open with the
        // quoted step even where the case names only a later part of the message.
        EXPECT_EQ(error.rfind("pattern step '", 0), 0u) << error;
    }
}

// The limits are tried from both sides: 999999999 is read, 1000000000 and 0 are refused. A
// trailing comma leaves an empty step, quoted as ''. Blanks are not trimmed, so ' 0' is no level,
// and in "1@5,2@5" the message quotes the second step, the one at fault.
INSTANTIATE_TEST_SUITE_P(
    Steps, PatternCases,
    ::testing::Values(PatternCase{"three", "1@100ms,0@50ms,1@200ms", "1@100 0@50 1@200", true},
                      PatternCase{"bare_milliseconds", "0@7", "0@7", true},
                      PatternCase{"longest", "1@999999999ms", "1@999999999", true},
                      PatternCase{"empty", "", "'': a step is LEVEL@TIME", false},
                      PatternCase{"trailing_comma", "1@10,", "'': a step is LEVEL@TIME", false},
                      PatternCase{"no_time", "1", "'1': a step is LEVEL@TIME", false},
                      PatternCase{"zero_time", "1@0ms", "'1@0ms': the time is 1 to 999999999 milliseconds", false},
                      PatternCase{"seconds", "1@2s", "'1@2s': the time is", false},
                      PatternCase{"too_long", "1@1000000000", "the time is", false},
                      PatternCase{"level_two", "1@5,2@5", "'2@5': the level is 1 (high) or 0 (low)", false},
                      PatternCase{"level_word", "high@5", "'high@5': the level is", false},
                      PatternCase{"blank", "1@5, 0@5", "' 0@5': the level is", false},
                      PatternCase{"negative_time", "1@-5", "'1@-5': the time is", false}),
    case_name<PatternCase>);

// ---- The player ---------------------------------------------------------------------------

// A clock that jumps to every time waited for, and a stop after some waits.
struct FakeTime {
    // Starts away from zero, so that times reported relative to the start of the play differ from
    // clock readings.
    Micros now = 5'000'000;
    // Number of waits that succeed before one reports a stop; 1000 is more than the patterns here
    // need.
    int waits_left = 1000;
    // The clock does not apply this itself; the send callback of a test has to add it to now.
    Micros late_us = 0;  // every report takes this long to write
    // Both functions capture this, so the FakeTime must outlive the clock and stay where it is.
    PlayClock clock() {
        return {[this] { return now; },
                [this](Micros until) {
                    // Checked before time moves, so an interrupted wait leaves now unchanged.
                    if (waits_left-- <= 0) return false;
                    // A wait for a time already past returns at once and never turns the clock
                    // back.
                    if (until > now) now = until;
                    return true;
                }};
    }
};

TEST(Player, EachStepDueAtTheSumOfTheTimesBefore) {
    FakeTime time;
    time.late_us = 3'000;
    std::vector<bool> sent;
    std::vector<PlayedStep> played;
    const PlayResult result = play_pattern(
        {{true, 100}, {false, 50}}, 2, time.clock(),
        [&](bool level) {
            sent.push_back(level);
            time.now += time.late_us;  // a write that takes 3 ms does not shift the schedule
            return true;
        },
        [&](const PlayedStep& s) { played.push_back(s); });
    EXPECT_EQ(sent, (std::vector<bool>{true, false, true, false}));
    ASSERT_EQ(played.size(), 4u);
    // Two rounds of 100 ms and 50 ms: 0, 100, 100 + 50 = 150, then 150 + 100 = 250 ms, counted
    // from the start of the play.
    const Micros due[] = {0, 100'000, 150'000, 250'000};
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(played[k].due_us, due[k]) << k;
        // The sent time includes the 3 ms of the write. It stays 3 ms behind for each step; waits
        // counted from the end of the previous write would let the delay grow.
        EXPECT_EQ(played[k].sent_us, due[k] + 3'000) << k;
        EXPECT_EQ(played[k].index, k);
        EXPECT_EQ(played[k].round, k / 2);
    }
    EXPECT_EQ(result.steps, 4u);
    EXPECT_EQ(result.total, 4u);
    EXPECT_FALSE(result.interrupted);
    // The last step is due at 250 ms and lasts 50 ms, so play_pattern() returns 300 ms after the
    // start.
    EXPECT_EQ(time.now, 5'000'000u + 300'000u) << "the last step is held for its time";
}

// All steps are high, so the low level at the end can come only from the interruption. There is a
// wait before each step, the first included, so two waits let two steps out.
TEST(Player, InterruptedDrivesTheOutputLow) {
    FakeTime time;
    time.waits_left = 2;  // the third wait is interrupted
    std::vector<bool> sent;
    const PlayResult result = play_pattern({{true, 100}, {true, 50}, {true, 10}}, 1, time.clock(), [&](bool level) {
        sent.push_back(level);
        return true;
    });
    EXPECT_EQ(sent, (std::vector<bool>{true, true, false}));
    EXPECT_TRUE(result.interrupted);
    EXPECT_TRUE(result.left_low);
    // The closing low write is not counted as a step.
    EXPECT_EQ(result.steps, 2u);
}

// The one wait allowed is spent before the step; the next, which holds it for 100 ms, is stopped.
// Though no step is left to send, the play counts as interrupted and the output goes low.
TEST(Player, InterruptedWhileTheLastStepIsHeld) {
    FakeTime time;
    time.waits_left = 1;
    std::vector<bool> sent;
    const PlayResult result = play_pattern({{true, 100}}, 1, time.clock(), [&](bool level) {
        sent.push_back(level);
        return true;
    });
    EXPECT_EQ(sent, (std::vector<bool>{true, false}));
    EXPECT_TRUE(result.interrupted);
}

// The second write returns false. A count of exactly 2 shows that neither the third step nor a
// closing low level is written after that, and the failed step is still included in result.steps.
TEST(Player, AFailedWriteStopsThePlay) {
    FakeTime time;
    int writes = 0;
    const PlayResult result =
        play_pattern({{true, 10}, {false, 10}, {true, 10}}, 1, time.clock(), [&](bool) { return ++writes < 2; });
    EXPECT_EQ(writes, 2);
    EXPECT_TRUE(result.failed);
    EXPECT_FALSE(result.interrupted);
    EXPECT_EQ(result.steps, 2u);
}

}  // namespace
}  // namespace kestrum::test
