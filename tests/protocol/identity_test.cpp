// What names a module: the valid ranges and the device-path rule the search and
// kestrumctl share.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "module/usb_io_calls.h"
#include "protocol/identity.h"

namespace kestrum {
namespace {

// Checks how a device path is matched to a product, which IDs count as valid, and the texts that
// show a call and its result. Each path case goes through the strict reading, which accepts only
// IDs in the valid ranges, and where that names a product, the search's looser test must accept
// the path for it too. The other tests pin the limits of the looser test and compare the texts as
// whole strings.
struct PathCase {
    const char* name;
    const char* path;
    ProductId product;  // 0: names no module
};
void PrintTo(const PathCase& c, std::ostream* out) { *out << c.name; }

class PathRuleTest : public ::testing::TestWithParam<PathCase> {};

// Which product a path names, and the search's test agreeing with it.
TEST_P(PathRuleTest, names_the_product_the_search_would_open_it_for) {
    const PathCase& c = GetParam();
    // Starts at 0 so that a refused path must also leave 0 behind.
    ProductId product = 0;
    EXPECT_EQ(usb_io_path_product(c.path, &product), c.product != 0);
    EXPECT_EQ(product, c.product);
    // Checked in this direction only: the search looks at the slot byte and can accept a path that
    // the strict reading refuses.
    if (c.product != 0) {
        EXPECT_TRUE(usb_io_path_names(c.path, c.product));
    }
}

// The vendor and product must be in lower case, with four digits and an ID in the ranges. A first
// "pid_" that names no module does not end the reading: in "#pid_9999#vid_10f7&pid_0281" the
// second one counts.
INSTANTIATE_TEST_SUITE_P(
    Paths, PathRuleTest,
    ::testing::Values(
        PathCase{"windows", "\\\\?\\hid#vid_10f7&pid_0261#7&1a2b&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}", 0x261},
        PathCase{"linux", "/dev/hidraw3#vid_10f7&pid_028f&mi_00", 0x28F},
        PathCase{"hex_letter", "#vid_10f7&pid_026a", 0x26A}, PathCase{"upper_case_product", "#vid_10f7&pid_026A", 0},
        PathCase{"upper_case_vendor", "#VID_10F7&pid_0261", 0}, PathCase{"other_vendor", "#vid_845e&pid_0261", 0},
        PathCase{"outside_the_ranges", "#vid_10f7&pid_0270", 0}, PathCase{"three_digits", "#vid_10f7&pid_261", 0},
        PathCase{"second_pid_names_it", "#pid_9999#vid_10f7&pid_0281", 0x281}, PathCase{"no_pid", "#vid_10f7", 0}),
    [](const ::testing::TestParamInfo<PathCase>& tested) { return std::string(tested.param.name); });

TEST(PathRule, search_matches_by_slot_whatever_the_high_byte) {
    // The search writes "pid_02" and the slot byte, so 0x361 looks for pid_0261.
    EXPECT_TRUE(usb_io_path_names("#vid_10f7&pid_0261", 0x361));
    // The path repeats the ID exactly and still fails, because the high byte of 0x361 never
    // reaches the pattern.
    EXPECT_FALSE(usb_io_path_names("#vid_10f7&pid_0361", 0x361));
    EXPECT_STREQ(usb_io_product_pattern(0x26A).text, "pid_026a");
}

// Short IDs are padded with zeros, so 0x1 becomes "0001", and 0x845E is written in lower case as
// in the paths.
TEST(PathRule, path_ids_are_four_lower_case_digits) {
    EXPECT_EQ(usb_io_path_ids(0x10F7, 0x26A), "vid_10f7&pid_026a");
    EXPECT_EQ(usb_io_path_ids(0x845E, 0x1), "vid_845e&pid_0001");
}

TEST(Identity, valid_ranges_and_input_collection) {
    // The IDs just outside both ranges, then 0x10261, whose low 16 bits alone would be valid: the
    // check must use the full width.
    for (ProductId id : {0x260u, 0x270u, 0x280u, 0x290u, 0x10261u, 0u, 0xFFFFFFFFu}) {
        EXPECT_FALSE(usb_io_valid_product(id)) << std::hex << id;
    }
    for (ProductId id : {0x261u, 0x26Fu, 0x281u, 0x28Fu}) EXPECT_TRUE(usb_io_valid_product(id)) << std::hex << id;
    // Both numbers must match; each refusal below changes just one of them.
    EXPECT_TRUE(usb_io_is_input_collection(0xFF02, 0x80));
    EXPECT_FALSE(usb_io_is_input_collection(0xFF02, 0x81));
    EXPECT_FALSE(usb_io_is_input_collection(0xFF00, 0x80));
}

// The call texts, with the product IDs a dialog can produce (negative numbers in the list
// become IDs of 32 bits).
TEST(CallTexts, are_written_as_the_call_would_be) {
    EXPECT_EQ(usb_io_init_text(0x261), "usb_io_init(0x261);");
    EXPECT_EQ(usb_io_output_text(0x26A, 1), "usb_io_output(0x26A,0,1,0,0,0);");
    // The state is written as a signed decimal, while the ID is upper-case hexadecimal.
    EXPECT_EQ(usb_io_output_text(0x261, -4), "usb_io_output(0x261,0,-4,0,0,0);");
    // The blink byte has two digits, so 5 becomes 0x05; an ID is not padded, as 0x0 below shows.
    EXPECT_EQ(usb_io_blink_text(0x289, 0x05, 2), "usb_io_output(0x289,0x05,2,0,0,0);");
    EXPECT_EQ(usb_io_blink_text(0x289, 0xFF, 4), "usb_io_output(0x289,0xFF,4,0,0,0);");
    EXPECT_EQ(usb_in_request_text(0xFFFFFFFF), "usb_in_request(0xFFFFFFFF);");
    EXPECT_EQ(usb_io_reset_text(0), "usb_io_reset(0x0);");
}

// Any nonzero result reads as "True", -1 included. The text for a found ID uses lower-case
// hexadecimal, unlike the call texts above.
TEST(CallTexts, result_words) {
    EXPECT_STREQ(usb_io_result_word(1), "True");
    EXPECT_STREQ(usb_io_result_word(-1), "True");
    EXPECT_STREQ(usb_io_result_word(0), "False");
    EXPECT_EQ(usb_io_init_result_text(0), "Device not found");
    EXPECT_EQ(usb_io_init_result_text(0xFFFF), "Access denide");
    EXPECT_EQ(usb_io_init_result_text(0x26A), "0x26a");
    EXPECT_EQ(usb_io_wide_text(usb_io_init_result_text(0xFFFF)), L"Access denide");
}

}  // namespace
}  // namespace kestrum
