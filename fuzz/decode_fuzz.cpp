// Fuzz target: a raw-input record of any bytes, in either layout, with any size the
// raw-input service claims for it, through the decode and into the input line.
//
// Input: byte 0 bit 0 picks the layout (0: 32-bit handles, 1: 64-bit); bytes 1..4 are the
// record's size as the service reports it (little-endian); the rest are the record's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "input/usb_in.h"
#include "platform/raw_input_platform.h"
#include "fuzz_check.h"

using namespace kestrum;

namespace {

constexpr RawInputHandle kHandle = 0xC0DE;
constexpr std::uint32_t kFailed = 0xFFFFFFFFu;

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Behaves like GetRawInputData(RID_INPUT) for one record whose size the service claims
// to be `claimed`: too big for the caller's buffer, it fails and writes nothing; else it
// copies the record (bytes beyond those given read as 0) and returns its size. It checks
// what the decode hands it: its whole buffer, zeroed, and the layout's header size.
class ClaimingRawInput final : public RawInputPlatform {
public:
    ClaimingRawInput(RawInputLayout layout, std::uint32_t claimed, const std::uint8_t* record, std::size_t length)
        : layout_(layout), claimed_(claimed), record_(record), length_(length) {}

    RawInputLayout layout() const override { return layout_; }
    int register_devices(std::uint16_t, std::uint16_t, std::uint32_t, WindowHandle) override { return 1; }

    std::uint32_t get_input_data(RawInputHandle input, void* buffer, std::uint32_t* size,
                                 std::uint32_t header_size) override {
        ++reads;
        CHECK(input == kHandle);
        CHECK(buffer != nullptr && size != nullptr);
        CHECK(header_size == layout_.header_size);
        CHECK(*size == usb_in_buffer_size(layout_));
        const auto* b = static_cast<const std::uint8_t*>(buffer);
        for (std::uint32_t i = 0; i < *size; ++i) CHECK(b[i] == 0);
        if (claimed_ > *size) return kFailed;
        const std::size_t n = length_ < claimed_ ? length_ : claimed_;
        if (n > 0) std::memcpy(buffer, record_, n);
        return claimed_;
    }

    int reads = 0;

private:
    RawInputLayout layout_;
    std::uint32_t claimed_;
    const std::uint8_t* record_;
    std::size_t length_;
};

// A record nothing may touch unless it decodes HID input.
constexpr usb_in_report kUntouched{-7, 0xA5, 0x5A, 0xC3};

bool same(const usb_in_report& a, const usb_in_report& b) {
    return a.pid == b.pid && a.status == b.status && a.button == b.button && a.mask == b.mask;
}

// The decoded fields against the report bytes r[0..5].
void check_decoded(const usb_in_report& report, const std::uint8_t* r) {
    CHECK(report.pid == r[1] * 256 + r[2]);
    CHECK(report.pid >= 0 && report.pid <= 0xFFFF);
    CHECK(report.status == r[3]);
    CHECK(report.mask == r[5]);
    CHECK(report.button == (r[4] & r[5]));
    CHECK((report.button & ~report.mask) == 0);
}

// The line: bounded, framed by blanks, and every value reads back as it went in.
void check_line(const usb_in_report& report, std::int32_t count) {
    const std::string line = usb_in_line(report, count);
    CHECK(line.size() <= 95);
    CHECK(line.size() >= 2 && line.front() == ' ' && line.back() == ' ');
    CHECK(line.compare(0, 5, " pID:") == 0);
    unsigned pid = 0, status = 0, button = 0, mask = 0;
    int n = 0;
    CHECK(std::sscanf(line.c_str(), " pID:%X, Status:%X, Button:%X, Mask:%X, Count:%d ", &pid, &status, &button, &mask,
                      &n) == 5);
    CHECK(pid == static_cast<unsigned>(report.pid));
    CHECK(status == report.status && button == report.button && mask == report.mask);
    CHECK(n == count);
    const std::wstring wide = usb_in_line_wide(report, count);
    CHECK(wide == std::wstring(line.begin(), line.end()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    const RawInputLayout layout = (data[0] & 1) ? kRawInputLayout64 : kRawInputLayout32;
    const std::uint32_t claimed = le32(data + 1);
    // An exact-size copy, so that any read past the bytes given is caught.
    const std::vector<std::uint8_t> record(data + 5, data + size);
    const std::size_t buffer_size = usb_in_buffer_size(layout);

    // 1. Through the seam, as the WM_INPUT handler decodes.
    ClaimingRawInput service(layout, claimed, record.data(), record.size());
    raw_input_platform_select(&service);
    usb_in_report report = kUntouched;
    usb_in_decode(kHandle, &report);
    raw_input_platform_select(nullptr);
    CHECK(service.reads == 1);

    // What the decode's buffer holds after the read, by the service's rules.
    std::vector<std::uint8_t> expected(buffer_size, 0);
    if (claimed <= buffer_size) {
        const std::size_t n = record.size() < claimed ? record.size() : claimed;
        if (n > 0) std::memcpy(expected.data(), record.data(), n);
    }
    if (le32(expected.data()) == kRimTypeHid) {
        check_decoded(report, expected.data() + layout.data_offset);
    } else {
        CHECK(same(report, kUntouched));
    }

    // 2. The buffer decode on the bytes as given, with their true size.
    {
        std::vector<std::uint8_t> copy(record);
        usb_in_report direct = kUntouched;
        usb_in_decode_buffer(copy.empty() ? nullptr : copy.data(), copy.size(), layout, &direct);
        if (copy.size() >= buffer_size && le32(copy.data()) == kRimTypeHid) {
            check_decoded(direct, copy.data() + layout.data_offset);
        } else {
            CHECK(same(direct, kUntouched));
        }
    }

    // 3. The report decode on a report of any length: bytes beyond it read as 0.
    {
        usb_in_report direct = kUntouched;
        usb_in_decode_report(record.empty() ? nullptr : record.data(), record.size(), &direct);
        std::uint8_t r[6] = {};
        for (std::size_t i = 0; i < 6 && i < record.size(); ++i) r[i] = record[i];
        check_decoded(direct, r);
    }

    // 4. The line, for the decoded record and for any record at all, with any count.
    std::int32_t count;
    std::memcpy(&count, data + 1, sizeof count);
    check_line(report, count);
    if (record.size() >= 7) {
        usb_in_report any;
        std::memcpy(&any.pid, record.data(), sizeof any.pid);
        any.status = record[4];
        any.button = record[5];
        any.mask = record[6];
        check_line(any, count);
    }

    // 5. The counter hands out its value and wraps at the end of its range.
    usb_in_count = count;
    CHECK(usb_in_take_count() == count);
    CHECK(static_cast<std::uint32_t>(usb_in_count) == static_cast<std::uint32_t>(count) + 1u);
    return 0;
}
