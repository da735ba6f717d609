#!/bin/sh
# fuzz.sh [SECONDS]
# Builds the libFuzzer targets (CMake preset fuzz: clang, AddressSanitizer and
# UndefinedBehaviorSanitizer on) into build/fuzz/ and runs each for SECONDS (default 60):
#   decode_fuzz         raw-input records of any bytes, both layouts, any claimed size
#   readers_fuzz        any text in the dialog's number boxes
#   ctl_fuzz            kestrumctl's command line, in-process, against virtual modules
#   simulate_fuzz       the --simulate[=LIST] argument of Kestrum.exe and kestrumctl
#   dialog_init_fuzz    a dialog's resource bytes: the dialog-init list, the template header
#   search_fuzz         the device search and the sender over any list of interface paths
#   linux_records_fuzz  hidraw enumeration records and reads, through to the search
#   steps_fuzz          kestrumctl's --simulate-inputs steps, against a second reading of
#                       their grammar
#   pattern_fuzz        an output pattern's steps (pattern, kestrum_play), against a second
#                       reading of their grammar
#   trace_fuzz          the library's traces from any mix of reports, read back by a decoder
#                       of the target's own
# Seeds come from fuzz/corpus/<name>/ (small, kept in the repository), a dictionary from
# fuzz/<name>.dict where there is one; what a run finds is kept in build/fuzz/corpus/<name>/
# and a failing input in build/fuzz/artifacts/. Any target that fails fails the script.
# To fold new finds back into the seeds, minimised:
#   build/fuzz/search_fuzz -merge=1 fuzz/corpus/search build/fuzz/corpus/search
set -eu
. "$(dirname "$0")/common.sh"
cd "$(dirname "$0")/.."

seconds=${1:-60}
case $seconds in ''|*[!0-9]*) echo "usage: fuzz.sh [SECONDS]" >&2; exit 2 ;; esac
command -v clang++ >/dev/null 2>&1 || { echo "fuzz.sh: clang++ not found (Debian: clang)" >&2; exit 127; }

out=build/fuzz
mkdir -p "$out/artifacts"
cmake --preset fuzz >"$out/configure.log" 2>&1 || { cat "$out/configure.log" >&2; exit 1; }
cmake --build --preset fuzz -j "$(kestrum_jobs)" >"$out/build.log" 2>&1 || { cat "$out/build.log" >&2; exit 1; }

failed=0
for target in decode_fuzz readers_fuzz ctl_fuzz simulate_fuzz dialog_init_fuzz search_fuzz linux_records_fuzz \
    steps_fuzz pattern_fuzz trace_fuzz; do
    name=${target%_fuzz}
    corpus=$out/corpus/$name
    log=$out/$target.log
    mkdir -p "$corpus"
    case $target in
        decode_fuzz) max_len=96 ;;
        search_fuzz) max_len=1024 ;;
        simulate_fuzz) max_len=2048 ;;
        trace_fuzz) max_len=512 ;;
        *) max_len=256 ;;
    esac
    set -- -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -print_final_stats=1 \
        -artifact_prefix="$out/artifacts/$target-"
    [ -f "fuzz/$name.dict" ] && set -- "$@" -dict="fuzz/$name.dict"
    if "$out/$target" "$@" "$corpus" "fuzz/corpus/$name" >"$log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        cov=$(grep -E '^#[0-9]+.*(DONE|cov:)' "$log" | tail -n 1 | sed -n 's/.*cov: \([0-9]*\).*/\1/p')
        units=$(find "$corpus" -type f | wc -l)
        printf '%-19s ok      %10s runs in %ss, coverage %s edges, %s inputs kept\n' \
            "$target" "${runs:-?}" "$seconds" "${cov:-?}" "$units"
    else
        printf '%-19s FAILED  see %s\n' "$target" "$log" >&2
        grep -E 'ERROR|check failed|runtime error|Test unit written' "$log" | head -n 5 >&2 || true
        failed=1
    fi
done
[ "$failed" -eq 0 ] || echo "fuzz.sh: a fuzz target failed; replay its input with build/fuzz/<target> <file>" >&2
exit "$failed"
