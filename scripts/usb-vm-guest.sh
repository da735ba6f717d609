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
if [ "$kestrum_run" = shell ]; then
    # Module 261 as kestrum-gadget.service runs it: its configuration file, its commands
    # (the tree's packaging/gadget/kestrum-gadget-service, the build's kestrum-gadget).
    service="$root/packaging/gadget/kestrum-gadget-service"
    export KESTRUM_GADGET="$build/gadget/kestrum-gadget"
    sed 's/^WIRE=.*/WIRE="loopback"/' "$root/packaging/gadget/kestrum-gadget.conf" > /etc/kestrum-gadget.conf
    mkdir -p /run/kestrum-gadget
    if "$service" prepare; then
        "$service" run </dev/null 2>/tmp/kestrum-gadget.err &
        echo $! > /run/kestrum-gadget.pid
    fi
    # control LINE...: each line to the service's control socket, its answer printed.
    cat > /usr/local/bin/control <<'EOF'
#!/usr/bin/python3
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect("/run/kestrum-gadget/control")
answers = s.makefile("r")
for line in sys.argv[1:]:
    s.sendall(line.encode() + b"\n")
    print(answers.readline().rstrip())
EOF
    chmod 755 /usr/local/bin/control
    sleep 2
    udevadm settle --timeout=10
    cat <<EOF

usb-vm: a shell in the USB test bed's guest. Module 261 is served by kestrum-gadget as the
service runs it (/etc/kestrum-gadget.conf, wired loop-back; its stderr in
/tmp/kestrum-gadget.err); the second UDC is free for one of your own. Try:
  kestrumctl list
  kestrumctl high 261 1 && kestrumctl input 261
  control status 'set 0x50' && kestrumctl input 261   (lines 4-7; 0-3 follow the outputs)
  kestrum-gadget --wire loopback 289        (control lines on its standard input; quit)
exit stops module 261 and powers the guest off.

EOF
    PATH="$build/tools/kestrumctl:$build/gadget:/usr/local/bin:$PATH" PS1='usb-vm# ' setsid /bin/busybox cttyhack /bin/bash --norc -i
    if [ -s /run/kestrum-gadget.pid ]; then
        kill "$(cat /run/kestrum-gadget.pid)" 2>/dev/null
        wait
        "$service" teardown
    fi
    finish 0
fi
args=$(echo "$kestrum_args" | tr ',' ' ')
[ "$args" = all ] && args=""
script="$root/tests/usb/usb_cases.py"
[ "$kestrum_run" = bench ] && script="$root/bench/usb/usb_bench.py"
# shellcheck disable=SC2086
/usr/bin/python3 "$script" "$root" "$build" $args
finish $?
