// Decoding raw HID input into usb_in_report, the input line and its counter, in both
// record layouts, through a stand-in for the raw-input service.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "input/usb_in.h"
#include "platform/raw_input_platform.h"

using namespace kestrum;

namespace {

// GetRawInputData reports an error as (UINT)-1, which is this value.
constexpr std::uint32_t kFailed = 0xFFFFFFFFu;
// An arbitrary value; what matters is that FakeRawInput answers for this handle and no other.
constexpr RawInputHandle kInputHandle = 0x5150;

// A raw-input record as the service lays it out: header (type, size, device, wParam),
// then for HID the two counts and the report bytes; for other types `body` follows the
// header as it is.
std::vector<std::uint8_t> make_record(const RawInputLayout& layout, std::uint32_t type,
                                      const std::vector<std::uint8_t>& body, std::uint32_t size_hid = 0,
                                      std::uint32_t count = 0) {
    const bool hid = type == kRimTypeHid;
    // Only HID records have the two counts between header and data, so other bodies start right
    // after the header.
    const std::size_t start = hid ? layout.data_offset : layout.header_size;
    std::vector<std::uint8_t> record(start + body.size(), 0);
    // The offsets point into a byte array, and memcpy writes a 32-bit value there without
    // alignment or aliasing trouble.
    auto put = [&record](std::size_t at, std::uint32_t v) { std::memcpy(&record[at], &v, sizeof v); };
    put(0, type);
    put(4, static_cast<std::uint32_t>(record.size()));
    // The rest of the header is filled with a value that is not zero. In the 64-bit layout it
    // covers bytes 8 to 23, so a decoder that wrongly used the 32-bit offsets would find 0x77
    // bytes where it expects the counts at 16 and 20.
    std::fill(record.begin() + 8, record.begin() + layout.header_size, 0x77);  // hDevice, wParam
    if (hid) {
        put(layout.hid_offset, size_hid);
        put(layout.hid_offset + 4, count);
    }
    std::copy(body.begin(), body.end(), record.begin() + static_cast<std::ptrdiff_t>(start));
    return record;
}

// Answers like GetRawInputData(RID_INPUT) for one input handle holding `record`: the
// header size must match the layout, a null buffer asks for the size, and a buffer too
// small for the record fails and stays untouched.
class FakeRawInput final : public RawInputPlatform {
public:
    explicit FakeRawInput(RawInputLayout layout) : layout_(layout) {}

    RawInputLayout layout() const override { return layout_; }

    int register_devices(std::uint16_t usage_page, std::uint16_t usage_id, std::uint32_t flag_bits,
                         WindowHandle target) override {
        // Each call overwrites the saved arguments, so a test sees those of the last call,
        // whatever result it was given.
        ++registrations;
        page = usage_page;
        usage = usage_id;
        flags = flag_bits;
        window = target;
        return register_result;
    }

    std::uint32_t get_input_data(RawInputHandle input, void* buffer, std::uint32_t* size,
                                 std::uint32_t header_size) override {
        ++reads;
        // This looks at the buffer before anything is copied into it, and before the error checks,
        // so refused reads are recorded too. It reads *size bytes, so the caller must pass the
        // true length of its buffer.
        if (buffer != nullptr && size != nullptr) {
            const auto* b = static_cast<const std::uint8_t*>(buffer);
            buffer_was_zero = std::all_of(b, b + *size, [](std::uint8_t v) { return v == 0; });
        }
        if (size == nullptr || header_size != layout_.header_size || input != kInputHandle) return kFailed;
        // A size query returns 0, not the size, which goes out through the pointer.
        if (buffer == nullptr) {
            *size = static_cast<std::uint32_t>(record.size());
            return 0;
        }
        // This is what stops reports that are too long. In the 64-bit layout the buffer has 48
        // bytes: a 17-byte report makes a record of 32 + 17 = 49 and fails, while 16 bytes just
        // fit.
        if (*size < record.size()) return kFailed;
        std::memcpy(buffer, record.data(), record.size());
        return static_cast<std::uint32_t>(record.size());
    }

    std::vector<std::uint8_t> record;
    int register_result = 1;
    int registrations = 0;
    std::uint16_t page = 0;
    std::uint16_t usage = 0;
    std::uint32_t flags = 0;
    WindowHandle window = 0;
    int reads = 0;
    bool buffer_was_zero = false;

private:
    RawInputLayout layout_;
};

// Selects a platform for one test and restores the build's default afterwards.
class SelectedPlatform {
public:
    // The selection is global and the platform is not owned. Tests declare the fake first and this
    // object second, so the selection is undone before the fake is destroyed.
    explicit SelectedPlatform(RawInputPlatform* platform) { raw_input_platform_select(platform); }
    ~SelectedPlatform() { raw_input_platform_select(nullptr); }
    // A copy would restore the default twice, the first time while the test still needs its fake.
    SelectedPlatform(const SelectedPlatform&) = delete;
    SelectedPlatform& operator=(const SelectedPlatform&) = delete;
};

struct NamedLayout {
    const char* name;
    RawInputLayout layout;
};
// The layout is passed as data, so one build checks both the 32-bit and the 64-bit offsets.
const NamedLayout kLayouts[] = {{"layout32", kRawInputLayout32}, {"layout64", kRawInputLayout64}};

struct DecodeCase {
    const char* name;
    std::uint32_t type;
    std::vector<std::uint8_t> body;  // HID: the reports, back to back
    // The size of one report, not of the body: two_reports_first_decoded has 12 bytes of body and
    // 6 here.
    std::uint32_t size_hid;
    std::uint32_t count;
    // When false, the test also decodes into a record that already holds values and expects them
    // unchanged.
    bool decoded;
    const char* line;  // the line at count 0 from a record that started zeroed
};

std::vector<std::uint8_t> filler(std::size_t n, std::uint8_t value) { return std::vector<std::uint8_t>(n, value); }

std::vector<std::uint8_t> sixteen_bytes() {
    std::vector<std::uint8_t> r = {0x00, 0x02, 0x89, 0x03, 0x3C, 0x0F};
    // The tail is 0xEE, so a decoder that took a field from behind the sixth byte would show it in
    // the line.
    r.resize(16, 0xEE);
    return r;
}

// The button field is the inputs ANDed with the mask: 0xF0 & 0x0F gives 00. With five bytes the
// mask is missing and counts as 0, so the button is 0 although the inputs are 0x0F. The limit is
// 16 bytes for all reports together: 2 x 6 = 12 fits and 2 x 9 = 18 does not. In the line the
// product ID has no leading zeros, while the other bytes have two digits.
const DecodeCase kDecodeCases[] = {
    {"normal",
     kRimTypeHid,
     {0x00, 0x02, 0x61, 0x01, 0x0F, 0x05, 0x00, 0x00, 0x00},
     9,
     1,
     true,
     " pID:261, Status:01, Button:05, Mask:05, Count:0 "},
    {"pid_5",
     kRimTypeHid,
     {0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
     9,
     1,
     true,
     " pID:5, Status:00, Button:00, Mask:00, Count:0 "},
    {"pid_abcd",
     kRimTypeHid,
     {0x00, 0xAB, 0xCD, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
     9,
     1,
     true,
     " pID:ABCD, Status:00, Button:00, Mask:00, Count:0 "},
    {"status_0a",
     kRimTypeHid,
     {0x00, 0x02, 0x61, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00},
     9,
     1,
     true,
     " pID:261, Status:0A, Button:00, Mask:00, Count:0 "},
    {"button_is_inputs_and_mask",
     kRimTypeHid,
     {0x00, 0x02, 0x61, 0x00, 0xF0, 0x0F, 0x00, 0x00, 0x00},
     9,
     1,
     true,
     " pID:261, Status:00, Button:00, Mask:0F, Count:0 "},
    {"report_id_and_tail_not_read",
     kRimTypeHid,
     {0xFF, 0x02, 0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
     9,
     1,
     true,
     " pID:281, Status:FF, Button:FF, Mask:FF, Count:0 "},
    {"five_bytes",
     kRimTypeHid,
     {0x00, 0x02, 0x61, 0x01, 0x0F},
     5,
     1,
     true,
     " pID:261, Status:01, Button:00, Mask:00, Count:0 "},
    {"two_reports_first_decoded",
     kRimTypeHid,
     {0x00, 0x02, 0x61, 0x01, 0x0F, 0x05, 0x00, 0x02, 0x89, 0x02, 0xFF, 0xFF},
     6,
     2,
     true,
     " pID:261, Status:01, Button:05, Mask:05, Count:0 "},
    {"sixteen_bytes_fit", kRimTypeHid, sixteen_bytes(), 16, 1, true,
     " pID:289, Status:03, Button:0C, Mask:0F, Count:0 "},
    {"seventeen_bytes", kRimTypeHid,
     [] {
         auto r = sixteen_bytes();
         // One byte more than the buffer has room for; the row above it shows that sixteen still
         // fit.
         r.push_back(0xEE);
         return r;
     }(),
     17, 1, false, " pID:0, Status:00, Button:00, Mask:00, Count:0 "},
    {"two_reports_too_long",
     kRimTypeHid,
     {0x00, 0x02, 0x61, 0x01, 0x0F, 0x05, 0x00, 0x00, 0x00, 0x00, 0x02, 0x61, 0x01, 0x0F, 0x05, 0x00, 0x00, 0x00},
     9,
     2,
     false,
     " pID:0, Status:00, Button:00, Mask:00, Count:0 "},
    {"mouse", kRimTypeMouse, filler(24, 0x5A), 0, 0, false, " pID:0, Status:00, Button:00, Mask:00, Count:0 "},
    {"keyboard", kRimTypeKeyboard, filler(16, 0x5A), 0, 0, false, " pID:0, Status:00, Button:00, Mask:00, Count:0 "},
    {"unknown_type", 3, filler(16, 0x5A), 0, 0, false, " pID:0, Status:00, Button:00, Mask:00, Count:0 "},
};

// Names instead of bytes in the test listing.
void PrintTo(const NamedLayout& layout, std::ostream* out) { *out << layout.name; }
void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.name; }

class DecodeTest : public ::testing::TestWithParam<std::tuple<NamedLayout, DecodeCase>> {};

TEST_P(DecodeTest, decodes_hid_input_and_leaves_the_record_alone_otherwise) {
    const RawInputLayout layout = std::get<0>(GetParam()).layout;
    const DecodeCase& c = std::get<1>(GetParam());
    FakeRawInput fake(layout);
    fake.record = make_record(layout, c.type, c.body, c.size_hid, c.count);
    SelectedPlatform selected(&fake);

    usb_in_report report{};
    usb_in_decode(kInputHandle, &report);
    // One read means that the size is not asked for first; the buffer has a fixed size. This check
    // must come before the second decode below, which raises the count.
    EXPECT_EQ(fake.reads, 1);
    EXPECT_TRUE(fake.buffer_was_zero) << "the buffer must be zeroed before every read";
    EXPECT_EQ(usb_in_line(report, 0), c.line);

    // Nothing decoded: the caller's record keeps whatever it held.
    if (!c.decoded) {
        // Four different values that are not zero, so a field that was cleared or overwritten is
        // noticed.
        usb_in_report kept{0x7777, 0x11, 0x22, 0x33};
        usb_in_decode(kInputHandle, &kept);
        EXPECT_EQ(kept.pid, 0x7777);
        EXPECT_EQ(kept.status, 0x11);
        EXPECT_EQ(kept.button, 0x22);
        EXPECT_EQ(kept.mask, 0x33);
    }
}

std::string case_name(const ::testing::TestParamInfo<DecodeTest::ParamType>& param) {
    // GoogleTest allows only letters, digits and underscores in a name. Joining both parts, as in
    // layout32_normal, also keeps every combination unique.
    return std::string(std::get<0>(param.param).name) + "_" + std::get<1>(param.param).name;
}

INSTANTIATE_TEST_SUITE_P(Cases, DecodeTest,
                         ::testing::Combine(::testing::ValuesIn(kLayouts), ::testing::ValuesIn(kDecodeCases)),
                         case_name);

TEST(Decode, buffer_holds_sixteen_report_bytes_after_the_counts) {
    // Header, two 4-byte counts and 16 report bytes: 16 + 8 + 16 = 40 here, and 24 + 8 + 16 = 48
    // in the 64-bit layout.
    EXPECT_EQ(usb_in_buffer_size(kRawInputLayout32), 40u);
    EXPECT_EQ(usb_in_buffer_size(kRawInputLayout64), 48u);
}

TEST(Decode, failed_read_of_an_unknown_handle_writes_nothing) {
    FakeRawInput fake(kRawInputLayout64);
    fake.record = make_record(kRawInputLayout64, kRimTypeHid, {0x00, 0x02, 0x61, 0x01, 0x0F, 0x05}, 6, 1);
    SelectedPlatform selected(&fake);

    usb_in_report kept{0x7777, 0x11, 0x22, 0x33};
    // The fake fails for any handle but kInputHandle, although it holds a record that would
    // decode.
    usb_in_decode(kInputHandle + 1, &kept);
    EXPECT_EQ(kept.pid, 0x7777);
    EXPECT_EQ(kept.mask, 0x33);
}

TEST(Decode, buffer_shorter_than_the_layout_is_not_read) {
    // Exactly as long as the caller says: reading past it is caught by the sanitizers.
    const std::vector<std::uint8_t> full =
        make_record(kRawInputLayout64, kRimTypeHid, {0x00, 0x02, 0x61, 0x01, 0x0F, 0x05}, 6, 1);
    // 32 + 6 = 38 bytes hold the entire record, yet the decoder refuses them because the layout's
    // buffer has 48. The length of the buffer decides, not the size given in the record.
    const std::size_t short_size = kRawInputLayout64.data_offset + 6;
    auto bytes = std::make_unique<std::uint8_t[]>(short_size);
    std::memcpy(bytes.get(), full.data(), short_size);

    usb_in_report kept{0x7777, 0x11, 0x22, 0x33};
    usb_in_decode_buffer(bytes.get(), short_size, kRawInputLayout64, &kept);
    EXPECT_EQ(kept.pid, 0x7777);

    // The same record in a buffer of the layout's full size decodes.
    std::vector<std::uint8_t> padded = full;
    // Only the length changes, from 38 to 48 bytes; the added zeros lie behind the six report
    // bytes.
    padded.resize(usb_in_buffer_size(kRawInputLayout64), 0);
    usb_in_decode_buffer(padded.data(), padded.size(), kRawInputLayout64, &kept);
    EXPECT_EQ(kept.pid, 0x261);
    EXPECT_EQ(kept.button, 0x05);
}

TEST(Decode, a_short_report_is_read_up_to_its_length_and_no_further) {
    // A short hidraw read. The bytes after the length are not the report's: in an exact
    // heap buffer reading them is caught by the sanitizers; behind the length in a longer
    // buffer they are 0xEE, which must not show.
    const std::uint8_t report[] = {0x00, 0x02, 0x89, 0x0A, 0x3C, 0x0F};
    const struct {
        std::size_t length;
        // A field whose bytes are missing is 0. With two bytes only the high half of the product
        // ID is there, so it is 0x0200. With five the mask is missing, so the button is 0 too, and
        // with six it is 0x3C & 0x0F = 0x0C.
        usb_in_report expected;
    } cases[] = {
        {0, {0x0000, 0x00, 0x00, 0x00}}, {1, {0x0000, 0x00, 0x00, 0x00}}, {2, {0x0200, 0x00, 0x00, 0x00}},
        {3, {0x0289, 0x00, 0x00, 0x00}}, {4, {0x0289, 0x0A, 0x00, 0x00}}, {5, {0x0289, 0x0A, 0x00, 0x00}},
        {6, {0x0289, 0x0A, 0x0C, 0x0F}},
    };
    for (const auto& c : cases) {
        // Length 0 still gets one byte, so the pointer refers to real storage in that case too.
        auto exact = std::make_unique<std::uint8_t[]>(c.length + (c.length == 0 ? 1 : 0));
        std::memcpy(exact.get(), report, c.length);
        std::vector<std::uint8_t> longer(16, 0xEE);
        std::memcpy(longer.data(), report, c.length);

        const std::uint8_t* const buffers[] = {exact.get(), longer.data()};
        for (const std::uint8_t* bytes : buffers) {
            // The record starts with other values because usb_in_decode_report must write every
            // field, with 0 for missing ones. That differs from usb_in_decode, which leaves the
            // record alone when nothing is decoded.
            usb_in_report decoded{0x7777, 0x11, 0x22, 0x33};
            usb_in_decode_report(bytes, c.length, &decoded);
            EXPECT_EQ(decoded.pid, c.expected.pid) << c.length << " bytes";
            EXPECT_EQ(decoded.status, c.expected.status) << c.length << " bytes";
            EXPECT_EQ(decoded.button, c.expected.button) << c.length << " bytes";
            EXPECT_EQ(decoded.mask, c.expected.mask) << c.length << " bytes";
        }
    }
}

TEST(Decode, the_32_bit_layout_reads_the_report_at_byte_24) {
    // 40 bytes as a 32-bit build receives them: 16-byte header, two counts, 16 report bytes.
    std::uint8_t buffer[40] = {};
    // Only the lowest byte of each 32-bit field is set; the others are zero already, which gives
    // the right value in little-endian order.
    buffer[0] = 2;   // dwType: HID
    buffer[16] = 9;  // dwSizeHid
    buffer[20] = 1;  // dwCount
    const std::uint8_t report[] = {0x00, 0x02, 0x87, 0x04, 0x33, 0x0F};
    // The record claims nine report bytes but only six are copied; the last three stay zero and
    // are not decoded.
    std::memcpy(buffer + 24, report, sizeof report);

    usb_in_report decoded{};
    usb_in_decode_buffer(buffer, sizeof buffer, kRawInputLayout32, &decoded);
    // The button is 0x33 & 0x0F = 0x03, and the count is printed in decimal as it was passed in.
    EXPECT_EQ(usb_in_line(decoded, 7), " pID:287, Status:04, Button:03, Mask:0F, Count:7 ");
}

TEST(Register, passes_the_module_collection_as_input_sink_for_the_window) {
    FakeRawInput fake(kRawInputLayout64);
    SelectedPlatform selected(&fake);

    // The result of the service comes back unchanged, failure (0) included.
    for (const int result : {1, 0}) {
        fake.register_result = result;
        EXPECT_EQ(usb_in_register(0xC0DE), result);
    }
    EXPECT_EQ(fake.registrations, 2);
    EXPECT_EQ(fake.page, 0xFF02);
    EXPECT_EQ(fake.usage, 0x80);
    // 0x100 is RIDEV_INPUTSINK: the window receives input even when it is not in the foreground.
    // Windows requires a target window with this flag, so the handle must be passed along.
    EXPECT_EQ(fake.flags, 0x100u);
    EXPECT_EQ(fake.window, 0xC0DEu);
}

struct LineCase {
    usb_in_report report;
    std::int32_t count;
    const char* line;
};

TEST(Line, exact_text_with_blanks_at_both_ends) {
    const LineCase cases[] = {
        {{0x261, 0x01, 0x05, 0x05}, 0, " pID:261, Status:01, Button:05, Mask:05, Count:0 "},
        {{0xFFFF, 0xFF, 0xFF, 0xFF}, 12345, " pID:FFFF, Status:FF, Button:FF, Mask:FF, Count:12345 "},
        {{0, 0, 0, 0}, INT32_MAX, " pID:0, Status:00, Button:00, Mask:00, Count:2147483647 "},
        {{0x28F, 0x0A, 0x00, 0x0F}, INT32_MIN, " pID:28F, Status:0A, Button:00, Mask:0F, Count:-2147483648 "},
    };
    for (const LineCase& c : cases) {
        EXPECT_EQ(usb_in_line(c.report, c.count), c.line);
        const std::string narrow = c.line;
        // The expected text is widened character by character, which is correct because the line
        // is plain ASCII.
        EXPECT_EQ(usb_in_line_wide(c.report, c.count), std::wstring(narrow.begin(), narrow.end()));
    }
}

// usb_in_count is a global that outlives a test. Saving and restoring it lets these tests set it
// freely without affecting others, in whatever order they run.
class CounterTest : public ::testing::Test {
protected:
    void SetUp() override { saved_ = usb_in_count; }
    void TearDown() override { usb_in_count = saved_; }

private:
    std::int32_t saved_ = 0;
};

TEST_F(CounterTest, first_message_shows_zero_then_one_whatever_was_decoded) {
    FakeRawInput fake(kRawInputLayout64);
    SelectedPlatform selected(&fake);
    usb_in_count = 0;

    // What the WM_INPUT handler does: decode into a zeroed record, take the count, build the line.
    auto handle_message = [] {
        // A fresh zeroed record for each message: after a failed decode the line shows zeros and
        // not the values of the message before.
        usb_in_report report{};
        usb_in_decode(kInputHandle, &report);
        return usb_in_line(report, usb_in_take_count());
    };

    fake.record = make_record(kRawInputLayout64, kRimTypeHid, {0x00, 0x02, 0x61, 0x01, 0x0F, 0x05, 0, 0, 0}, 9, 1);
    EXPECT_EQ(handle_message(), " pID:261, Status:01, Button:05, Mask:05, Count:0 ");
    fake.record = make_record(kRawInputLayout64, kRimTypeHid, filler(17, 0x01), 17, 1);  // does not fit
    // Nothing was decoded, but the count still goes up, since it counts messages and not reports.
    EXPECT_EQ(handle_message(), " pID:0, Status:00, Button:00, Mask:00, Count:1 ");
    fake.record = make_record(kRawInputLayout64, kRimTypeHid, {0x00, 0x02, 0x89, 0x00, 0xFF, 0x80}, 6, 1);
    // The button is 0xFF & 0x80 = 0x80: bits above the low four pass through when the mask has
    // them.
    EXPECT_EQ(handle_message(), " pID:289, Status:00, Button:80, Mask:80, Count:2 ");
    // The counter holds the number for the next message, one more than the last line showed.
    EXPECT_EQ(usb_in_count, 3);
}

TEST_F(CounterTest, wraps_at_the_end_of_its_range) {
    usb_in_count = INT32_MAX;
    // The old value is returned and the counter then moves on. Here that step passes INT32_MAX,
    // where a plain signed increment would be undefined behaviour, so the wrap has to be made
    // explicitly.
    EXPECT_EQ(usb_in_take_count(), INT32_MAX);
    EXPECT_EQ(usb_in_take_count(), INT32_MIN);
    EXPECT_EQ(usb_in_count, INT32_MIN + 1);
}

}  // namespace
