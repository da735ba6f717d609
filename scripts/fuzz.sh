#!/bin/sh
# fuzz.sh [SECONDS]
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer
# on) into build/fuzz/ and runs each for SECONDS (default 60):
#   decode_fuzz   raw-input records of any bytes, both layouts, any claimed size
#   readers_fuzz  any text in the dialog's number boxes
# Seeds come from fuzz/corpus/<target>/ (small, kept in the repository); what a run finds is
# kept in build/fuzz/corpus/<target>/ and a failing input in build/fuzz/artifacts/.
# To fold new finds back into the seeds, minimised:
#   build/fuzz/decode_fuzz -merge=1 fuzz/corpus/decode build/fuzz/corpus/decode
set -eu
cd "$(dirname "$0")/.."

seconds=${1:-60}
case $seconds in ''|*[!0-9]*) echo "usage: fuzz.sh [SECONDS]" >&2; exit 2 ;; esac
out=build/fuzz
cxx=${KESTRUM_FUZZ_CXX:-}
if [ -z "$cxx" ]; then
    for c in clang++ clang++-16 clang++-15 clang++-14; do
        if command -v "$c" >/dev/null 2>&1; then cxx=$c; break; fi
    done
fi
[ -n "$cxx" ] || { echo "fuzz.sh: clang++ not found (Debian: clang)" >&2; exit 127; }

mkdir -p "$out/artifacts"
flags="-std=c++17 -g -O1 -I. -Wall -Wextra -Wpedantic -Werror -Wshadow \
-fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
seam="platform/platform_select.cpp platform/raw_input_none.cpp platform/hid_none.cpp"

build() {
    target=$1
    shift
    # shellcheck disable=SC2086
    if ! "$cxx" $flags "fuzz/$target.cpp" "$@" $seam -o "$out/$target" 2>"$out/$target.build.log"; then
        cat "$out/$target.build.log" >&2
        if grep -q -- "-lclang_rt.fuzzer\|libclang_rt.fuzzer\|fuzzer.*No such file" "$out/$target.build.log"; then
            echo "fuzz.sh: clang's libFuzzer runtime is missing (Debian: libclang-rt-14-dev)" >&2
        fi
        exit 1
    fi
}
build decode_fuzz input/usb_in.cpp
build readers_fuzz app/readers.cpp

failed=0
for target in decode_fuzz readers_fuzz; do
    seeds=fuzz/corpus/${target%_fuzz}
    corpus=$out/corpus/${target%_fuzz}
    log=$out/$target.log
    mkdir -p "$corpus"
    case $target in
        decode_fuzz) max_len=96 ;;
        *) max_len=256 ;;
    esac
    if "$out/$target" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -print_final_stats=1 \
            -artifact_prefix="$out/artifacts/$target-" "$corpus" "$seeds" >"$log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        cov=$(grep -E '^#[0-9]+.*(DONE|cov:)' "$log" | tail -n 1 | sed -n 's/.*cov: \([0-9]*\).*/\1/p')
        units=$(find "$corpus" -type f | wc -l)
        printf '%-14s ok      %10s runs in %ss, coverage %s edges, %s inputs kept\n' \
            "$target" "${runs:-?}" "$seconds" "${cov:-?}" "$units"
    else
        printf '%-14s FAILED  see %s\n' "$target" "$log"
        grep -E 'ERROR|check failed|runtime error|Test unit written' "$log" | head -n 5 >&2 || true
        failed=1
    fi
done
exit "$failed"
