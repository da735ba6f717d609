// kestrum_pattern_timing [STEPS]: how closely a pattern's steps keep their times.
//
// Plays STEPS steps (default 150) on output 1 of a virtual module through the library
// (kestrum_play, the player kestrumctl's pattern and Python's Module.play use too), with
// a JSON Lines trace, then reads the output reports' times back from the trace, as a user
// checking a run would. The requested times cycle through 20, 50 and 100 ms, levels
// alternating; the virtual module pauses 20 ms before every report, as a real one does.
// For every step it prints:
//   - the duration error: how long the level was held (the next report's time minus this
//     one's) against the step's time;
//   - the schedule error: when the report went out against when the step was due, with the
//     first report's lateness (the 20 ms pause and our own) taken as the reference;
// each as the median, 99th percentile and maximum of the absolute errors, in microseconds.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "kestrum.h"
#include "kestrum_virtual.h"

namespace {

constexpr unsigned kModule = 0x261;
const unsigned kTimes[] = {20, 50, 100};

// The t_us of every output report of the trace, in order.
std::vector<long long> output_times(const char* path) {
    std::vector<long long> times;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("\"event\":\"output\"") == std::string::npos) continue;
        const std::size_t at = line.find("\"t_us\":");
        if (at != std::string::npos) times.push_back(std::atoll(line.c_str() + at + 7));
    }
    return times;
}

// Median, 99th percentile and maximum of the absolute values.
void report(const char* what, std::vector<double> errors) {
    for (double& e : errors) e = std::fabs(e);
    std::sort(errors.begin(), errors.end());
    const auto at = [&](double q) {
        return errors[std::min(errors.size() - 1, static_cast<std::size_t>(std::ceil(q * errors.size())) - 1)];
    };
    std::printf("%-16s median %8.0f us   p99 %8.0f us   max %8.0f us   (%zu steps)\n", what, at(0.5), at(0.99),
                errors.back(), errors.size());
}

}  // namespace

int main(int argc, char** argv) {
    const int steps = argc > 1 ? std::atoi(argv[1]) : 150;
    if (steps < 3 || steps > 100000) {
        std::fprintf(stderr, "usage: kestrum_pattern_timing [STEPS, 3 to 100000]\n");
        return 2;
    }
    std::string text;
    std::vector<unsigned> requested;
    for (int k = 0; k < steps; ++k) {
        requested.push_back(kTimes[k % 3]);
        text += (k ? "," : "") + std::to_string(1 - k % 2) + "@" + std::to_string(requested.back()) + "ms";
    }
    const char* trace = "pattern_timing.jsonl";
    kestrum_bench* bench = nullptr;
    const unsigned ids[] = {kModule};
    if (kestrum_open_virtual(ids, 1, &bench) != KESTRUM_OK || usb_io_init(kModule) != static_cast<int>(kModule) ||
        kestrum_trace_start(bench, nullptr, trace, nullptr, 0) != KESTRUM_OK ||
        kestrum_play(bench, kModule, 1, text.c_str(), 1) != KESTRUM_OK || kestrum_play_wait(bench, -1) != KESTRUM_OK ||
        kestrum_trace_stop(bench) != KESTRUM_OK) {
        std::fprintf(stderr, "kestrum_pattern_timing: %s\n", kestrum_last_error());
        return 1;
    }
    kestrum_close(bench);
    const std::vector<long long> times = output_times(trace);
    std::remove(trace);
    if (times.size() != requested.size()) {
        std::fprintf(stderr, "kestrum_pattern_timing: %zu output reports in the trace for %d steps\n", times.size(),
                     steps);
        return 1;
    }
    std::vector<double> held, scheduled;
    long long due = 0;
    for (std::size_t k = 0; k < times.size(); ++k) {
        if (k + 1 < times.size()) held.push_back(static_cast<double>(times[k + 1] - times[k]) - requested[k] * 1000.0);
        scheduled.push_back(static_cast<double>(times[k] - times[0]) - static_cast<double>(due));
        due += requested[k] * 1000LL;
    }
    std::printf("pattern of %d steps (20, 50, 100 ms in turn) on a virtual module, times from its trace\n", steps);
    report("duration error", held);
    report("schedule error", scheduled);
    return 0;
}
