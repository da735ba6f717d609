// Runs every benchmark with the usual console table, then a second table: each command's
// time beside the pauses it must take (20 ms before every report).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "bench_hid.h"

namespace {

class CommandOverheadReporter final : public benchmark::ConsoleReporter {
public:
    explicit CommandOverheadReporter(OutputOptions options) : ConsoleReporter(options) {}

    // The base class prints the usual console table first. Each qualifying run is then kept as a
    // row until Finalize, so the second table comes out in one piece.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Aggregate entries (mean, median and the like of repetitions) and failed runs get no
            // row.
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            const auto pause = run.counters.find(kestrum::bench::kPauseCounter);
            // Requiring a positive pause also protects Finalize, which divides by it.
            if (pause == run.counters.end() || pause->second.value <= 0) continue;
            const auto slept = run.counters.find(kestrum::bench::kRealPauseCounter);
            Row row;
            row.name = run.benchmark_name();
            // The adjusted time is per iteration in the run's own unit, and the multiplier is that
            // unit's count per second: 20.5 in ms becomes 20.5 / 1000 = 0.0205 s.
            row.seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            row.pause_seconds = pause->second.value / 1000.0;
            row.slept = slept != run.counters.end() && slept->second.value != 0;
            rows_.push_back(row);
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        if (rows_.empty()) return;
        std::ostream& out = GetOutputStream();
        char line[160];
        out << "\nCommand overhead: a command's own time as a share of its mandated pauses\n";
        std::snprintf(line, sizeof line, "%-62s %14s %10s %14s\n", "Command", "Time", "Pauses", "Overhead");
        // The rule's 103 characters are the header's widths, 62 + 14 + 10 + 14, plus three spaces.
        out << line << std::string(103, '-') << '\n';
        for (const Row& row : rows_) {
            // With the pause counted, the whole time is overhead; with it taken, what
            // exceeds it (the sleep's own lateness included).
            const double own = row.slept ? row.seconds - row.pause_seconds : row.seconds;
            // Times under a millisecond are shown in microseconds.
            const bool long_one = row.seconds >= 1e-3;
            std::snprintf(line, sizeof line, "%-62s %11.3f %s %7.0f ms %12.5f %%%s\n", row.name.c_str(),
                          long_one ? row.seconds * 1e3 : row.seconds * 1e6, long_one ? "ms" : "us",
                          row.pause_seconds * 1e3, 100.0 * own / row.pause_seconds, row.slept ? "  (slept)" : "");
            out << line;
        }
        out.flush();
    }

private:
    struct Row {
        std::string name;
        double seconds = 0;
        double pause_seconds = 0;
        bool slept = false;
    };
    std::vector<Row> rows_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has already removed the flags it knows from argv, so whatever is left besides the
    // program name is an error.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    CommandOverheadReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                           : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
