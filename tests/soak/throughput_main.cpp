// kestrum_throughput [REPORTS] [--bursts | --thread | --flood] [--minimized]
//
// Input throughput of the main dialog: the virtual module sends REPORTS input reports
// (default 20000) as fast as it can; prints the reports per second that reached the
// status bar and whether every one of them was shown and counted. Exit status 1 when any
// was dropped, 2 for a wrong command line.
//
// By default one thread sends a report and then serves the dialog's messages, report after
// report; --bursts sends 256 reports at a time between serving the queue; --thread sends
// from a second thread at a full-speed module's pace (one report a millisecond) while the
// dialog's thread serves its queue; --flood sends from a second thread as fast as it can,
// faster than any module, until the raw-input buffer refuses reports.
// --minimized runs with the dialog minimised, where the status bar takes every line without
// drawing it: the difference to a normal run is the cost of the drawing.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/framework.h"
#include "throughput.h"

CWinApp theApp;

namespace {

int usage() {
    std::fprintf(stderr, "usage: kestrum_throughput [REPORTS] [--bursts | --thread | --flood] [--minimized]\n");
    return 2;
}

std::string narrow(const std::wstring& w) {
    std::string s;
    for (wchar_t c : w) s.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long long reports = 20000;
    auto mode = kestrum::soak::SendMode::Interleaved;
    bool have_count = false;
    bool minimized = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--thread") == 0) {
            mode = kestrum::soak::SendMode::ModulePace;
        } else if (std::strcmp(argv[i], "--flood") == 0) {
            mode = kestrum::soak::SendMode::SecondThread;
        } else if (std::strcmp(argv[i], "--bursts") == 0) {
            mode = kestrum::soak::SendMode::Bursts;
        } else if (std::strcmp(argv[i], "--minimized") == 0) {
            minimized = true;
        } else if (!have_count && argv[i][0] >= '1' && argv[i][0] <= '9') {
            char* end = nullptr;
            reports = std::strtoull(argv[i], &end, 10);
            if (*end != '\0' || reports == 0 || reports > 100000000ull) return usage();
            have_count = true;
        } else {
            return usage();
        }
    }

    const kestrum::soak::ThroughputResult r = kestrum::soak::measure_input_throughput(reports, mode, minimized);
    if (!r.dialog_created) {
        std::fprintf(stderr, "kestrum_throughput: the main dialog could not be created\n");
        return 1;
    }
    std::printf("mode:        %s%s\n", kestrum::soak::describe(mode), minimized ? "; dialog minimised" : "");
    std::printf("reports:     %llu sent, %llu posted as WM_INPUT, %llu read by the dialog\n",
                static_cast<unsigned long long>(r.sent), static_cast<unsigned long long>(r.posted),
                static_cast<unsigned long long>(r.decoded));
    std::printf("status bar:  \"%s\"\n", narrow(r.shown_line).c_str());
    std::printf("expected:    \"%s\"\n", narrow(r.expected_line).c_str());
    std::printf("time:        %.3f s%s\n", r.seconds, r.timed_out ? " (gave up: the count stopped advancing)" : "");
    std::printf("throughput:  %.0f reports/s\n", r.per_second());
    if (r.posted < r.sent) {
        std::printf(
            "note:        %llu reports were refused: the module sent faster than the dialog\n"
            "             took them\n",
            static_cast<unsigned long long>(r.sent - r.posted));
    }
    const bool ok = r.nothing_dropped();
    std::printf("result:      %s\n", ok ? "every report shown and counted, nothing dropped" : "REPORTS DROPPED");
    return ok ? 0 : 1;
}
