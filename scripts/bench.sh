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
set -eu
cd "$(dirname "$0")/.."

build=build/bench
jobs=$(nproc 2>/dev/null || echo 2)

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
        "mirror floor" "$(to_windows "$wbuild/bench/kestrum_mirror_floor.exe")" "Kestrum" \
        "empty dialog" "$(to_windows "$wbuild/bench/kestrum_floor_dialog.exe")" "Kestrum floor"
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
if ! cmake --build "$build" -j "$jobs" --target kestrum_bench >/dev/null 2>"$build/build.err"; then
    if grep -q "No rule to make target.*kestrum_bench\|unknown target.*kestrum_bench" "$build/build.err"; then
        echo "bench.sh: Google Benchmark was not found (Debian: libbenchmark-dev)" >&2
    else
        cat "$build/build.err" >&2
    fi
    exit 1
fi

"$build/bench/kestrum_bench" --benchmark_out="$build/results.json" --benchmark_out_format=json "$@"
