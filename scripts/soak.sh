#!/bin/sh
# soak.sh [ACTIONS]
# The long soak under Wine: builds the 64-bit test programs (build/win64) and runs the soak
# test with ACTIONS random actions (default 50000; `make test` runs it with 2000), the main
# dialog and the virtual module's windows in one process, unplugs and failing writes mixed
# in. Prints the seed, the duration and the resource counts; a failure names the seed,
# and KESTRUM_SOAK_SEED=<seed> ./scripts/soak.sh <actions> replays it. KESTRUM_BUILD_DIR
# names another build directory of the win64 preset (default build/win64).
set -eu
. "$(dirname "$0")/common.sh"
cd "$(dirname "$0")/.."

actions=${1:-50000}
case $actions in ''|*[!0-9]*) echo "usage: soak.sh [ACTIONS]" >&2; exit 2 ;; esac

build=${KESTRUM_BUILD_DIR:-build/win64}

./scripts/install-deps.sh
cmake --preset win64 -B "$build" >/dev/null
cmake --build "$build" -j "$(kestrum_jobs)" --target soak_tests

KESTRUM_SOAK_ACTIONS=$actions
export KESTRUM_SOAK_ACTIONS
exec ./scripts/with-wine.sh "$build" "$build/wine-exec" "$build/tests/soak/soak_tests.exe" \
    --gtest_filter='Soak.*'
