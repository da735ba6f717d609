// Raw input through the window system: registration with the system's service, and the
// virtual module's input reports travelling as WM_INPUT to a real window.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "input/usb_in.h"
#include "module/usb_io.h"
#include "module/usb_io_internal.h"
#include "sim/hid_virtual.h"
#include "sim/raw_input_virtual.h"

using namespace kestrum;

namespace {

// All bits set, the (UINT)-1 with which GetRawInputData reports an error. The virtual service is
// held to the same value.
constexpr std::uint32_t kFailed = 0xFFFFFFFFu;

#ifdef _WIN64
constexpr RawInputLayout kBuildLayout = kRawInputLayout64;
#else
constexpr RawInputLayout kBuildLayout = kRawInputLayout32;
#endif
// The layout constants are checked against the SDK's own structures at compile time, so a wrong
// offset stops the build instead of shifting the bytes the tests read. A 64-bit build has a
// 24-byte header and 8 bytes of HID sizes, which puts the report at 32; a 32-bit build has 16 + 8
// = 24.
static_assert(sizeof(RAWINPUTHEADER) == kBuildLayout.header_size, "header size of this build");
static_assert(offsetof(RAWINPUT, data.hid.bRawData) == kBuildLayout.data_offset, "report offset of this build");

// One WM_INPUT as the window procedure saw it. origin is the unmasked wParam, RIM_INPUT or
// RIM_INPUTSINK. input is the lParam, the handle a later get_input_data needs when the window did
// not decode.
struct Received {
    WPARAM origin;
    LPARAM input;
    std::string line;  // empty when the window does not decode
};

// A real top-level window (never shown unless a test asks). When decoding, its WM_INPUT
// handling is the dialog's: decode into a zeroed record, take the count, build the line.
class InputWindow {
public:
    explicit InputWindow(bool decode = true) : decode_(decode) {
        // The static runs the registration once per process. Registering the same class name again
        // would fail for the second window a test creates.
        static const ATOM window_class = [] {
            WNDCLASSW wc{};
            wc.lpfnWndProc = &InputWindow::procedure;
            wc.hInstance = GetModuleHandleW(nullptr);
            wc.lpszClassName = L"KestrumInputTestWindow";
            return RegisterClassW(&wc);
        }();
        // EXPECT rather than ASSERT, because a fatal assertion returns from its function and
        // cannot be used in a constructor.
        EXPECT_NE(window_class, 0);
        // The last argument hands this object to WM_NCCREATE. The procedure already runs inside
        // this call, before window_ is assigned, so it has to work from its own window parameter.
        window_ = CreateWindowExW(0, L"KestrumInputTestWindow", L"input test", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                                  nullptr, nullptr, GetModuleHandleW(nullptr), this);
        EXPECT_NE(window_, nullptr);
    }
    ~InputWindow() { destroy(); }
    // The window's user data points at this one object, so a copy would share the handle and
    // destroy it a second time.
    InputWindow(const InputWindow&) = delete;
    InputWindow& operator=(const InputWindow&) = delete;

    HWND hwnd() const { return window_; }
    WindowHandle handle() const { return reinterpret_cast<WindowHandle>(window_); }
    // May be called more than once: a test can close the window early, and the destructor then
    // finds null and does nothing. DestroyWindow works only on the thread that created the window.
    void destroy() {
        if (window_ != nullptr) DestroyWindow(window_);
        window_ = nullptr;
    }

    std::vector<Received> received;

private:
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_NCCREATE) {
            const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        // Still null for messages that come before WM_NCCREATE, such as WM_GETMINMAXINFO, hence
        // the check before self is used.
        auto* self = reinterpret_cast<InputWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (message == WM_INPUT && self != nullptr) {
            Received r{wparam, lparam, {}};
            if (self->decode_) {
                usb_in_report report{};
                // Reading the record takes it out of the service, so a decoding window leaves
                // nothing held and its lParam cannot be read again afterwards.
                usb_in_decode(static_cast<RawInputHandle>(lparam), &report);
                r.line = usb_in_line(report, usb_in_take_count());
            }
            self->received.push_back(r);
        }
        // WM_INPUT goes on to the default procedure too, which lets the system clean up after
        // foreground input. WM_NCCREATE needs it as well, since a zero result there would cancel
        // the window's creation.
        return DefWindowProcW(window, message, wparam, lparam);
    }

    bool decode_;
    HWND window_ = nullptr;
};

// Serves every message waiting in this thread's queue. Posting happens inside the
// bench's call, so everything sent before is already queued.
void pump() {
    MSG msg;
    // The null window filter takes messages for every window of this thread. PeekMessageW returns
    // at once when the queue is empty, so the loop ends instead of waiting as GetMessageW would.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// Withdraws the registration for this usage page and usage. The system refuses RIDEV_REMOVE
// together with a target window, so hwndTarget has to stay null.
bool remove_registration() {
    RAWINPUTDEVICE device{};
    device.usUsagePage = 0xFF02;
    device.usUsage = 0x80;
    device.dwFlags = RIDEV_REMOVE;
    device.hwndTarget = nullptr;
    return RegisterRawInputDevices(&device, 1, sizeof device) != FALSE;
}

void expect_layout(const RawInputLayout& actual, const RawInputLayout& expected) {
    EXPECT_EQ(actual.header_size, expected.header_size);
    EXPECT_EQ(actual.hid_offset, expected.hid_offset);
    EXPECT_EQ(actual.data_offset, expected.data_offset);
}

TEST(SystemRawInput, registers_a_real_window_and_reads_in_the_system_layout) {
    // Null selects the system's own service, so the calls below go to Windows and not to a virtual
    // one.
    raw_input_platform_select(nullptr);
    expect_layout(raw_input_platform().layout(), kBuildLayout);

    InputWindow window;
    EXPECT_NE(usb_in_register(window.handle()), 0);
    EXPECT_EQ(usb_in_register(0), 0) << "an input sink needs a window";
    // Raw input registration belongs to the process and not to the window, so it is withdrawn here
    // before other tests run.
    EXPECT_TRUE(remove_registration());

    // A handle the service never gave out reads nothing.
    std::uint8_t buffer[64] = {};
    std::uint32_t size = sizeof buffer;
    EXPECT_EQ(raw_input_platform().get_input_data(0x1234, buffer, &size, sizeof(RAWINPUTHEADER)), kFailed);
}

class VirtualRawInputTest : public ::testing::Test {
protected:
    // The order of adding fixes the indexes used below: 0 is product ID 261 and 1 is 289.
    VirtualRawInputTest() {
        bench.add_module(0x0261);
        bench.add_module(0x0289);
    }
    void SetUp() override {
        // The report count is a global of the input code. It starts from zero here so that the
        // expected "Count:" values hold, and TearDown puts the old value back.
        saved_count_ = usb_in_count;
        usb_in_count = 0;
        usb_io_clear_state();
        raw_input_platform_select(&service);
    }
    void TearDown() override {
        // The selected platforms are deselected before the fixture's members are destroyed, so no
        // global pointer is left to a dead service.
        raw_input_platform_select(nullptr);
        hid_platform_select(nullptr);
        usb_io_clear_state();
        usb_in_count = saved_count_;
    }

    // Declared before service, which is constructed on it; members are destroyed in reverse order,
    // so the bench outlives the service.
    sim::VirtualBench bench;
    VirtualRawInput service{bench};

private:
    std::int32_t saved_count_ = 0;
};

TEST_F(VirtualRawInputTest, input_line_changes_arrive_as_wm_input_and_decode) {
    expect_layout(service.layout(), kBuildLayout);
    InputWindow window;
    ASSERT_NE(usb_in_register(window.handle()), 0);
    EXPECT_EQ(service.target(), window.handle());

    bench.set_input_lines(0, 0x0F);
    bench.set_input_lines(1, 0xA5);  // another product ID: nothing filters by it
    pump();

    ASSERT_EQ(window.received.size(), 2u);
    // The line is the report in hex, with Button showing the input lines: 0x0F gives 0F. The count
    // is the value before this report was added, so the first line says 0 and usb_in_count ends at
    // 2.
    EXPECT_EQ(window.received[0].line, " pID:261, Status:00, Button:0F, Mask:FF, Count:0 ");
    EXPECT_EQ(window.received[1].line, " pID:289, Status:00, Button:A5, Mask:FF, Count:1 ");
    EXPECT_EQ(window.received[0].origin, static_cast<WPARAM>(RIM_INPUTSINK));
    // Both messages were waiting at once, so each needs its own handle to find its own record.
    EXPECT_NE(window.received[0].input, window.received[1].input);
    EXPECT_EQ(usb_in_count, 2);
    EXPECT_EQ(service.held(), 0u) << "a record read is dropped";
}

TEST_F(VirtualRawInputTest, input_request_through_the_module_layer_is_answered_as_wm_input) {
    VirtualHid hid(bench, /*real_pauses=*/false);
    hid_platform_select(&hid);
    InputWindow window;

    bench.set_input_lines(0, 0x81);  // before registration: nowhere to go, nothing kept
    EXPECT_EQ(service.posted(), 0u);
    EXPECT_EQ(service.held(), 0u);

    ASSERT_NE(usb_in_register(window.handle()), 0);
    EXPECT_EQ(usb_io_output(0x261, 0, 1, 2, 0, 0), 1);
    pump();
    EXPECT_TRUE(window.received.empty()) << "output reports are not answered";

    // Asking is what produces a report here; the output command above changed the outputs without
    // sending one.
    EXPECT_EQ(usb_in_request(0x261), 1);
    pump();
    ASSERT_EQ(window.received.size(), 1u);
    // Status 03 is outputs 1 and 2 as bits 0 and 1. Button 81 shows that the bench kept the line
    // levels set before registration, although no report of them was kept.
    EXPECT_EQ(window.received[0].line, " pID:261, Status:03, Button:81, Mask:FF, Count:0 ");
}

TEST_F(VirtualRawInputTest, reading_behaves_like_the_system_read) {
    // The window must not decode, because that would use up the record this test reads step by
    // step.
    InputWindow window(/*decode=*/false);
    ASSERT_NE(service.register_devices(0xFF02, 0x80, RIDEV_INPUTSINK, window.handle()), 0);
    bench.set_input_lines(0, 0x3C);
    pump();
    ASSERT_EQ(window.received.size(), 1u);
    const auto input = static_cast<RawInputHandle>(window.received[0].input);
    // The report is 9 bytes, so the whole record takes 32 + 9 = 41 bytes on 64-bit and 24 + 9 = 33
    // on 32-bit.
    const std::uint32_t needed = kBuildLayout.data_offset + 9;

    alignas(RAWINPUT) std::uint8_t buffer[64];
    // The report itself contains zeros, so a fill of 0xCC is what tells an untouched byte from a
    // written one.
    std::memset(buffer, 0xCC, sizeof buffer);
    std::uint32_t size = sizeof buffer;
    EXPECT_EQ(service.get_input_data(input, buffer, &size, sizeof(RAWINPUTHEADER) - 1), kFailed) << "header size";
    EXPECT_EQ(service.get_input_data(input, buffer, nullptr, sizeof(RAWINPUTHEADER)), kFailed);

    size = 0;
    // A null buffer asks for the size alone. The record stays, as the full read further down
    // shows.
    EXPECT_EQ(service.get_input_data(input, nullptr, &size, sizeof(RAWINPUTHEADER)), 0u);
    EXPECT_EQ(size, needed);

    // One byte too few is refused without using up the record.
    size = needed - 1;
    EXPECT_EQ(service.get_input_data(input, buffer, &size, sizeof(RAWINPUTHEADER)), kFailed);
    EXPECT_TRUE(std::all_of(std::begin(buffer), std::end(buffer), [](std::uint8_t b) { return b == 0xCC; }))
        << "a failed read leaves the buffer untouched";

    size = sizeof buffer;
    ASSERT_EQ(service.get_input_data(input, buffer, &size, sizeof(RAWINPUTHEADER)), needed);
    RAWINPUT record;
    // RAWINPUT is as large as its mouse variant, 48 bytes on 64-bit, while this record has 41.
    // Copying the smaller size avoids reading past the record; the header and HID sizes checked
    // below lie within it.
    std::memcpy(&record, buffer, sizeof record < needed ? sizeof record : needed);
    EXPECT_EQ(record.header.dwType, static_cast<DWORD>(RIM_TYPEHID));
    EXPECT_EQ(record.header.dwSize, needed);
    EXPECT_NE(record.header.hDevice, nullptr);
    EXPECT_EQ(record.header.wParam, static_cast<WPARAM>(RIM_INPUTSINK));
    EXPECT_EQ(record.data.hid.dwSizeHid, 9u);
    EXPECT_EQ(record.data.hid.dwCount, 1u);
    const std::vector<std::uint8_t> report(buffer + kBuildLayout.data_offset, buffer + needed);
    EXPECT_EQ(report, (std::vector<std::uint8_t>{0x00, 0x02, 0x61, 0x00, 0x3C, 0xFF, 0x00, 0x00, 0x00}));
    EXPECT_EQ(buffer[needed], 0xCC) << "nothing written past the record";

    size = sizeof buffer;
    EXPECT_EQ(service.get_input_data(input, buffer, &size, sizeof(RAWINPUTHEADER)), kFailed) << "read once";
    EXPECT_EQ(service.get_input_data(input + 1000, buffer, &size, sizeof(RAWINPUTHEADER)), kFailed);
    EXPECT_EQ(service.held(), 0u);
}

// accepted is what registration returns and delivers is whether a later report reaches the window.
// They differ for a usage the module does not have: it registers, but nothing arrives.
struct RegistrationCase {
    const char* name;
    std::uint16_t page;
    std::uint16_t usage;
    DWORD flags;
    bool with_window;
    bool accepted;
    bool delivers;
};

TEST_F(VirtualRawInputTest, registration_accepts_and_refuses_as_the_system_does) {
    const RegistrationCase cases[] = {
        {"module collection", 0xFF02, 0x80, RIDEV_INPUTSINK, true, true, true},
        {"input sink without a window", 0xFF02, 0x80, RIDEV_INPUTSINK, false, false, false},
        {"other usage", 0xFF02, 0x81, RIDEV_INPUTSINK, true, true, false},
        {"mouse", 0x01, 0x02, RIDEV_INPUTSINK, true, true, false},
        {"remove with a window", 0xFF02, 0x80, RIDEV_REMOVE, true, false, false},
    };
    for (const RegistrationCase& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualRawInput fresh(bench);  // takes over the bench's sink
        InputWindow window;
        const WindowHandle target = c.with_window ? window.handle() : 0;
        EXPECT_EQ(fresh.register_devices(c.page, c.usage, c.flags, target) != 0, c.accepted);
        bench.send_input_report(0);
        pump();
        EXPECT_EQ(window.received.size(), c.delivers ? 1u : 0u);
        // The window decodes through the selected service, the fixture's, and not through fresh.
        // The delivered record therefore stays unread in fresh and is counted here.
        EXPECT_EQ(fresh.held(), c.delivers ? 1u : 0u);
    }
}

TEST_F(VirtualRawInputTest, removal_and_destroyed_windows_stop_delivery_without_keeping_records) {
    InputWindow window;
    ASSERT_NE(usb_in_register(window.handle()), 0);
    EXPECT_NE(service.register_devices(0xFF02, 0x80, RIDEV_REMOVE, 0), 0);
    bench.send_input_report(0);
    pump();
    EXPECT_TRUE(window.received.empty());

    InputWindow gone;
    const WindowHandle stale = gone.handle();
    gone.destroy();
    EXPECT_EQ(usb_in_register(stale), 0) << "not a window";

    InputWindow closing;
    ASSERT_NE(usb_in_register(closing.handle()), 0);
    // Here the window goes after a successful registration, so the service has to notice the dead
    // target when it delivers.
    closing.destroy();
    bench.send_input_report(0);
    // Counted over the whole test, so this also covers the report sent after the removal above.
    EXPECT_EQ(service.posted(), 0u);
    EXPECT_EQ(service.held(), 0u);
}

TEST_F(VirtualRawInputTest, a_full_buffer_refuses_new_reports_and_keeps_every_announced_one) {
    // Room for three unread records.
    VirtualRawInput small(bench, 3);
    InputWindow window(/*decode=*/false);
    ASSERT_NE(small.register_devices(0xFF02, 0x80, RIDEV_INPUTSINK, window.handle()), 0);
    // Each value differs from the one before, so each call is a change and sends a report whose
    // lines equal its number, 1 to 5.
    for (std::uint8_t lines = 1; lines <= 5; ++lines) bench.set_input_lines(0, lines);
    pump();
    ASSERT_EQ(window.received.size(), 3u);  // the fourth and fifth never announced
    EXPECT_EQ(small.held(), 3u);
    EXPECT_EQ(small.dropped(), 2u);

    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        std::uint8_t buffer[64] = {};
        std::uint32_t size = sizeof buffer;
        const std::uint32_t read = small.get_input_data(static_cast<RawInputHandle>(window.received[i].input), buffer,
                                                        &size, sizeof(RAWINPUTHEADER));
        ASSERT_EQ(read, kBuildLayout.data_offset + 9);
        // Offset 4 of the report holds the input lines. Records 0, 1 and 2 carry 1, 2 and 3: a
        // full buffer keeps the oldest reports and turns away the new ones.
        EXPECT_EQ(buffer[kBuildLayout.data_offset + 4], i + 1) << "input lines of report " << i;
    }
    EXPECT_EQ(small.held(), 0u);

    // Read, the buffer takes reports again.
    bench.set_input_lines(0, 6);
    pump();
    EXPECT_EQ(window.received.size(), 4u);
    EXPECT_EQ(small.dropped(), 2u);
}

TEST_F(VirtualRawInputTest, reports_sent_on_other_threads_reach_the_window_thread) {
    InputWindow window;
    ASSERT_NE(usb_in_register(window.handle()), 0);
    constexpr int kChanges = 200;
    auto toggle = [this](std::size_t module) {
        // The lines start at 0 and alternate 1, 0, 1, ..., so all 200 calls are real changes and
        // each sends a report.
        for (int i = 0; i < kChanges; ++i) bench.set_input_lines(module, i % 2 == 0 ? 0x01 : 0x00);
    };
    std::thread first(toggle, 0);
    std::thread second(toggle, 1);
    first.join();
    second.join();
    // Posted messages wait in the queue of the thread that created the window, so they are served
    // here after both senders have finished.
    pump();

    ASSERT_EQ(window.received.size(), 2u * kChanges);
    const auto from = [&window](const char* pid) {
        return std::count_if(window.received.begin(), window.received.end(),
                             [pid](const Received& r) { return r.line.find(pid) != std::string::npos; });
    };
    EXPECT_EQ(from(" pID:261,"), kChanges);
    EXPECT_EQ(from(" pID:289,"), kChanges);
    // The count is taken while decoding on this thread, so 400 reports number 0 to 399 however the
    // two senders interleaved.
    EXPECT_EQ(window.received.back().line.substr(window.received.back().line.find("Count:")), "Count:399 ");
    EXPECT_EQ(service.held(), 0u);
}

TEST_F(VirtualRawInputTest, without_input_sink_input_follows_the_foreground) {
    InputWindow window;
    ShowWindow(window.hwnd(), SW_SHOW);
    SetForegroundWindow(window.hwnd());
    pump();
    // Windows may refuse to bring a window to the foreground, and without that there is nothing to
    // check.
    if (GetForegroundWindow() != window.hwnd()) GTEST_SKIP() << "no foreground window on this display";

    ASSERT_NE(service.register_devices(0xFF02, 0x80, 0, window.handle()), 0);
    bench.send_input_report(0);
    // The second registration replaces the first. The first report is already in the window's
    // queue, so it still arrives.
    ASSERT_NE(service.register_devices(0xFF02, 0x80, 0, 0), 0);  // follows the foreground
    bench.send_input_report(1);
    pump();
    ASSERT_EQ(window.received.size(), 2u);
    // Without RIDEV_INPUTSINK the message is marked as foreground input, unlike the RIM_INPUTSINK
    // of the other tests.
    EXPECT_EQ(window.received[0].origin, static_cast<WPARAM>(RIM_INPUT));
    EXPECT_EQ(window.received[0].line, " pID:261, Status:00, Button:00, Mask:FF, Count:0 ");
    EXPECT_EQ(window.received[1].line, " pID:289, Status:00, Button:00, Mask:FF, Count:1 ");
}

}  // namespace
