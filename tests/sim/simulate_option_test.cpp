// The --simulate[=LIST] option, shared by Kestrum.exe and kestrumctl.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "sim/simulate_option.h"

namespace kestrum {
namespace {

// "261,262,...": `count` distinct product IDs in hexadecimal, from 0x0001 on.
std::string distinct_ids(std::size_t count) {
    std::string text;
    // The decimal digits of i + 1000 are read as hexadecimal once 0x stands before them: i = 1
    // gives 0x1001 and i = 256 gives 0x1256. Different i give different digits, so the list holds
    // no duplicate, and the offset keeps the text at four digits up to i = 8999.
    for (std::size_t i = 1; i <= count; ++i) text += (i > 1 ? ",0x" : "0x") + std::to_string(i + 1000);
    return text;
}

struct SimulateCase {
    const char* name;
    std::string text;
    std::vector<std::uint16_t> ids;  // empty: refused
    const char* message = "";        // refused: a part of the message
};
void PrintTo(const SimulateCase& c, std::ostream* out) { *out << c.name; }

class ParseSimulateTest : public ::testing::TestWithParam<SimulateCase> {};

TEST_P(ParseSimulateTest, parses_or_refuses_with_a_message) {
    const SimulateCase& c = GetParam();
    // Starts with a leftover ID that no row expects, so a refusal must empty the vector and an
    // acceptance must replace its content instead of appending to it.
    std::vector<std::uint16_t> ids = {0x999};
    std::string error;
    const bool ok = parse_simulate_list(c.text, &ids, &error);
    // An empty expected list stands for a refusal, so a row that should be accepted has to name at
    // least one ID.
    EXPECT_EQ(ok, !c.ids.empty()) << error;
    EXPECT_EQ(ids, c.ids);
    // The return value and the error text must agree: the text is empty exactly when the list was
    // accepted.
    EXPECT_EQ(error.empty(), ok) << error;
    // Accepted rows keep the default message "", which find() locates at position 0 even in an
    // empty error, so this check needs no branch.
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
}

// Three digits without a prefix are read as hexadecimal, so 261 means 0x261; after 0x or 0X a
// value may have other lengths but must be nonzero and fit 16 bits. Duplicates are judged by
// value: 261 and 0x261 clash, while 261 and 0x361 share a low byte and are both kept. An empty
// text yields the default 0x261.
INSTANTIATE_TEST_SUITE_P(
    Lists, ParseSimulateTest,
    ::testing::Values(
        SimulateCase{"bare", "", {0x261}}, SimulateCase{"one", "261", {0x261}},
        SimulateCase{"three", "261,289,281", {0x261, 0x289, 0x281}}, SimulateCase{"hex", "0x26a", {0x26A}},
        SimulateCase{"hex_upper_and_list", "0X28F,261", {0x28F, 0x261}}, SimulateCase{"largest", "0xFFFF", {0xFFFF}},
        SimulateCase{"same_slot_other_id", "261,0x361", {0x261, 0x361}},
        SimulateCase{"trailing_comma", "261,", {}, "'' is not a product ID"},
        SimulateCase{"leading_comma", ",261", {}, "is not a product ID"},
        SimulateCase{"empty_item", "261,,289", {}, "is not a product ID"},
        SimulateCase{"two_digits", "26", {}, "'26' is not"}, SimulateCase{"four_digits", "2610", {}, "'2610' is not"},
        SimulateCase{"as_the_list_writes_it", "26A,28f", {0x26A, 0x28F}},
        SimulateCase{"leading_blank", " 261", {}, "is not"}, SimulateCase{"trailing_blank", "261 ", {}, "is not"},
        SimulateCase{"zero", "000", {}, "is not"}, SimulateCase{"bare_0x", "0x", {}, "is not"},
        SimulateCase{"hex_zero", "0x0", {}, "is not"}, SimulateCase{"beyond_16_bits", "0x10000", {}, "is not"},
        SimulateCase{"bad_hex_digit", "0x26g", {}, "is not"}, SimulateCase{"negative", "-261", {}, "is not"},
        SimulateCase{"word", "pid", {}, "is not"}, SimulateCase{"twice", "261,261", {}, "'261' is listed twice"},
        SimulateCase{"twice_in_two_forms", "261,289,0x261", {}, "'0x261' is listed twice"}),
    [](const ::testing::TestParamInfo<SimulateCase>& tested) { return std::string(tested.param.name); });

TEST(ParseSimulateList, takes_one_module_per_slot_and_no_more) {
    std::vector<std::uint16_t> ids;
    std::string error;
    ASSERT_TRUE(parse_simulate_list(distinct_ids(kUsbIoSlots), &ids, &error)) << error;
    EXPECT_EQ(ids.size(), kUsbIoSlots);
    EXPECT_EQ(ids.front(), 0x1001);
    EXPECT_EQ(ids.back(), 0x1256);  // "0x1256", the 256th

    // The vector still holds the IDs of the accepted call above, so the refusal has to clear them.
    // The message is compared with a literal 256 and must be changed together with kUsbIoSlots.
    EXPECT_FALSE(parse_simulate_list(distinct_ids(kUsbIoSlots + 1), &ids, &error));
    EXPECT_TRUE(ids.empty());
    EXPECT_NE(error.find("more than 256 modules"), std::string::npos) << error;
}

struct ArgumentCase {
    const char* name;
    const char* argument;
    SimulateArgument expected;
    std::vector<std::uint16_t> ids;
    const char* message = "";
};
void PrintTo(const ArgumentCase& c, std::ostream* out) { *out << c.name; }

class SimulateArgumentTest : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(SimulateArgumentTest, recognises_the_option_and_its_list) {
    const ArgumentCase& c = GetParam();
    std::vector<std::uint16_t> ids;
    std::string error;
    EXPECT_EQ(parse_simulate_argument(c.argument, &ids, &error), c.expected);
    EXPECT_EQ(ids, c.ids);
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    // An argument that is some other option is no error: it leaves the text empty, just as an
    // accepted one does, and a refusal is the one result that explains itself.
    EXPECT_EQ(error.empty(), c.expected != SimulateArgument::Refused) << error;
}

// A bare --simulate selects 0x261, but --simulate= with nothing after the sign is refused, so the
// two must be told apart before the list is parsed, where an empty text would be accepted. The row
// --simulated shows that a matching beginning is not enough.
INSTANTIATE_TEST_SUITE_P(
    Arguments, SimulateArgumentTest,
    ::testing::Values(ArgumentCase{"bare", "--simulate", SimulateArgument::Accepted, {0x261}},
                      ArgumentCase{"list", "--simulate=261,0x28a", SimulateArgument::Accepted, {0x261, 0x28A}},
                      ArgumentCase{
                          "empty_list", "--simulate=", SimulateArgument::Refused, {}, "list of product IDs is empty"},
                      ArgumentCase{"bad_list", "--simulate=2x1", SimulateArgument::Refused, {}, "'2x1' is not"},
                      ArgumentCase{"longer_name", "--simulated", SimulateArgument::Other, {}},
                      ArgumentCase{"other_option", "--json", SimulateArgument::Other, {}},
                      ArgumentCase{"single_dash", "-simulate", SimulateArgument::Other, {}}),
    [](const ::testing::TestParamInfo<ArgumentCase>& tested) { return std::string(tested.param.name); });

TEST(SimulatedBench, holds_the_listed_modules_among_two_foreign_interfaces) {
    sim::VirtualBench bench;
    populate_bench(bench, {0x261, 0x289});
    std::vector<std::string> paths;
    ASSERT_TRUE(bench.present_interfaces(&paths));
    ASSERT_EQ(paths.size(), 4u);
    std::vector<ProductId> named;
    for (const std::string& path : paths) {
        ProductId id = 0;
        // The foreign interfaces have to fail this lookup; the two modules are then left in the
        // order in which they were listed.
        if (usb_io_path_product(path.c_str(), &id)) named.push_back(id);
    }
    EXPECT_EQ(named, (std::vector<ProductId>{0x261, 0x289}));
}

}  // namespace
}  // namespace kestrum
