// The module's own behaviour with the time passed in: the input report's bytes, blinking,
// wiring, stuck lines, when the module reports, unplug-after and the answer delay.
#include "device/module_behaviour.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace kestrum::device {
namespace {

using Report = std::array<std::uint8_t, kOutputReportLength>;

// 00 55 AA 'E' blink k1 k2 k3 k4: codes 1..4 high (or blinking), -1..-4 low.
Report output_report(std::uint8_t blink, int k1, int k2 = 0, int k3 = 0, int k4 = 0) {
    return {0, kReportSync1, kReportSync2, kCommandOutput, blink,
            static_cast<std::uint8_t>(k1), static_cast<std::uint8_t>(k2),
            static_cast<std::uint8_t>(k3), static_cast<std::uint8_t>(k4)};
}

Report input_request() { return {0, kReportSync1, kReportSync2, kCommandInput, kInputArgumentRequest, 0, 0, 0, 0}; }

std::uint8_t lines_of(const InputReport& r) { return r[kInputLinesAt]; }

TEST(ModuleBehaviour, InputReportCarriesProductIdOutputLevelsLinesAndMask) {
    ModuleBehaviour m(0x12F4, 1000);
    m.receive(output_report(0, 1).data(), 1000);     // output 1 high
    m.receive(output_report(0x55, 3).data(), 1000);  // output 3 blinking 0.5 s/0.5 s, high first
    m.set_input_lines(0xA5, 1000);

    const InputReport high_phase = m.receive(input_request().data(), 1200).send.value();
    EXPECT_EQ(high_phase, (InputReport{0, 0x12, 0xF4, 0x05, 0xA5, 0xFF, 0, 0, 0}));
    // Half a second on, output 3 is in its low phase; output 1 stays high.
    EXPECT_EQ(m.input_report(1600), (InputReport{0, 0x12, 0xF4, 0x01, 0xA5, 0xFF, 0, 0, 0}));
    EXPECT_EQ(m.status_byte(2000), 0x05);  // a whole period on: high again
}

// Output 2 blinks 0.3 s high, 0.7 s low (blink byte 0x37), the report arriving at 1000 ms.
TEST(ModuleBehaviour, BlinkTimesComeFromTheNibblesAndStartHighWhenTheReportArrives) {
    ModuleBehaviour m(0x0105, 0);
    m.receive(output_report(0x37, 2).data(), 1000);
    EXPECT_EQ(m.output_state(1).mode, OutputMode::Blink);
    EXPECT_EQ(m.output_state(1).since_ms, 1000u);

    struct Case {
        std::uint64_t at_ms;
        bool high;
        std::uint64_t next_change_ms;
    };
    const Case cases[] = {
        {1000, true, 300}, {1150, true, 150}, {1299, true, 1},  {1300, false, 700},
        {1650, false, 350}, {1999, false, 1}, {2000, true, 300}, {2300, false, 700},
        {11000, true, 300},  // ten periods on
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at_ms);
        EXPECT_EQ(m.output_level(1, c.at_ms), c.high);
        EXPECT_EQ(m.status_byte(c.at_ms), c.high ? 0x02 : 0x00);
        EXPECT_EQ(m.next_output_change(c.at_ms), c.next_change_ms);
    }

    // A new blink report starts the phase again, high, at its own arrival.
    m.receive(output_report(0x37, 2).data(), 1400);
    EXPECT_TRUE(m.output_level(1, 1400));
    EXPECT_FALSE(m.output_level(1, 1700));
}

TEST(ModuleBehaviour, ANibbleOfZeroHoldsTheOutputAndNothingChangesByItself) {
    struct Case {
        std::uint8_t blink;
        bool high;
    };
    for (const Case c : {Case{0x30, true}, Case{0x07, false}}) {
        SCOPED_TRACE(static_cast<int>(c.blink));
        ModuleBehaviour m(0x0105, 0);
        m.receive(output_report(c.blink, 4).data(), 100);
        for (std::uint64_t at : {100u, 450u, 900u, 5000u}) EXPECT_EQ(m.output_level(3, at), c.high) << at;
        EXPECT_EQ(m.next_output_change(450), ModuleBehaviour::kNoChange);
    }
}

TEST(ModuleBehaviour, AWiredOutputDrivesItsLineOverWhatIsSetFromOutside) {
    ModuleBehaviour m(0x0105, 0);
    m.set_input_lines(0x01, 10);
    m.set_wire(0, 5, 10);  // output 1 (low) on line 5
    m.set_wire(2, 0, 10);  // output 3 (low) on line 0: pulls the line set from outside low
    EXPECT_EQ(m.wire(0), 5);
    EXPECT_EQ(m.input_levels(10), 0x00);
    EXPECT_EQ(m.input_lines(), 0x01);  // the lines as set from outside are kept

    const auto high = m.receive(output_report(0, 1).data(), 20);  // output 1 high
    ASSERT_TRUE(high.send.has_value());                           // the change is reported at once
    EXPECT_EQ(lines_of(*high.send), 0x20);

    m.set_wire(2, ModuleBehaviour::kNotWired, 30);
    EXPECT_EQ(m.input_levels(30), 0x21);
    EXPECT_THROW(m.set_wire(4, 0, 30), std::out_of_range);
    EXPECT_THROW(m.set_wire(0, 8, 30), std::out_of_range);
}

// Output 2 blinks 0.1 s high, 0.2 s low from 500 ms, wired to line 2; output 4 blinks faster
// but on no wire, so only next_output_change sees it.
TEST(ModuleBehaviour, AWiredBlinkingOutputChangesItsLineAndTickReportsItOnTime) {
    ModuleBehaviour m(0x0105, 0);
    m.set_wire(1, 2, 0);
    m.receive(output_report(0x11, 4).data(), 450);  // output 4: 0.1 s/0.1 s, unwired
    const auto started = m.receive(output_report(0x12, 2).data(), 500);
    ASSERT_TRUE(started.send.has_value());
    EXPECT_EQ(lines_of(*started.send), 0x04);

    struct Case {
        std::uint64_t at_ms;
        std::optional<std::uint8_t> reported;  // the lines tick() sends, if anything
        std::uint64_t next_ms;                 // what tick() returns
        std::uint64_t next_output_ms;          // next_output_change: output 4 counts too
    };
    const Case cases[] = {
        {500, std::nullopt, 100, 50}, {599, std::nullopt, 1, 1},  {600, 0x00, 200, 50},
        {700, std::nullopt, 100, 50}, {800, 0x04, 100, 50},       {900, 0x00, 200, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at_ms);
        std::vector<InputReport> sent;
        EXPECT_EQ(m.tick(c.at_ms, &sent), c.next_ms);
        if (c.reported) {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(lines_of(sent[0]), *c.reported);
            EXPECT_EQ(sent[0][kInputStatusAt] & 0x02, *c.reported ? 0x02 : 0x00);
        } else {
            EXPECT_TRUE(sent.empty());
        }
        EXPECT_EQ(m.next_output_change(c.at_ms), c.next_output_ms);
    }

    m.set_wire(1, ModuleBehaviour::kNotWired, 900);
    std::vector<InputReport> sent;
    EXPECT_EQ(m.tick(950, &sent), ModuleBehaviour::kNoChange);
}

// Line 3 driven from outside or by output 1 on a wire; a stuck line holds whatever drives it.
TEST(ModuleBehaviour, AStuckLineHoldsItsLevelWhateverDrivesIt) {
    struct Case {
        const char* name;
        bool wired;
        bool output_high;
        std::uint8_t outside;
        int stuck;
        std::uint8_t read;
    };
    const Case cases[] = {
        {"outside high, stuck low", false, false, 0x08, 0, 0x00},
        {"outside low, stuck high", false, false, 0x00, 1, 0x08},
        {"wire high, stuck low", true, true, 0x00, 0, 0x00},
        {"wire low, stuck high", true, false, 0x08, 1, 0x08},
        {"wire high, freed", true, true, 0x00, ModuleBehaviour::kNotStuck, 0x08},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModuleBehaviour m(0x0105, 0);
        m.set_input_lines(static_cast<std::uint8_t>(c.outside | 0x40), 0);
        if (c.wired) m.set_wire(0, 3, 0);
        m.receive(output_report(0, c.output_high ? 1 : -1).data(), 0);
        if (c.stuck == ModuleBehaviour::kNotStuck) m.set_stuck_input(3, (c.read >> 3) ^ 1, 0);  // held first
        m.set_stuck_input(3, c.stuck, 0);
        EXPECT_EQ(m.input_levels(0), c.read | 0x40);
        // A change of what drives the line leaves a stuck line alone.
        m.set_input_lines(static_cast<std::uint8_t>((c.outside ^ 0x08) | 0x40), 0);
        m.receive(output_report(0, c.output_high ? -1 : 1).data(), 0);
        if (c.stuck != ModuleBehaviour::kNotStuck) {
            EXPECT_EQ(m.input_levels(0), c.read | 0x40);
        }
    }
    ModuleBehaviour m(0x0105, 0);
    const auto stuck = m.set_stuck_input(6, 1, 0);  // reported at once
    ASSERT_TRUE(stuck.has_value());
    EXPECT_EQ(lines_of(*stuck), 0x40);
    EXPECT_THROW(m.set_stuck_input(8, 1, 0), std::out_of_range);
    EXPECT_THROW(m.set_stuck_input(0, 2, 0), std::out_of_range);
}

TEST(ModuleBehaviour, ReportsAChangeAtOnceOrOnlyWhenAskedWithReportChangesOff) {
    ModuleBehaviour m(0x0105, 0);
    const auto changed = m.set_input_lines(0x11, 10);
    ASSERT_TRUE(changed.has_value());
    EXPECT_EQ(lines_of(*changed), 0x11);
    EXPECT_FALSE(m.set_input_lines(0x11, 20).has_value());  // nothing changed

    m.set_report_changes(false);
    m.set_wire(0, 7, 30);
    EXPECT_FALSE(m.set_input_lines(0x13, 30).has_value());
    EXPECT_FALSE(m.receive(output_report(0, 1).data(), 40).send.has_value());  // output 1 drives line 7
    EXPECT_FALSE(m.set_stuck_input(0, 0, 50).has_value());
    std::vector<InputReport> sent;
    m.tick(60, &sent);
    EXPECT_TRUE(sent.empty());

    const auto asked = m.receive(input_request().data(), 70).send;
    ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(lines_of(*asked), 0x92);
    EXPECT_EQ((*asked)[kInputStatusAt], 0x01);
}

TEST(ModuleBehaviour, UnplugsOnceItHasReceivedTheGivenNumberOfReports) {
    for (const std::uint64_t after : {1u, 3u}) {
        SCOPED_TRACE(after);
        ModuleBehaviour m(0x0105, 0);
        m.receive(output_report(0, 1).data(), 0);  // counted before the fault is set
        m.receive(output_report(0, -1).data(), 0);
        m.set_unplug_after(after);
        for (std::uint64_t i = 1; i < after; ++i) {
            EXPECT_FALSE(m.receive(output_report(0, 2).data(), i).unplugged);
            EXPECT_TRUE(m.attached());
        }
        EXPECT_TRUE(m.receive(output_report(0, 3).data(), 10).unplugged);
        EXPECT_FALSE(m.attached());
        EXPECT_EQ(m.reports_received(), 2 + after);
        EXPECT_TRUE(m.output_level(2, 10));  // the last report still counts as received
        EXPECT_FALSE(m.set_input_lines(0xFF, 20).has_value());  // an unplugged module reports nothing

        m.set_attached(true);  // once only
        EXPECT_FALSE(m.receive(output_report(0, 4).data(), 30).unplugged);
        EXPECT_TRUE(m.attached());
    }
    ModuleBehaviour m(0x0105, 0);
    m.set_unplug_after(2);
    m.set_unplug_after(0);  // cancelled
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(m.receive(output_report(0, 1).data(), 0).unplugged);
    EXPECT_TRUE(m.attached());
}

TEST(ModuleBehaviour, AnswersEachInputRequestAfterTheAnswerDelay) {
    ModuleBehaviour m(0x0105, 0);
    m.set_answer_delay(50);
    EXPECT_FALSE(m.receive(input_request().data(), 1000).send.has_value());
    EXPECT_FALSE(m.receive(input_request().data(), 1020).send.has_value());
    m.set_report_changes(false);
    m.set_input_lines(0x3C, 1030);

    struct Case {
        std::uint64_t at_ms;
        std::size_t answers;
        std::uint64_t next_ms;
    };
    const Case cases[] = {{1030, 0, 20}, {1049, 0, 1}, {1050, 1, 20}, {1069, 0, 1}, {1070, 1, ModuleBehaviour::kNoChange}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at_ms);
        std::vector<InputReport> sent;
        EXPECT_EQ(m.tick(c.at_ms, &sent), c.next_ms);
        ASSERT_EQ(sent.size(), c.answers);
        for (const InputReport& r : sent) EXPECT_EQ(lines_of(r), 0x3C);  // the lines when answered
    }

    // Three requests due at once are answered together, in one tick; unplugging drops answers due.
    for (int i = 0; i < 3; ++i) m.receive(input_request().data(), 2000);
    std::vector<InputReport> sent;
    m.tick(2100, &sent);
    EXPECT_EQ(sent.size(), 3u);
    m.receive(input_request().data(), 3000);
    m.set_attached(false);
    m.set_attached(true);
    sent.clear();
    EXPECT_EQ(m.tick(3100, &sent), ModuleBehaviour::kNoChange);
    EXPECT_TRUE(sent.empty());

    // A request that reaches an unplugged module is not answered once it is back.
    m.set_attached(false);
    m.receive(input_request().data(), 3120);
    m.set_attached(true);
    sent.clear();
    EXPECT_EQ(m.tick(3200, &sent), ModuleBehaviour::kNoChange);
    EXPECT_TRUE(sent.empty());

    m.set_answer_delay(0);  // at once again
    EXPECT_TRUE(m.receive(input_request().data(), 3200).send.has_value());
}

}  // namespace
}  // namespace kestrum::device
