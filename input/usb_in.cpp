/*
 * Registers a window for the module's raw HID input and turns raw-input records into decoded
 * reports and lines of text. usb_in_decode fetches a record into a local buffer;
 * usb_in_decode_buffer checks its size and type and passes the report bytes to
 * usb_in_decode_report. The platform's layout says where those bytes start, so 32-bit and 64-bit
 * records take the same path. The running count is kept apart from decoding: a caller takes it and
 * passes it to the line.
 */
#include "usb_in.h"

#include <cstdio>
#include <cstring>

#include "protocol/identity.h"
#include "protocol/report.h"

std::int32_t usb_in_count = 0;

namespace kestrum {

namespace {
// Room for the larger of the two layouts, 48 bytes; usb_in_decode gives up on a layout that needs
// more than this.
constexpr std::size_t kMaxBuffer = 64;
static_assert(usb_in_buffer_size(kRawInputLayout32) == 40, "32-bit decode buffer");
static_assert(usb_in_buffer_size(kRawInputLayout64) == 48, "64-bit decode buffer");

std::uint32_t read_u32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
}  // namespace

void usb_in_decode_report(const std::uint8_t* bytes, std::size_t length, usb_in_report* report) {
    if (report == nullptr) return;
    std::uint8_t r[kInputMaskAt + 1] = {};
    if (bytes != nullptr) std::memcpy(r, bytes, length < sizeof r ? length : sizeof r);
    // Bytes 0x02 and 0x61 give 2 * 256 + 97 = 609, which is 0x0261.
    report->pid = r[kInputPidHighAt] * 256 + r[kInputPidLowAt];
    report->status = r[kInputStatusAt];
    report->button = static_cast<std::uint8_t>(r[kInputLinesAt] & r[kInputMaskAt]);
    report->mask = r[kInputMaskAt];
}

void usb_in_decode_buffer(const std::uint8_t* buffer, std::size_t size, const RawInputLayout& layout,
                          usb_in_report* report) {
    if (buffer == nullptr || report == nullptr || size < usb_in_buffer_size(layout)) return;
    const std::uint32_t type = read_u32(buffer);  // RAWINPUTHEADER.dwType
    if (type != kRimTypeHid) return;              // mouse, keyboard, or anything else
    // The first report of the message; the counts (dwSizeHid, dwCount) are not consulted.
    usb_in_decode_report(buffer + layout.data_offset, kUsbInReportBytes, report);
}

std::string usb_in_line(const usb_in_report& report, std::int32_t count) {
    char text[96];
    // The longest line these types allow is 64 characters, so it fits without being cut.
    std::snprintf(text, sizeof text, " pID:%X, Status:%02X, Button:%02X, Mask:%02X, Count:%d ",
                  static_cast<unsigned>(report.pid), report.status, report.button, report.mask,
                  static_cast<int>(count));
    return text;
}

std::wstring usb_in_line_wide(const usb_in_report& report, std::int32_t count) {
    const std::string line = usb_in_line(report, count);
    return std::wstring(line.begin(), line.end());  // the line is ASCII
}

std::int32_t usb_in_take_count() {
    const std::int32_t n = usb_in_count;
    // Adds as unsigned, since signed overflow is undefined: 2147483647 is followed by -2147483648.
    usb_in_count = static_cast<std::int32_t>(static_cast<std::uint32_t>(n) + 1u);
    return n;
}

}  // namespace kestrum

using namespace kestrum;

int usb_in_register(WindowHandle window) {
    return raw_input_platform().register_devices(kUsbIoUsagePage, kUsbIoUsage, kRidevInputSink, window);
}

namespace kestrum {
int usb_in_register_with_notices(WindowHandle window) {
    return raw_input_platform().register_devices(kUsbIoUsagePage, kUsbIoUsage, kRidevInputSink | kRidevDevNotify, window);
}
}  // namespace kestrum

void usb_in_decode(RawInputHandle input, usb_in_report* report) {
    RawInputPlatform& platform = raw_input_platform();
    const RawInputLayout layout = platform.layout();
    std::uint8_t buffer[kMaxBuffer];
    const std::size_t size = usb_in_buffer_size(layout);
    if (size > sizeof buffer) return;
    std::memset(buffer, 0, sizeof buffer);
    std::uint32_t cb = static_cast<std::uint32_t>(size);
    platform.get_input_data(input, buffer, &cb, layout.header_size);  // result not needed: a failed
                                                                      // read leaves zeros (type 0)
    usb_in_decode_buffer(buffer, size, layout, report);
}
