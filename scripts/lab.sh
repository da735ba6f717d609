#!/bin/sh
# The lab test bed: labgrid 26's coordinator, kestrum-labgrid-exporter and an sshd for
# labgrid's SSH path, all on 127.0.0.1 (free ports chosen at the start, a key made for the
# run), in a Debian trixie chroot (scripts/lab-chroot.sh, made once under build/lab/) with
# this checkout's Python package and the built library copied in. The exporter exports a
# virtual module 261 wired loop-back as NetworkKestrumModule, and the system's module 289
# (never present here); the cases (tests/lab/lab_cases.py) run as clients in the same
# chroot, over the coordinator and SSH.
#
#   scripts/lab.sh [BUILD_DIR [PYTEST_ARGS ...]]      (BUILD_DIR: build/native)
#
# Needs root. Exit 77 (skipped) when not root, when debootstrap is missing or the chroot
# cannot be made from the host's archive.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd -P)
BUILD=$(cd "${1:-$ROOT/build/native}" && pwd)
[ $# -gt 0 ] && shift
R="$ROOT/build/lab/trixie"
TIMEOUT=${LAB_TIMEOUT:-240}   # seconds for the cases

[ "$(id -u)" -eq 0 ] || { echo "lab: skipped: needs root (debootstrap, chroot and mounts)" >&2; exit 77; }
[ -e "$BUILD/lib/libkestrum.so.1" ] || { echo "lab: $BUILD/lib/libkestrum.so.1 is not built" >&2; exit 1; }
# One run at a time per checkout: the chroot is shared by the runs of this tree.
mkdir -p "$ROOT/build/lab"
exec 9>"$ROOT/build/lab/.lock"
flock 9
rc=0
"$ROOT/scripts/lab-chroot.sh" "$R" || rc=$?
[ $rc -eq 0 ] || exit $rc

PIDS=""
MOUNTS=""
cleanup() {
    for pid in $PIDS; do kill "$pid" 2>/dev/null || true; done
    for pid in $PIDS; do wait "$pid" 2>/dev/null || true; done
    # What the run left in the chroot (an SSH session, an agent of a failed case), by its id.
    for proc in /proc/[0-9]*; do
        [ "$(readlink "$proc/root" 2>/dev/null)" = "$R" ] && kill -9 "${proc#/proc/}" 2>/dev/null || true
    done
    for m in $MOUNTS; do umount "$R/$m" 2>/dev/null || umount -l "$R/$m" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
for m in proc sys dev; do
    if [ $m = proc ]; then mount -t proc proc "$R/proc"; else mount --bind "/$m" "$R/$m"; fi
    MOUNTS="$m $MOUNTS"
done

# ---- Kestrum, copied in afresh: the package, the library, the exporter, the cases ---------
site="$R/usr/lib/python3/dist-packages"
rm -rf "$site/kestrum" "$R/lab"
mkdir -p "$site/kestrum" "$R/lab/examples" "$R/lab/cases" "$R/lab/run" "$R/root/.ssh"
cp "$ROOT"/python/kestrum/*.py "$site/kestrum/"
cp -L "$BUILD/lib/libkestrum.so.1" "$R/usr/local/lib/libkestrum.so.1"
ln -sf libkestrum.so.1 "$R/usr/local/lib/libkestrum.so"
chroot "$R" ldconfig
install -m 755 "$ROOT/tools/labgrid/kestrum-labgrid-exporter" "$R/usr/local/bin/kestrum-labgrid-exporter"
cp "$ROOT/examples/labgrid/test_labgrid.py" "$ROOT/examples/labgrid/remote.yaml" "$R/lab/examples/"
cp "$ROOT/tests/lab/lab_cases.py" "$R/lab/cases/"
cp "$BUILD/docs/kestrum-labgrid-exporter.1" "$R/lab/"

# ---- Free loopback ports, an SSH key and host keys for this run ---------------------------
ports=$(python3 -c 'import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')
COORD_PORT=${ports% *}
SSH_PORT=${ports#* }
rm -f "$R/root/.ssh/lab_key" "$R/root/.ssh/lab_key.pub" "$R/lab/ssh_host_key" "$R/lab/ssh_host_key.pub"
chroot "$R" ssh-keygen -q -t ed25519 -N "" -f /root/.ssh/lab_key
chroot "$R" ssh-keygen -q -t ed25519 -N "" -f /lab/ssh_host_key
cp "$R/root/.ssh/lab_key.pub" "$R/root/.ssh/authorized_keys"
cat >"$R/root/.ssh/config" <<EOF
Host 127.0.0.1
  Port $SSH_PORT
  User root
  IdentityFile /root/.ssh/lab_key
  StrictHostKeyChecking no
  UserKnownHostsFile /dev/null
  LogLevel ERROR
EOF
cat >"$R/lab/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $SSH_PORT
HostKey /lab/ssh_host_key
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
AuthorizedKeysFile /root/.ssh/authorized_keys
PidFile none
EOF
mkdir -p "$R/run/sshd"
cat >"$R/lab/exporter.yaml" <<EOF
kestrum-bench-1:
  KestrumModule:
    product_id: "261"
    serial: LAB-1           ## the unit the virtual module reports
    wiring: loopback
    simulate: true
    unplug_file: /lab/run/bench-1.unplugged
    trace: /lab/run/bench-1.jsonl
kestrum-bench-2:
  KestrumModule:
    product_id: "289"       ## a module of this computer: none is plugged in here
EOF

# ---- The coordinator, the sshd and the exporter -------------------------------------------
in_chroot() {
    chroot "$R" env -i PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin HOME=/root LANG=C.UTF-8 \
        LG_COORDINATOR="127.0.0.1:$COORD_PORT" PYTHONDONTWRITEBYTECODE=1 "$@"
}
start=$(date +%s)
# The coordinator keeps its places in its working folder: a fresh one each run.
in_chroot sh -c "cd /lab/run && exec labgrid-coordinator -l 127.0.0.1:$COORD_PORT" >"$R/lab/run/coordinator.log" 2>&1 &
PIDS="$PIDS $!"
in_chroot /usr/sbin/sshd -D -e -f /lab/sshd_config >"$R/lab/run/sshd.log" 2>&1 &
PIDS="$PIDS $!"
ready=""
for _ in $(seq 1 100); do
    if in_chroot labgrid-client resources >/dev/null 2>&1; then ready=yes; break; fi
    sleep 0.2
done
[ -n "$ready" ] || { cat "$R/lab/run/coordinator.log" >&2; echo "lab: the coordinator did not start" >&2; exit 1; }
in_chroot kestrum-labgrid-exporter -c "127.0.0.1:$COORD_PORT" -n lab --hostname 127.0.0.1 /lab/exporter.yaml \
    >"$R/lab/run/exporter.log" 2>&1 &
PIDS="$PIDS $!"
echo "lab: coordinator on 127.0.0.1:$COORD_PORT, sshd on 127.0.0.1:$SSH_PORT, exporter lab ($(( $(date +%s) - start )) s)"

# ---- The cases ----------------------------------------------------------------------------
rc=0
if [ -n "${LAB_SHELL:-}" ]; then  # a look inside instead: LAB_SHELL=COMMAND (sh for a shell)
    in_chroot sh -c "$LAB_SHELL" || rc=$?
    exit $rc
fi
in_chroot timeout "$TIMEOUT" python3 -m pytest -p no:cacheprovider -v -o log_cli=false /lab/cases/lab_cases.py "$@" || rc=$?
if [ $rc -ne 0 ]; then
    for log in coordinator exporter sshd; do
        echo "---- $log.log" >&2
        tail -n 40 "$R/lab/run/$log.log" >&2
    done
fi
[ -f "$R/lab/run/cost.txt" ] && sed 's/^/lab: cost: /' "$R/lab/run/cost.txt"
echo "lab: $(( $(date +%s) - start )) s"
exit $rc
