#!/bin/sh
# The USB test bed: boots Debian's own kernel under QEMU (TCG) with the host's files
# read-only over 9p (plus a tmpfs overlay), so the built programs run unchanged on a real
# USB and HID stack: dummy_hcd gives two USB device controllers, kestrum-gadget makes each
# a module, and usbhid/hid-generic give the host side real /dev/hidrawN nodes, renumbered
# on replug, with systemd-udevd and contrib/60-kestrum.rules applying to them.
#
#   scripts/usb-vm.sh [BUILD_DIR [CASE ...]]      (BUILD_DIR: build/native)
#   scripts/usb-vm.sh --bench [BUILD_DIR [BURST [ROUNDS [STEPS [PACED [LOADS]]]]]]
#   scripts/usb-vm.sh --shell [BUILD_DIR]          (make usb-shell)
#
# --shell boots the same guest, starts module 261 as kestrum-gadget.service runs it (its
# commands, with /etc/kestrum-gadget.conf), and leaves an interactive shell on the console
# with the build's kestrumctl and kestrum-gadget on PATH; `exit` stops the module and powers
# the guest off (Ctrl-A x ends QEMU at once). No time limit.
#
# --bench runs bench/usb/usb_bench.py instead of the cases: input reports from the gadget,
# BURST as fast as the host polls and PACED one every 5 ms, received by kestrumctl, the
# library and Python, each alone and all together, beside a raw read() loop, with the
# guest's CPUs idle and loaded (LOADS: quiet, loaded or both); then an output pattern of
# STEPS steps played by kestrumctl and by Python, timed by the gadget's log (see
# bench/README.md). Its tables also go to BUILD_DIR/usb-bench.md.
#
# The kernel package (the version linux-image-amd64 depends on) is fetched once with
# `apt-get download` and unpacked under build/usb-vm/; it is never installed. The cases
# are tests/usb/usb_cases.py, run inside the guest; its lines and the exit code come back
# over the serial console. Needs root. Exit 77 (skipped) when QEMU, busybox-static or the
# kernel package is missing, or when not root.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
RUN=cases
if [ "${1:-}" = --bench ] || [ "${1:-}" = --shell ]; then
    RUN=${1#--}
    shift
fi
BUILD=$(cd "${1:-$ROOT/build/native}" && pwd)
[ $# -gt 0 ] && shift
ARGS=$(echo "$*" | tr " " ",")
CACHE="$ROOT/build/usb-vm"
TIMEOUT=${USB_VM_TIMEOUT:-420}   # seconds for the whole guest run (about 140 s with 23 cases; a loaded CI machine can double it)
CPUS=${USB_VM_CPUS:-1}            # virtual CPUs (TCG runs one host thread each)
[ $RUN = bench ] && TIMEOUT=${USB_VM_TIMEOUT:-1500}

skip() {
    echo "usb-vm: skipped: $*" >&2
    exit 77
}

[ "$(id -u)" -eq 0 ] || skip "needs root (it loads the kernel package's modules in a guest it boots as root)"
command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is missing (apt-get install qemu-system-x86)"
[ -x /bin/busybox ] || skip "/bin/busybox is missing (apt-get install busybox-static)"
for tool in cpio depmod gzip; do
    command -v $tool >/dev/null || skip "$tool is missing (apt-get install cpio kmod gzip)"
done
[ -x "$BUILD/gadget/kestrum-gadget" ] || { echo "usb-vm: $BUILD/gadget/kestrum-gadget is not built" >&2; exit 1; }

# ---- The kernel: Debian's package, unpacked once ------------------------------------------
mkdir -p "$CACHE"
if ! ls "$CACHE"/kernel/boot/vmlinuz-* >/dev/null 2>&1; then
    version=$(apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/.*Depends: linux-image-\([0-9].*-amd64\)$/\1/p' | head -n 1)
    [ -n "$version" ] || skip "apt-cache does not know linux-image-amd64 (apt-get update first)"
    echo "usb-vm: fetching linux-image-$version (once, into $CACHE)" >&2
    (cd "$CACHE" && rm -f linux-image-*.deb && apt-get download -q "linux-image-$version" >/dev/null 2>&1) ||
        skip "cannot fetch the kernel package linux-image-$version with apt-get download"
    rm -rf "$CACHE/kernel.new"
    dpkg -x "$CACHE"/linux-image-*.deb "$CACHE/kernel.new"
    rm -f "$CACHE"/linux-image-*.deb
    mv "$CACHE/kernel.new" "$CACHE/kernel"
fi
VMLINUZ=$(ls "$CACHE"/kernel/boot/vmlinuz-* | head -n 1)
KVER=${VMLINUZ##*/vmlinuz-}
MODDIR="$CACHE/kernel/lib/modules/$KVER"
[ -f "$MODDIR/modules.dep" ] || depmod -b "$CACHE/kernel" "$KVER"

# ---- The initrd: busybox, the modules the bed needs, and the first stage ------------------
# Each wanted module with every module it depends on (modules.dep); the guest loads them in
# passes until all are in, so the order within the list does not matter.
WANTED="virtio_pci 9pnet_virtio 9p overlay configfs libcomposite usb_f_hid dummy_hcd usbhid hid-generic"
WANTED="$WANTED usbip-core usbip-host vhci-hcd"   # USB/IP: share the module and import it again
INITRD_DIR=$(mktemp -d)
trap 'rm -rf "$INITRD_DIR"' EXIT
mkdir -p "$INITRD_DIR/bin" "$INITRD_DIR/modules" "$INITRD_DIR/proc" "$INITRD_DIR/sys" "$INITRD_DIR/dev" \
    "$INITRD_DIR/lower" "$INITRD_DIR/rw" "$INITRD_DIR/newroot"
cp /bin/busybox "$INITRD_DIR/bin/busybox"
for module in $WANTED; do
    line=$(grep -E "/$module\.ko(\.[a-z]+)?:" "$MODDIR/modules.dep" || true)
    [ -n "$line" ] || { echo "usb-vm: the kernel $KVER has no module $module" >&2; exit 1; }
    for file in $(echo "$line" | tr -d ':'); do
        cp "$MODDIR/$file" "$INITRD_DIR/modules/"
    done
done
cat > "$INITRD_DIR/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
pending=$(ls /modules)
for pass in 1 2 3 4 5 6 7 8; do
    left=""
    for file in $pending; do
        args=""
        [ "$file" = dummy_hcd.ko ] && args="num=2"
        insmod "/modules/$file" $args 2>/dev/null || left="$left $file"
    done
    pending=$left
    [ -z "$pending" ] && break
done
[ -z "$pending" ] || echo "usb-vm: could not load:$pending"
mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=262144 host /lower
mount -t tmpfs -o size=512m rw /rw
mkdir -p /rw/upper /rw/work
mount -t overlay overlay -o lowerdir=/lower,upperdir=/rw/upper,workdir=/rw/work /newroot
for fs in proc sys dev; do mount --move /$fs /newroot/$fs; done
exec switch_root /newroot /bin/sh "$kestrum_stage2"
INIT
chmod 755 "$INITRD_DIR/init"
(cd "$INITRD_DIR" && find . | cpio -o -H newc --quiet | gzip -1) > "$CACHE/initrd.gz"

# ---- Boot ---------------------------------------------------------------------------------------
LOG="$CACHE/console.log"
APPEND="console=ttyS0 panic=-1 quiet loglevel=3 kestrum_stage2=$ROOT/scripts/usb-vm-guest.sh kestrum_root=$ROOT kestrum_build=$BUILD kestrum_run=$RUN kestrum_args=${ARGS:-all}"
if [ $RUN = shell ]; then
    # The console is the terminal's, both ways, for as long as the shell runs.
    echo "usb-vm: booting $KVER (QEMU, TCG) to a shell; exit powers it off, Ctrl-A x ends QEMU" >&2
    exec qemu-system-x86_64 -accel tcg -m 2048 -smp "$CPUS" -nographic -no-reboot \
        -kernel "$VMLINUZ" -initrd "$CACHE/initrd.gz" \
        -virtfs local,path=/,mount_tag=host,security_model=none,readonly=on,multidevs=remap \
        -append "$APPEND"
fi
echo "usb-vm: booting $KVER (QEMU, TCG); console in $LOG" >&2
start=$(date +%s)
set +e
timeout --foreground -k 5 "$TIMEOUT" qemu-system-x86_64 -accel tcg -m 2048 -smp "$CPUS" -nographic -no-reboot \
    -kernel "$VMLINUZ" -initrd "$CACHE/initrd.gz" \
    -virtfs local,path=/,mount_tag=host,security_model=none,readonly=on,multidevs=remap \
    -append "$APPEND" </dev/null 2>&1 | tr -d '\r' | tee "$LOG" | grep -E '^(usb-vm|usb-bench|ok |FAIL|  |\||round )'
status=$?
set -e
end=$(date +%s)
result=$(sed -n 's/^usb-vm: exit \([0-9]*\)$/\1/p' "$LOG" | tail -n 1)
if [ -z "$result" ]; then
    echo "usb-vm: the guest ended without a result after $((end - start)) s (timeout ${TIMEOUT} s); see $LOG" >&2
    exit 1
fi
echo "usb-vm: guest run took $((end - start)) s" >&2
if [ $RUN = bench ]; then
    # The bench's tables and its lines, with the blank lines between them.
    grep -E '^(\||usb-bench: |$)' "$LOG" | cat -s > "$BUILD/usb-bench.md" || true
fi
exit "$result"
