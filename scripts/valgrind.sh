#!/bin/sh
# valgrind.sh [BUILD_DIR]
# Builds the native test programs (default build/native, configured with the native preset)
# and runs each under valgrind's memcheck: invalid reads and writes, uses of uninitialised
# values and leaks all fail the run. Prints one line per program and a summary; the full
# reports are in BUILD_DIR/valgrind/<program>.log.
#
# The sanitizer build (preset native-asan) cannot run under valgrind; use a plain one.
set -eu
. "$(dirname "$0")/common.sh"
cd "$(dirname "$0")/.."

build=${1:-build/native}
jobs=$(kestrum_jobs)

command -v valgrind >/dev/null 2>&1 || {
    echo "valgrind.sh: valgrind is not installed (Debian: valgrind)" >&2
    exit 127
}

if [ "$build" = build/native ]; then
    cmake --preset native >/dev/null
else
    cmake --preset native -B "$build" >/dev/null
fi
cmake --build "$build" -j "$jobs" >/dev/null

if grep -q '^KESTRUM_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
    echo "valgrind.sh: $build is a sanitizer build; valgrind needs a plain one" >&2
    exit 2
fi

logs=$build/valgrind
mkdir -p "$logs"
logs=$(cd "$logs" && pwd)

# One deliberate case: a test has the platform claim a detail record of SIZE_MAX bytes to
# show the search survives a failed allocation; memcheck flags the size itself.
# One false alarm: glibc's AVX2 wmemcmp reads whole 32-byte words past the end of a wide
# string's block (harmlessly, within its page); this valgrind has no replacement for it.
supp=$logs/kestrum.supp
cat >"$supp" <<'EOF'
{
   search-survives-an-impossible-detail-size
   Memcheck:FishyValue
   malloc(size)
   fun:malloc
   fun:*usb_io_search*
}
{
   glibc-avx2-wmemcmp-reads-whole-words
   Memcheck:Addr32
   fun:__wmemcmp_avx2_movbe
}
EOF

programs=$(find "$build/tests" -type f -name '*_tests' -perm -u+x | sort)
[ -n "$programs" ] || { echo "valgrind.sh: no test programs under $build/tests" >&2; exit 2; }

failed=0
for program in $programs; do
    name=$(basename "$program")
    log=$logs/$name.log
    # Each program runs from its own directory, as ctest runs it.
    if (cd "$(dirname "$program")" &&
        valgrind --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect \
                 --errors-for-leak-kinds=definite,indirect --track-origins=yes --suppressions="$supp" \
                 --log-file="$log" \
                 "./$name" --gtest_brief=1 >"$log.out" 2>&1); then
        status=clean
    else
        rc=$?
        if [ "$rc" -eq 99 ]; then status="MEMORY ERRORS"; else status="TESTS FAILED (exit $rc)"; fi
        failed=1
    fi
    summary=$(grep -E 'ERROR SUMMARY' "$log" | tail -n 1 | sed 's/^==[0-9]*== //')
    printf '%-28s %-22s %s\n' "$name" "$status" "$summary"
done

if [ "$failed" -ne 0 ]; then
    echo "valgrind.sh: failures; see $logs/" >&2
    exit 1
fi
echo "valgrind.sh: every native test program is clean under memcheck"
