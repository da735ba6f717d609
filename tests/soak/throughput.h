// How fast the module's input reports reach the main dialog's status bar, in-process
// under the virtual module, and whether every one of them arrives.
//
// The program that uses this must define its application object (CWinApp): the main
// dialog loads its icon through it.
#pragma once

#include <cstdint>
#include <string>

namespace kestrum::soak {

enum class SendMode {
    // One thread: the module sends a report, then the thread serves its message queue as
    // the dialog's message loop does, report after report.
    Interleaved,
    // The module sends from a second thread as fast as it can while the dialog's thread
    // serves its queue: a flood no module sends, which outruns the dialog.
    SecondThread,
    // The module sends from a second thread at a full-speed module's pace, one report a
    // millisecond (kModuleInterval), while the dialog's thread serves its queue. When the
    // thread wakes late it sends what has fallen due at once, as a host collects what
    // queued up meanwhile.
    ModulePace,
    // One thread: the module sends a burst of kBurst reports, then the queue is served, as
    // a host takes in what arrived while it was busy; the status bar then repaints once
    // per burst instead of once per report.
    Bursts,
};

inline constexpr std::uint64_t kBurst = 256;
inline constexpr std::uint32_t kModuleIntervalUs = 1000;  // a full-speed USB frame

const char* describe(SendMode mode);

struct ThroughputResult {
    std::uint64_t sent = 0;      // input reports the module sent
    std::uint64_t posted = 0;    // WM_INPUT messages posted for them
    std::uint64_t decoded = 0;   // WM_INPUT messages whose report was read
    std::wstring expected_line;  // what the status bar must show after the last one
    std::wstring shown_line;     // what it showed at the end
    double seconds = 0;          // from the first report until the bar showed the last
    bool dialog_created = false;
    bool timed_out = false;  // the line stopped advancing before the last report

    // Every report reached the dialog, was read there and counted: the bar shows the
    // last report's line with "Count:" followed by sent - 1.
    bool nothing_dropped() const;
    double per_second() const;
};

// The main dialog (modeless) on a bench with module 261; the module sends `reports` input
// reports, each with other input lines than the one before (0xA6, 0xA7, ... wrapping), so
// that the bar's final line names the last report by its contents as well as its count. The input counter starts from 0
// and is restored afterwards. `minimized` runs with the dialog minimised: the status bar then takes every line without
// drawing it, which separates the cost of the drawing from the rest of the way.
ThroughputResult measure_input_throughput(std::uint64_t reports, SendMode mode, bool minimized = false);

}  // namespace kestrum::soak
