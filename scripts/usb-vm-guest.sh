#!/bin/sh
# The USB test bed's second stage, inside the guest scripts/usb-vm.sh boots (the host's
# files read-only, a tmpfs over them): mounts, systemd-udevd with the project's rule, then
# the cases. Its last line is "usb-vm: exit N"; then it powers the guest off.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
# A /tmp of the guest's own, unless the repository or the build is in the host's /tmp (a
# clone there): then the host's /tmp stays visible, and what is written there goes to the
# overlay's tmpfs all the same.
under_tmp() { case $1 in /tmp | /tmp/*) return 0 ;; esac; return 1; }
under_tmp "$kestrum_root" || under_tmp "$kestrum_build" || mount -t tmpfs tmp /tmp
mount -t tmpfs run /run
mount -t configfs none /sys/kernel/config
mkdir -p /dev/pts /dev/shm && mount -t devpts devpts /dev/pts && mount -t tmpfs shm /dev/shm

finish() {
    echo
    echo "usb-vm: exit $1"
    sync
    echo o > /proc/sysrq-trigger
    sleep 10
}

root=$kestrum_root
build=$kestrum_build
[ -d "$root" ] && [ -d "$build" ] || { echo "usb-vm: the host's $root or $build is not visible"; finish 1; }

# udev: the project's rule, as shipped (uaccess) and with the group line of its own comment
# enabled, so an unprivileged user in plugdev can use the node without a seat.
mkdir -p /etc/udev/rules.d
cp "$root/contrib/60-kestrum.rules" /etc/udev/rules.d/60-kestrum.rules
sed -n 's/^#\(SUBSYSTEM==.*GROUP="plugdev".*\)$/\1/p' "$root/contrib/60-kestrum.rules" > /etc/udev/rules.d/61-kestrum-plugdev.rules
[ -s /etc/udev/rules.d/61-kestrum-plugdev.rules ] || { echo "usb-vm: the rule's plugdev line is missing"; finish 1; }
udevd=/lib/systemd/systemd-udevd
[ -x "$udevd" ] || udevd=/usr/lib/systemd/systemd-udevd
"$udevd" --daemon || { echo "usb-vm: systemd-udevd did not start"; finish 1; }
udevadm trigger --action=add >/dev/null 2>&1
udevadm settle --timeout=30

cd /tmp || finish 1
args=$(echo "$kestrum_args" | tr ',' ' ')
[ "$args" = all ] && args=""
script="$root/tests/usb/usb_cases.py"
[ "$kestrum_run" = bench ] && script="$root/bench/usb/usb_bench.py"
# shellcheck disable=SC2086
/usr/bin/python3 "$script" "$root" "$build" $args
finish $?
