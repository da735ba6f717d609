// When the status bar paints the input line: at once after a quiet spell, then at most
// once a timer period, the latest line, until a tick finds nothing new.
#include "app/input_line_pacing.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kestrum::InputLinePacing;

// One event per letter: L a line, T a tick, C the window closed. The answers as letters:
// N paint now, F hold (the first line since the last paint), H hold, P paint the held
// line, S stop the timer, - (close: no answer).
std::string run(const std::string& events) {
    InputLinePacing pacing;
    std::string answers;
    for (char e : events) {
        if (e == 'L') {
            const InputLinePacing::Line line = pacing.line();
            answers += line == InputLinePacing::Line::PaintNow       ? 'N'
                       : line == InputLinePacing::Line::StartHolding ? 'F'
                                                                     : 'H';
        }
        if (e == 'T') answers += pacing.tick() == InputLinePacing::Tick::Paint ? 'P' : 'S';
        if (e == 'C') {
            pacing.closed();
            answers += '-';
        }
    }
    return answers;
}

TEST(InputLinePacing, PaintsTheFirstLineAtOnceTheLatestOnTheNextTickAndThenStops) {
    struct Case {
        const char* name;
        const char* events;
        const char* answers;
    } cases[] = {
        {"one line: painted at once, the next tick stops", "LT", "NS"},
        {"lines between ticks: one paint for all of them", "LLLLTT", "NFHHPS"},
        {"input that goes on: a paint per tick", "LLTLTLLTT", "NFPFPFHPS"},
        {"a quiet tick in between stops; the next line paints at once", "LTLLTT", "NSNFPS"},
        {"held lines are painted before the timer stops", "LLTTLT", "NFPSNS"},
        {"closing forgets the timer and what was held", "LLCLLT", "NF-NFP"},
        {"closing while quiet", "CLT", "-NS"},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.events), c.answers) << c.name;
}

TEST(InputLinePacing, TheTimerRunsFromTheFirstLineUntilTheQuietTick) {
    InputLinePacing pacing;
    EXPECT_FALSE(pacing.timer_running());
    pacing.line();
    EXPECT_TRUE(pacing.timer_running());
    pacing.line();
    EXPECT_EQ(pacing.tick(), InputLinePacing::Tick::Paint);
    EXPECT_TRUE(pacing.timer_running());
    EXPECT_EQ(pacing.tick(), InputLinePacing::Tick::Stop);
    EXPECT_FALSE(pacing.timer_running());
    pacing.line();
    pacing.closed();
    EXPECT_FALSE(pacing.timer_running());
}

TEST(InputLinePacing, APeriodIsAFrameOrFiftyPaintsWhicheverIsLonger) {
    struct Case {
        unsigned long long micros;
        unsigned period_ms;
    } cases[] = {
        {0, 16},          {320, 16},    {321, 17},  // 16.05 ms rounds up
        {1000, 50},       {1234, 62},   {4980, 249},
        {4981, 250},      {20000, 250}, {250000, 250},  // slow paints: four a second, never fewer
        {~0ull / 2, 250}, {~0ull, 250},                 // no overflow
    };
    for (const Case& c : cases) EXPECT_EQ(InputLinePacing::period_for(c.micros), c.period_ms) << c.micros;

    InputLinePacing pacing;
    EXPECT_EQ(pacing.period_ms(), InputLinePacing::kFrameMs);
    pacing.painted(2000);
    EXPECT_EQ(pacing.period_ms(), 100u);
    pacing.painted(100);
    EXPECT_EQ(pacing.period_ms(), InputLinePacing::kFrameMs);  // back to the frame
}

}  // namespace
