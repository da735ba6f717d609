#!/bin/sh
# bench.sh [BENCHMARK OPTIONS...]
# Builds the host benchmarks in Release (build/bench) and runs them: Google Benchmark's
# table, then the command overhead table (a command's own time against its 20 ms pauses).
# The figures are also written as JSON to build/bench/results.json.
# Options go to the benchmark program, e.g. --benchmark_filter=Search --benchmark_repetitions=5.
#
# bench.sh --wine [RUNS]
# Under Wine: start-up time (process start to the dialog shown) and peak memory of
# Kestrum.exe beside two floors, RUNS times each (default 15), alternating: the mirror
# floor (Kestrum's own dialog 102 shown by a program with no code of its own) and an
# empty dialog. Prints the medians and Kestrum's ratios to both floors.
#
# bench.sh --throughput [ROUNDS]
# Under Wine: input reports shown a second by the main dialog, 20,000 reports a run, as a
# module sends them in bursts (--bursts) and from its own thread at a full-speed module's
# pace (--thread), each with the dialog visible and minimised (visible first in odd
# rounds, minimised first in even ones), ROUNDS times (default 7); then once one report at
# a time. The summary compares each visible run with the minimised run next to it.
#
# bench.sh --pattern [STEPS]
# How closely an output pattern's steps keep their times: STEPS steps (default 150) of
# 20, 50 and 100 ms played on a virtual module through the library, their times read back
# from its trace; the median, 99th percentile and maximum of the error of each level's
# duration and of each step's time against the schedule.
#
# bench.sh --summary
# One table of the figures the runs above left in build/bench (native.txt, startup.txt,
# throughput.txt, pattern.txt), each beside what it is compared to. `make bench` runs all five.
set -eu
. "$(dirname "$0")/common.sh"
cd "$(dirname "$0")/.."

build=build/bench
jobs=$(kestrum_jobs)

if [ "${1:-}" = --wine ]; then
    runs=${2:-15}
    case $runs in ''|*[!0-9]*) echo "usage: bench.sh --wine [RUNS]" >&2; exit 2 ;; esac
    wbuild=$build/win64
    cmake --preset win64 -B "$wbuild" >/dev/null
    cmake --build "$wbuild" -j "$jobs" --target Kestrum kestrum_mirror_floor kestrum_floor_dialog kestrum_startup >/dev/null
    # Wine sees the Unix file system as drive Z:.
    to_windows() { printf 'Z:%s' "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")" | tr / '\134'; }
    exec ./scripts/with-wine.sh "$wbuild" "$wbuild/wine-exec" "$wbuild/bench/kestrum_startup.exe" "$runs" \
        Kestrum.exe "$(to_windows "$wbuild/app/Kestrum.exe")" "Kestrum" \
        mirror-floor "$(to_windows "$wbuild/bench/kestrum_mirror_floor.exe")" "Kestrum" \
        empty-dialog "$(to_windows "$wbuild/bench/kestrum_floor_dialog.exe")" "Kestrum floor"
fi

if [ "${1:-}" = --throughput ]; then
    rounds=${2:-7}
    case $rounds in ''|*[!0-9]*) echo "usage: bench.sh --throughput [ROUNDS]" >&2; exit 2 ;; esac
    wbuild=$build/win64
    cmake --preset win64 -B "$wbuild" >/dev/null
    cmake --build "$wbuild" -j "$jobs" --target kestrum_throughput >/dev/null
    # One line a run: the options, then the program's throughput and result lines.
    exec ./scripts/with-wine.sh "$wbuild" sh -c '
        wbuild=$1; rounds=$2; status=0
        run() {
            out=$("$wbuild/wine-exec" "$wbuild/tests/soak/kestrum_throughput.exe" 20000 "$@") || status=1
            printf "%-22s %s\n" "${*:-one-at-a-time}" "$(printf "%s\n" "$out" | tr -d "\r" | sed -n "s/^throughput: *//p; s/^result: *//p" | tr "\n" " ")"
        }
        i=0
        while [ $i -lt "$rounds" ]; do
            i=$((i + 1))
            # Visible first in odd rounds, minimised first in even ones: a run that pays for
            # coming first (or second) does so on both sides alike.
            if [ $((i % 2)) = 1 ]; then
                run --bursts; run --bursts --minimized; run --thread; run --thread --minimized
            else
                run --bursts --minimized; run --bursts; run --thread --minimized; run --thread
            fi
        done
        run
        exit $status' throughput "$wbuild" "$rounds"
fi

if [ "${1:-}" = --summary ]; then
    # A part that has not run yet shows as missing in the table.
    set --
    for part in native startup throughput pattern; do
        [ -f "$build/$part.txt" ] && set -- "$@" "$build/$part.txt"
    done
    exec awk -f scripts/bench_summary.awk "$@" /dev/null
fi

if [ "${1:-}" = --pattern ]; then
    steps=${2:-150}
    case $steps in ''|*[!0-9]*) echo "usage: bench.sh --pattern [STEPS]" >&2; exit 2 ;; esac
    cmake --preset bench >/dev/null
    cmake --build "$build" -j "$jobs" --target kestrum_pattern_timing >/dev/null
    cd "$build" && exec ./bench/kestrum_pattern_timing "$steps"
fi

cmake --preset bench >/dev/null
if ! cmake --build "$build" -j "$jobs" --target kestrum_bench >/dev/null 2>"$build/build.err"; then
    if grep -q "No rule to make target.*kestrum_bench\|unknown target.*kestrum_bench" "$build/build.err"; then
        echo "bench.sh: Google Benchmark was not found (Debian: libbenchmark-dev)" >&2
    else
        cat "$build/build.err" >&2
    fi
    exit 1
fi

"$build/bench/kestrum_bench" --benchmark_out="$build/results.json" --benchmark_out_format=json "$@"
