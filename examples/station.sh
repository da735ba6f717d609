#!/bin/sh
# station.sh [PID [UNITS]]
#
# A test station: waits until a module PID (default 261) is plugged in, runs the production
# test (test_module.py, beside this script) on that unit under its own serial, says the
# verdict, waits until the unit is unplugged, and starts again with the next one; after UNITS
# units (default: none, until Ctrl+C) it stops with the number that failed.
#
# Each unit's JUnit report is reports/<serial>-<n>.xml (n counts the units of this session);
# its traces go to traces/<run ID>/, the run ID that the plugin prints and stores in the report.
# STATION_TEST replaces the test command (default: python3 -m pytest -q test_module.py); the
# unit's options --kestrum-module, --kestrum-serial, --junitxml and --kestrum-trace-dir are
# added to it. STATION_DB names a results database (an SQLite file or a postgresql:// URL):
# every unit's run, case and measurement goes there (--kestrum-db), under the station name
# STATION_NAME (default: the host name).
#
# Without hardware: STATION_SIMULATE=1 makes each unit a virtual module PID wired loop-back,
# plugged in when the station waits for one and gone after its test (STATION_FAULT, a fault
# of --kestrum-fault, breaks every unit so, e.g. stuck-input=1:0):
#     STATION_SIMULATE=1 STATION_DB=results.db examples/station.sh 261 3
set -u
pid=${1:-261}
units=${2:-0}
here=$(dirname "$0")
# The first unit of product ID $pid that the system lists: its serial ("" where it has none).
serial_of_unit() {
    kestrumctl list --json | python3 -c '
import json, sys
pid = int(sys.argv[1], 16)
units = [m for m in json.load(sys.stdin)["modules"] if m["pid"] == pid]
print(units[0]["serial"] if units else "")' "$pid"
}
run_test() {
    if [ -n "${STATION_DB:-}" ]; then
        set -- "$@" --kestrum-db="$STATION_DB"
        [ -z "${STATION_NAME:-}" ] || set -- "$@" --kestrum-station="$STATION_NAME"
    fi
    if [ -n "${STATION_SIMULATE:-}" ]; then
        set -- "$@" --kestrum-simulate="$pid" --kestrum-wiring=loopback
        [ -z "${STATION_FAULT:-}" ] || set -- "$@" --kestrum-fault="$STATION_FAULT"
    fi
    if [ -n "${STATION_TEST:-}" ]; then
        # shellcheck disable=SC2086 # the command's words
        $STATION_TEST "$@"
    else
        python3 -m pytest -q "$here/test_module.py" "$@"
    fi
}
n=0
failed=0
mkdir -p reports
while [ "$units" -eq 0 ] || [ "$n" -lt "$units" ]; do
    echo "station: plug in a module $pid"
    if [ -n "${STATION_SIMULATE:-}" ]; then
        serial=""  # the virtual unit's serial is the plugin's to tell
    else
        kestrumctl wait "$pid" >/dev/null || exit 3
        serial=$(serial_of_unit) || exit 3
    fi
    n=$((n + 1))
    # A unit without a serial is the first of its product ID: no --kestrum-serial for it.
    if [ -n "$serial" ]; then set -- --kestrum-serial="$serial"; else set --; fi
    if run_test --kestrum-module="$pid" "$@" --junitxml="reports/${serial:-unit}-$n.xml" --kestrum-trace-dir=traces; then
        verdict=passed
    else
        verdict=FAILED
        failed=$((failed + 1))
    fi
    echo "station: unit $n, module $pid serial ${serial:-(none)}: $verdict"
    [ "$n" = "$units" ] && break
    echo "station: unplug it"
    if [ -n "${STATION_SIMULATE:-}" ]; then
        :  # the virtual unit is gone with its test
    elif [ -n "$serial" ]; then
        kestrumctl wait "$pid" --serial "$serial" --gone >/dev/null || exit 3
    else
        kestrumctl wait "$pid" --gone >/dev/null || exit 3
    fi
done
echo "station: $n units tested, $failed failed"
[ "$failed" -eq 0 ]
