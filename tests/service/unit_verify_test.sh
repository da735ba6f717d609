#!/bin/sh
# unit_verify_test.sh UNIT SERVICE_SCRIPT
# kestrum-gadget.service as systemd reads it: `systemd-analyze verify` with the unit's
# /usr/libexec/kestrum-gadget/kestrum-gadget-service pointing at the tree's script (the
# installed unit is verified as it stands by tests/dist/deb_test.sh). Any complaint fails:
# systemd only warns about an unknown key or a value it cannot parse, and ignores the line.
# Exit 77 (skipped) without systemd-analyze.
set -eu
command -v systemd-analyze >/dev/null 2>&1 ||
    { echo "skipped: systemd-analyze is missing (apt-get install systemd)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed "s|/usr/libexec/kestrum-gadget/kestrum-gadget-service|$2|g" "$1" >"$work/kestrum-gadget.service"
grep -q "^ExecStart=$2 run\$" "$work/kestrum-gadget.service" ||
    { echo "the unit does not run kestrum-gadget-service run" >&2; exit 1; }
# --man=no: the manual page it names is the package's, not installed here.
if systemd-analyze verify --man=no "$work/kestrum-gadget.service" >"$work/out" 2>&1 && [ ! -s "$work/out" ]; then
    echo "systemd-analyze verify: no complaint"
else
    echo "systemd-analyze verify complains:" >&2
    cat "$work/out" >&2
    exit 1
fi
