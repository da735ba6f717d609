// The wire protocol: what an output report asks, blink phases, product IDs as written.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "protocol/product_id.h"
#include "protocol/report.h"

namespace kestrum {

// Found by gtest beside the type.
void PrintTo(const OutputCommand& c, std::ostream* out) {
    *out << static_cast<int>(c.mode) << '/' << int{c.high_tenths} << '/' << int{c.low_tenths};
}

namespace {

// Checks how report bytes become commands for the four outputs, how a blink's phase follows from
// elapsed time, and how typed text becomes a product ID. Most tests run a table of inputs through
// one function and compare the whole result, including what a refused input leaves behind. The
// three short constants here keep the report table readable, with one entry for each output in
// order. The ID tests go from plain parsing to the range check and then to the hint for a number
// typed in decimal.
constexpr OutputCommand U{OutputMode::Unknown, 0, 0};
constexpr OutputCommand L{OutputMode::Low, 0, 0};
constexpr OutputCommand H{OutputMode::High, 0, 0};

struct ReportCase {
    const char* name;
    std::array<std::uint8_t, kOutputReportLength> report;
    std::array<OutputCommand, 4> outputs;
    // The defaults let a case that asks for neither a reset nor the inputs stop after its outputs.
    bool input_request = false;
    bool reset = false;
};
void PrintTo(const ReportCase& c, std::ostream* out) { *out << c.name; }

class ReportCommandsTest : public ::testing::TestWithParam<ReportCase> {};

// The outputs are compared as whole commands, so a blink with the right mode but wrong phase
// lengths fails too.
TEST_P(ReportCommandsTest, reads_what_the_report_asks_of_each_output) {
    const ReportCase& c = GetParam();
    const ReportCommands got = commands_of_report(c.report.data());
    EXPECT_EQ(got.outputs, c.outputs);
    EXPECT_EQ(got.input_request, c.input_request);
    EXPECT_EQ(got.reset, c.reset);
}

// In an 'E' report the value of a byte picks the output, not its place: 1 to 4 as signed numbers
// address an output, and the negative turns it low, so 0xFD is -3 and output 3 goes low. With 0x37
// before them, the codes 2 and 4 blink with 3 tenths high and 7 low, while 0xFF still means output
// 1 low. Codes such as 5, 0xFB (-5) and 0x80 (-128) change nothing.
INSTANTIATE_TEST_SUITE_P(
    Reports, ReportCommandsTest,
    ::testing::Values(
        ReportCase{"plain_high", {0, 0x55, 0xAA, 'E', 0, 1, 0, 0, 0}, {H, U, U, U}},
        ReportCase{"plain_low_by_value_not_position", {0, 0x55, 0xAA, 'E', 0, 0xFD, 0, 0, 0}, {U, U, L, U}},
        ReportCase{"blink_two_and_a_low",
                   {0, 0x55, 0xAA, 'E', 0x37, 2, 4, 0xFF, 0},
                   {L, {OutputMode::Blink, 3, 7}, U, {OutputMode::Blink, 3, 7}}},
        ReportCase{"unknown_codes_ignored", {0, 0x55, 0xAA, 'E', 0, 5, 0xFB, 0x80, 4}, {U, U, U, H}},
        ReportCase{"reset", {0, 0x55, 0xAA, 'G', 0, 0, 0, 0, 0}, {L, L, L, L}, false, true},
        ReportCase{"input_request", {0, 0x55, 0xAA, 'G', 1, 0, 0, 0, 0}, {U, U, U, U}, true},
        ReportCase{"unknown_G_argument", {0, 0x55, 0xAA, 'G', 2, 0, 0, 0, 0}, {U, U, U, U}},
        ReportCase{"bad_sync", {0, 0x55, 0xAB, 'E', 0, 1, 0, 0, 0}, {U, U, U, U}},
        ReportCase{"other_command", {0, 0x55, 0xAA, 'F', 0, 1, 0, 0, 0}, {U, U, U, U}}),
    [](const ::testing::TestParamInfo<ReportCase>& tested) { return std::string(tested.param.name); });

// The product ID goes high byte first, so 0x289 becomes 0x02 0x89, followed by the two argument
// bytes in order.
TEST(InputReport, is_laid_out_as_the_module_sends_it) {
    const auto r = input_report(0x289, 0x05, 0xA0);
    EXPECT_EQ(std::vector<std::uint8_t>(r.begin(), r.end()),
              (std::vector<std::uint8_t>{0, 0x02, 0x89, 0x05, 0xA0, 0xFF, 0, 0, 0}));
}

TEST(BlinkPhase, begins_high_and_counts_each_phase_to_its_end) {
    struct Case {
        // Phase lengths in tenths of a second: 3 stands for 300000 microseconds.
        std::uint8_t high, low;
        std::uint64_t elapsed_us;
        bool high_now;
        // Microseconds left in the current phase; 0 means that the level never changes.
        std::uint64_t next_us;
    };
    // With 3/7 the cycle is 1000000 long: at 299999 one microsecond of high is left, at 300000 low
    // begins, and at 1000000 the cycle starts again. With 15/1, 1550000 lies 50000 into the low
    // phase, so 50000 remain. A phase of length 0 gives a steady level, and 0/0 is low even though
    // its cycle has no length.
    const Case cases[] = {
        {3, 7, 0, true, 300000},       {3, 7, 299999, true, 1},      {3, 7, 300000, false, 700000},
        {3, 7, 999999, false, 1},      {3, 7, 1000000, true, 300000}, {15, 1, 1550000, false, 50000},
        {0, 5, 123456, false, 0},      {5, 0, 123456, true, 0},       {0, 0, 0, false, 0},
    };
    for (const Case& c : cases) {
        const BlinkPhase p = blink_phase(c.high, c.low, c.elapsed_us);
        // The int conversions make the stream print numbers; a std::uint8_t would come out as a
        // character.
        EXPECT_EQ(p.high, c.high_now) << int{c.high} << '/' << int{c.low} << " at " << c.elapsed_us;
        EXPECT_EQ(p.next_change_us, c.next_us) << int{c.high} << '/' << int{c.low} << " at " << c.elapsed_us;
    }
}

struct IdCase {
    const char* text;
    ProductId id;  // 0: not a product ID
};

TEST(ParseProductId, reads_what_the_list_prints_and_hexadecimal_with_0x) {
    // Without a prefix the text must be exactly three hexadecimal digits, so "609" is 0x609 and
    // both "26" and "2610" are refused. With 0x the value may go up to 0xFFFF. Zero, spaces and
    // signs are refused, but the module ranges are not checked here: "999" passes.
    const IdCase cases[] = {
        {"261", 0x261},    {"26A", 0x26A},   {"26a", 0x26A},   {"28F", 0x28F},   {"0x261", 0x261}, {"0X26a", 0x26A},
        {"0x1", 0x1},      {"0xFFFF", 0xFFFF}, {"609", 0x609}, {"999", 0x999},   {"", 0},          {"26", 0},
        {"2610", 0},       {"0x", 0},        {"0x0", 0},       {"000", 0},       {"0x10000", 0},   {" 261", 0},
        {"261 ", 0},       {"-261", 0},      {"+261", 0},      {"pid", 0},       {"0x26g", 0},     {"0x-1", 0},
    };
    for (const IdCase& c : cases) {
        // Reset for each case, so an ID from the case before cannot hide a refusal that leaves the
        // output unset.
        ProductId id = 0;
        EXPECT_EQ(parse_product_id(c.text, &id), c.id != 0) << "'" << c.text << "'";
        EXPECT_EQ(id, c.id) << "'" << c.text << "'";
    }
}

TEST(ParseModuleId, refuses_an_id_outside_the_ranges_with_the_one_range_text) {
    ProductId id = 0;
    std::string error;
    EXPECT_TRUE(parse_module_id("28F", &id, &error));
    EXPECT_EQ(id, 0x28Fu);
    // This text parses, so the error names the ranges; "2x9" below does not parse and gets the
    // text on how to write an ID.
    EXPECT_FALSE(parse_module_id("0x270", &id, &error));
    EXPECT_EQ(error, "0x270 is not a module's product ID (modules have 0x261 to 0x26F and 0x281 to 0x28F)");
    EXPECT_FALSE(parse_module_id("2x9", &id, &error));
    EXPECT_EQ(error, "'2x9' is not a product ID: write it as the list does (261, 26A) or in hexadecimal (0x261)");
}

// A hint needs a text that names no module in hexadecimal but does in decimal: 609 is 2*256 + 6*16
// + 1, or 0x261. "261" is already a module as written, and 999 is 0x3E7, outside the ranges both
// ways.
TEST(DecimalHint, names_the_module_a_decimal_reading_would_have_meant) {
    EXPECT_EQ(decimal_hint("609"), "609 in decimal is 0x261: did you mean 261?");
    EXPECT_EQ(decimal_hint("641"), "641 in decimal is 0x281: did you mean 281?");
    EXPECT_EQ(decimal_hint("261"), "") << "read as meant";
    EXPECT_EQ(decimal_hint("999"), "") << "999 is no module either way";
    EXPECT_EQ(decimal_hint("0x609"), "") << "hexadecimal, not a misreading";
    EXPECT_EQ(decimal_hint("26A"), "");
    EXPECT_EQ(decimal_hint(""), "");
}

TEST(ProductLabel, is_upper_case_hexadecimal_without_a_prefix) {
    EXPECT_EQ(product_label(0x261), "261");
    EXPECT_EQ(product_label(0x26A), "26A");
    EXPECT_EQ(product_hex(0x26A), "0x26A");
}

}  // namespace
}  // namespace kestrum
