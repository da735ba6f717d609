#include "throughput.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cwchar>
#include <thread>

#include "input/usb_in.h"
#include "sim/raw_input_virtual.h"
#include "sim/virtual_module.h"
#include "tests/app/dialog_fixture.h"

namespace kestrum::soak {
namespace {

using Clock = std::chrono::steady_clock;

// Stands between the dialog and the virtual raw-input service and counts the inputs the
// dialog could read: a WM_INPUT whose record was lost still advances the count, so the
// count alone does not show it.
class CountingRawInput final : public RawInputPlatform {
public:
    explicit CountingRawInput(RawInputPlatform& inner) : inner_(inner) {}

    RawInputLayout layout() const override { return inner_.layout(); }
    int register_devices(std::uint16_t usage_page, std::uint16_t usage, std::uint32_t flags,
                         WindowHandle target) override {
        return inner_.register_devices(usage_page, usage, flags, target);
    }
    std::uint32_t get_input_data(RawInputHandle input, void* buffer, std::uint32_t* size,
                                 std::uint32_t header_size) override {
        const std::uint32_t copied = inner_.get_input_data(input, buffer, size, header_size);
        if (buffer != nullptr && copied != 0xFFFFFFFFu && copied != 0) ++read_;
        return copied;
    }

    std::uint64_t read() const { return read_; }

private:
    RawInputPlatform& inner_;
    std::uint64_t read_ = 0;
};

// Serves every queued message of this thread as the dialog's modal loop does.
void serve(HWND dialog) {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (!::IsDialogMessageW(dialog, &msg)) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
    }
}

constexpr std::uint8_t kLinesBefore = 0xA5;

// The input lines of report `index` (from 0): never those of the report before.
std::uint8_t lines_of(std::uint64_t index) { return static_cast<std::uint8_t>(kLinesBefore + 1 + index); }

// A changed input sends a report: one report per call.
void send_report(sim::VirtualBench& bench, std::size_t module, std::uint64_t index) {
    bench.set_input_lines(module, lines_of(index));
}

std::wstring line_for(std::uint64_t reports) {
    wchar_t text[96];
    std::swprintf(text, 96, L" pID:261, Status:00, Button:%02X, Mask:FF, Count:%lld ",
                  static_cast<unsigned>(lines_of(reports - 1)), static_cast<long long>(reports) - 1);
    return text;
}

// Serves the queue until the bar shows `line`, or until the count has not moved for
// `quiet_limit` (the rest is not coming). `done` tells whether the sender has finished.
bool serve_until_shown(HWND dialog, HWND bar, const std::wstring& line, const std::atomic<bool>& done,
                       std::chrono::milliseconds quiet_limit) {
    std::int32_t last_count = usb_in_count;
    Clock::time_point last_move = Clock::now();
    for (;;) {
        serve(dialog);
        if (done.load() && status_text(bar, 1) == line) return true;
        if (usb_in_count != last_count) {
            last_count = usb_in_count;
            last_move = Clock::now();
        } else if (Clock::now() - last_move > quiet_limit) {
            return false;
        }
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 1, QS_ALLINPUT);
    }
}

}  // namespace

const char* describe(SendMode mode) {
    switch (mode) {
    case SendMode::Interleaved:
        return "one thread: the module sends a report, then the message queue is served";
    case SendMode::SecondThread:
        return "two threads: the module sends from a second thread while the dialog's thread serves its queue";
    case SendMode::Bursts:
        return "one thread: the module sends bursts of 256 reports, then the message queue is served";
    case SendMode::ModulePace:
        return "two threads: the module sends one report a millisecond from a second thread while the dialog's "
               "thread serves its queue";
    }
    return "?";
}

bool ThroughputResult::nothing_dropped() const {
    return dialog_created && !timed_out && posted == sent && decoded == sent && shown_line == expected_line;
}

double ThroughputResult::per_second() const { return seconds > 0 ? static_cast<double>(sent) / seconds : 0; }

ThroughputResult measure_input_throughput(std::uint64_t reports, SendMode mode, bool minimized) {
    sim::VirtualBench bench;
    const std::size_t module = bench.add_module(0x0261);
    bench.set_input_lines(module, kLinesBefore);  // before anyone listens: nothing is posted
    const std::uint64_t sent_before = bench.input_reports_sent();

    VirtualRawInput service(bench, VirtualRawInput::kDefaultCapacity);
    CountingRawInput counting(service);
    raw_input_platform_select(&counting);
    const std::int32_t saved_count = usb_in_count;
    usb_in_count = 0;

    ThroughputResult result;
    result.expected_line = line_for(reports);
    {
        CTestableDlg dlg;
        result.dialog_created = dlg.Create(CKestrumDlg::IDD) != FALSE;
        if (result.dialog_created) {
            HWND dialog = dlg.m_hWnd;
            HWND bar = dlg.m_statusBar.m_hWnd;
            if (minimized) ::ShowWindow(dialog, SW_MINIMIZE);
            // The pointer away from the dialog (a button under it is tracked), and the first
            // paint done: neither belongs to the input path being measured.
            ::SetCursorPos(::GetSystemMetrics(SM_CXSCREEN) - 1, ::GetSystemMetrics(SM_CYSCREEN) - 1);
            ::UpdateWindow(dialog);
            serve(dialog);  // the dialog's own start-up messages

            std::atomic<bool> done{false};
            const Clock::time_point start = Clock::now();
            if (mode == SendMode::Interleaved || mode == SendMode::Bursts) {
                const std::uint64_t burst = mode == SendMode::Bursts ? kBurst : 1;
                for (std::uint64_t i = 0; i < reports; ++i) {
                    send_report(bench, module, i);
                    if ((i + 1) % burst == 0) serve(dialog);
                }
                done = true;
                result.timed_out =
                    !serve_until_shown(dialog, bar, result.expected_line, done, std::chrono::milliseconds(5000));
            } else {
                const bool paced = mode == SendMode::ModulePace;
                std::thread sender([&] {
                    for (std::uint64_t i = 0; i < reports; ++i) {
                        const Clock::time_point due = start + std::chrono::microseconds(i * kModuleIntervalUs);
                        if (paced && Clock::now() < due) std::this_thread::sleep_until(due);
                        send_report(bench, module, i);
                    }
                    done = true;
                });
                result.timed_out =
                    !serve_until_shown(dialog, bar, result.expected_line, done, std::chrono::milliseconds(5000));
                sender.join();
                serve(dialog);
            }
            result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
            result.shown_line = status_text(bar, 1);
            dlg.DestroyWindow();
            serve(nullptr);
        }
    }

    result.sent = bench.input_reports_sent() - sent_before;
    result.posted = service.posted();
    result.decoded = counting.read();
    raw_input_platform_select(nullptr);
    usb_in_count = saved_count;
    return result;
}

}  // namespace kestrum::soak
