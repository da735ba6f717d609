#!/usr/bin/python3
"""Every front end against kestrum-gadget on a real USB and HID stack.

Runs inside the guest scripts/usb-vm.sh boots (root, dummy_hcd with two UDCs, usbhid and
hid-generic, systemd-udevd with contrib/60-kestrum.rules). Each case starts kestrum-gadget
as the module (control lines on its standard input, --log for what it received and sent),
waits for the host's /dev/hidrawN, runs the front end and checks both ends: the bytes
the gadget's log says arrived, what the program printed, its exit code.

Usage: usb_cases.py REPOSITORY BUILD_DIR [CASE ...]
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT, BUILD = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
sys.path.insert(0, os.path.join(ROOT, "tests", "umockdev"))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
from kestrumctl_cases import read_vcd, udev_hint, value_at  # noqa: E402  shared with the emulated cases

GADGET = os.path.join(BUILD, "gadget", "kestrum-gadget")
CTL = os.path.join(BUILD, "tools", "kestrumctl", "kestrumctl")
LOOPBACK_C = os.path.join(BUILD, "examples", "kestrum_loopback")
LIBRARY = os.path.join(BUILD, "lib", "libkestrum.so")
CONFIGFS = "/sys/kernel/config/usb_gadget"
USER, PLUGDEV = 4242, 46   # an unprivileged user, and Debian's plugdev group

# What the module layer writes, as the module receives it on the wire: no report ID.
HIGH_1 = "55 AA 45 00 01 00 00 00"
LOW_1 = "55 AA 45 00 FF 00 00 00"
LOW_2 = "55 AA 45 00 FE 00 00 00"
BLINK_3 = "55 AA 45 53 03 00 00 00"   # high 0.5 s, low 0.3 s
RESET = "55 AA 47 00 00 00 00 00"
INPUT = "55 AA 47 01 00 00 00 00"


class Problem(Exception):
    pass


def wait_until(condition, what, seconds=15.0):
    give_up = time.monotonic() + seconds
    while time.monotonic() < give_up:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise Problem("timed out after %.0f s waiting for %s" % (seconds, what))


def node_of(pid):
    """The host's hidraw node of module `pid` (hexadecimal number), or None."""
    base = "/sys/class/hidraw"
    for name in sorted(os.listdir(base)) if os.path.isdir(base) else []:
        try:
            with open(os.path.join(base, name, "device", "uevent")) as f:
                if "HID_ID=0003:000010F7:%08X" % pid in f.read():
                    return "/dev/" + name
        except OSError:
            pass
    return None


def node_number(node):
    """7 for /dev/hidraw7."""
    return int(node[len("/dev/hidraw"):])


def holds(process, path):
    try:
        return any(os.readlink("/proc/%d/fd/%s" % (process.pid, fd)) == path
                   for fd in os.listdir("/proc/%d/fd" % process.pid))
    except OSError:
        return False


class Gadget:
    """kestrum-gadget serving `pids`, its control lines on stdin, its log in a file."""

    def __init__(self, work, pids, *args):
        self.pids = pids
        self.log_path = os.path.join(work, "gadget.jsonl")
        self.process = subprocess.Popen([GADGET, "--log", self.log_path, *args, *["%X" % p for p in pids]],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, bufsize=1)
        for pid in pids:
            wait_until(lambda p=pid: self._alive() and node_of(p), "the host's node of module %X" % pid)
        subprocess.run(["udevadm", "settle", "--timeout=10"], check=False)

    def _alive(self):
        if self.process.poll() is not None:
            raise Problem("kestrum-gadget exited %d: %s" % (self.process.returncode, self.process.stderr.read()))
        return True

    def ask(self, line):
        """A control line; its one-line answer, whatever it is."""
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().strip()

    def send(self, line):
        """A control line; its one-line answer, which must be ok."""
        answer = self.ask(line)
        if not answer.startswith("ok"):
            raise Problem("kestrum-gadget answered %r to %r" % (answer, line))
        return answer

    def log(self, event=None, pid=None):
        with open(self.log_path) as f:
            lines = [json.loads(line) for line in f]
        return [e for e in lines if (event is None or e["event"] == event) and
                (pid is None or e["module"] == "%X" % pid)]

    def received(self, pid):
        return [e["report"] for e in self.log("received", pid)]

    def stop(self, how=signal.SIGTERM):
        """SIGTERM (or SIGINT): the gadget must exit 0 and leave no configfs tree behind."""
        if self.process.poll() is None:
            self.process.send_signal(how)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                raise Problem("kestrum-gadget did not stop on SIGTERM")
        # Its own trees: another gadget may still be running beside it.
        left = [d for d in os.listdir(CONFIGFS) for p in self.pids if d == "kestrum-%04x" % p]
        if self.process.returncode != 0:
            raise Problem("kestrum-gadget exited %d after %s" % (self.process.returncode, how.name))
        if left:
            raise Problem("configfs still holds %s after %s" % (left, how.name))


def run(args, user=None, groups=None, timeout=30, env=None, cwd=None):
    prefix = []
    if user is not None:
        prefix = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user,
                  "--groups=%s" % (",".join(map(str, groups)) if groups else "") if groups else "--clear-groups",
                  "--inh-caps=-all", "--bounding-set=-all", "--"]
    return subprocess.run(prefix + args, capture_output=True, text=True, timeout=timeout, env=env, cwd=cwd)


def expect(condition, text):
    if not condition:
        raise Problem(text)


def show(result):
    return "exit %d\nstdout:\n%s\nstderr:\n%s" % (result.returncode, result.stdout, result.stderr)


# ---- Cases ---------------------------------------------------------------------------------
def check_every_command(g):
    """Every kestrumctl command's report at module 261 of gadget `g`, byte for byte, once
    each; input answered with the lines 0x05."""
    g.send("set 0x05")
    for args, report in ((["high", "261", "1"], HIGH_1), (["low", "261", "2"], LOW_2),
                         (["blink", "261", "3", "5", "3"], BLINK_3), (["reset", "261"], RESET),
                         (["search", "261"], None), (["input", "261"], INPUT)):
        before = len(g.received(0x261))
        result = run([CTL] + args)
        expect(result.returncode == 0, "kestrumctl %s: %s" % (" ".join(args), show(result)))
        got = g.received(0x261)[before:]
        expect(got == ([report] if report else []),
               "kestrumctl %s: the module received %s, expected %s" % (" ".join(args), got, [report]))
    expect(" pID:261, Status:00, Button:05, Mask:FF, Count:" in result.stdout, "input: %s" % show(result))
    answer = g.log("sent", 0x261)[-1]
    expect(answer["why"] == "input request" and answer["report"] == "02 61 00 05 FF 00 00 00",
           "the gadget's answer: %s" % answer)


def every_command_byte_exact(work):
    """Every kestrumctl command's report at the gadget, byte for byte, once each; input answered."""
    g = Gadget(work, [0x261])
    try:
        check_every_command(g)
    finally:
        g.stop()


def two_modules_at_once(work):
    """Two gadgets on two UDCs: list shows both; a command reaches its own module only."""
    g = Gadget(work, [0x261, 0x289])
    try:
        result = run([CTL, "list"])
        expect(result.returncode == 0 and "261  G0261A" in result.stdout and "289  G0289A" in result.stdout,
               "list: %s" % show(result))
        result = run([CTL, "high", "289", "1"])
        expect(result.returncode == 0, show(result))
        g.send("289 set 0x81")
        result = run([CTL, "input", "289"])
        expect(" pID:289, Status:01, Button:81, Mask:FF" in result.stdout, "input 289: %s" % show(result))
        expect(g.received(0x289) == [HIGH_1, INPUT], "289 received %s" % g.received(0x289))
        expect(g.received(0x261) == [], "261 received %s" % g.received(0x261))
    finally:
        g.stop(signal.SIGINT)


def start_monitor(work, g, pid, *args, initial_state=False):
    """monitor --json --vcd; without asking the modules for their state first unless
    `initial_state` (the answer is one more report from the gadget)."""
    vcd = os.path.join(work, "run.vcd")
    first = [] if initial_state else ["--no-initial-state"]
    monitor = subprocess.Popen([CTL, "monitor", "--json", "--vcd", vcd, *first, *args], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    node = node_of(pid)
    wait_until(lambda: holds(monitor, node), "monitor to open %s" % node)
    return monitor, vcd


def in_wire(wires, pid, line):
    """The wire of input `line` of module `pid`: named after the module where a trace has several."""
    alone = "m%X.in%d" % (pid, line)
    return alone if alone in wires else "m%X.m%X_in%d" % (pid, pid, line)


def check_trace(vcd, events):
    """Every input event's lines are in the trace at its time; the trace goes on to the last."""
    with open(vcd) as f:
        wires, steps = read_vcd(f.read())
    for event in events:
        trace = "".join(value_at(steps, event["t_us"], in_wire(wires, 0x261, b)) for b in range(7, -1, -1))
        expect(trace == format(event["button"], "08b"),
               "the trace at %d us: %s, the report %s" % (event["t_us"], trace, event["button"]))
    expect(steps[-1][0] >= events[-1]["t_us"], "the trace ends before the last report")


def monitor_sees_every_report(work):
    """monitor --json --vcd, asking for the module's state first: 40 input reports, one per
    control line. Every report the gadget sent (its answer to the request among them) is seen
    once, in order: the first as the module's state, the others as input events; and traced.
    A report can not say whether it answers a request: a change that comes before the answer
    is the state, and the answer then an input event like any other."""
    g = Gadget(work, [0x261])
    try:
        monitor, vcd = start_monitor(work, g, 0x261, "--count", "40", "--timeout", "30000", initial_state=True)
        values = [(i * 37 + 1) & 0xFF for i in range(40)]  # every one differs from the one before
        for value in values:
            g.send("set 0x%02X" % value)
        out, err = monitor.communicate(timeout=40)
        events = [json.loads(line) for line in out.splitlines()]
        expect([e.get("event") for e in events[:2]] == ["session", "state"] and events[1].get("known"),
               "monitor began with %s" % events[:2])
        inputs = [e for e in events if e.get("event") == "input"]
        seen = [events[1].get("button")] + [e.get("button") for e in inputs]
        sent = [int(e["report"].split()[3], 16) for e in g.log("sent", 0x261)]
        expect(monitor.returncode == 0 and seen == sent[:len(seen)] and len(inputs) == 40,
               "monitor saw %s, the gadget sent %s (exit %d, stderr %s)" % (seen, sent, monitor.returncode, err))
        rest = iter(sent)
        expect(len(sent) == 41 and all(v in rest for v in values), "the gadget sent %s" % sent)
        check_trace(vcd, inputs)
    finally:
        g.stop()


def monitor_at_the_gadgets_full_rate(work):
    """monitor --json --vcd while the gadget sends 200 reports as fast as the host polls (burst):
    what monitor prints is the gadget's reports, in order, none twice, each traced; the first
    63 (what hidraw holds for a reader) all arrive; it says so when some did not. How many
    it kept up with is the case's note: on this emulated machine, not all."""
    g = Gadget(work, [0x261])
    try:
        monitor, vcd = start_monitor(work, g, 0x261, "--count", "200", "--timeout", "5000")
        g.send("burst 200")  # the input lines count up from 0: 1, 2, ... 200
        out, err = monitor.communicate(timeout=40)
        inputs = [e for e in (json.loads(line) for line in out.splitlines()) if e.get("event") == "input"]
        got = [e.get("button") for e in inputs]
        sent = [int(e["report"].split()[3], 16) for e in g.log("sent", 0x261)]
        expect(sent == list(range(1, 201)), "the gadget sent %s" % sent)
        expect(got == sorted(set(got)) and set(got) <= set(sent), "monitor printed %s" % got)
        # hidraw's ring for a reader has 64 places, one always free: 63 reports wait for a
        # reader that is late, and what comes while they wait is dropped by the kernel.
        expect(got[:63] == list(range(1, 64)), "monitor lost one of the first 63 reports: %s" % got[:63])
        if len(got) == 200:
            expect(monitor.returncode == 0, "exit %d with all 200 reports" % monitor.returncode)
        else:
            expect(monitor.returncode == 4 and "only %d of 200" % len(got) in err,
                   "exit %d, stderr %r, with %d of 200 reports" % (monitor.returncode, err, len(got)))
        check_trace(vcd, inputs)
        span = (inputs[-1]["t_us"] - inputs[0]["t_us"]) / 1e6
        return "%d of 200 reports seen in %.2f s" % (len(got), span)
    finally:
        g.stop()


def unplug_and_replug_while_monitoring(work):
    """Unplugged and plugged in again while monitor --json --vcd runs: the events, the new node, the trace."""
    g = Gadget(work, [0x261, 0x289])
    try:
        old, other = node_of(0x261), node_of(0x289)
        monitor, vcd = start_monitor(work, g, 0x261, "--count", "2", "--timeout", "30000")
        g.send("set 0x05")
        wait_until(lambda: g.log("sent", 0x261), "the first report")
        time.sleep(0.5)
        # Both off, then back one after the other: the first takes the lower node number and
        # the other the next, so each comes back on the other's old node. Which of the two
        # had the lower number depends on which bus the host enumerated first when the
        # gadget started (289 in 1 of 40 runs): the one plugged in first is the one that
        # makes 261 come back on a node other than its own.
        g.send("unplug")
        g.send("289 unplug")
        wait_until(lambda: node_of(0x261) is None and node_of(0x289) is None, "both nodes to go")
        order = [("289 plug", 0x289), ("plug", 0x261)]
        if node_number(old) > node_number(other):
            order.reverse()
        for line, pid in order:
            g.send(line)
            wait_until(lambda p=pid: node_of(p), "%X's node" % pid)
        new = node_of(0x261)
        expect(new != old, "261 came back on its old node %s" % old)
        wait_until(lambda: holds(monitor, new), "monitor to open %s" % new)
        g.send("set 0xA0")
        out, err = monitor.communicate(timeout=30)
        events = [json.loads(line) for line in out.splitlines()]
        kinds = [(e.get("event"), e.get("pid")) for e in events]
        expect([k for k, p in kinds if p == 0x261] == ["input", "disconnected", "reconnected", "input"],
               "events %s; stderr %s" % (kinds, err))
        mine = [e for e in events if e.get("pid") == 0x261]
        expect(mine[1]["path"].startswith(old + "#") and mine[2]["path"].startswith(new + "#"),
               "disconnected %s, reconnected %s (old %s, new %s)" % (mine[1]["path"], mine[2]["path"], old, new))
        expect([mine[0].get("button"), mine[3].get("button")] == [0x05, 0xA0],
               "the reports read %s" % [mine[0].get("button"), mine[3].get("button")])
        with open(vcd) as f:
            wires, steps = read_vcd(f.read())
        for event, inputs in ((mine[0], 0x05), (mine[3], 0xA0)):
            got = "".join(value_at(steps, event["t_us"], in_wire(wires, 0x261, b)) for b in range(7, -1, -1))
            expect(got == format(inputs, "08b"), "trace at %d us: %s" % (event["t_us"], got))
        expect(value_at(steps, mine[1]["t_us"], in_wire(wires, 0x261, 0)) == "x", "trace: in0 is not x while unplugged")
        expect(steps[-1][0] >= mine[3]["t_us"], "the trace ends before the last event")
        return "261 on %s, then on %s" % (old, new)
    finally:
        g.stop()


def refused_node_shows_the_hint(work):
    """A node of mode 000, for a member of the group the rule gives it to: refused, with the
    node's owner and mode and how to mend it."""
    g = Gadget(work, [0x261])
    try:
        node = node_of(0x261)
        os.chmod(node, 0)
        result = run([CTL, "high", "261", "1"], user=USER, groups=[PLUGDEV])
        expect(result.returncode == 3 and node in result.stderr and "Permission denied" in result.stderr and
               "owner root:plugdev, mode 0000" in result.stderr and udev_hint() in result.stderr,
               show(result))
        expect(g.received(0x261) == [], "the module received %s" % g.received(0x261))
    finally:
        g.stop()


def udev_rule_for_an_unprivileged_user(work):
    """The rule applies (plugdev, mode 0660): usable by plugdev's members, refused with the hint to others."""
    g = Gadget(work, [0x261])
    try:
        node = node_of(0x261)
        st = os.stat(node)
        expect(st.st_gid == PLUGDEV and st.st_mode & 0o777 == 0o660,
               "%s is group %d mode %o, not plugdev 0660" % (node, st.st_gid, st.st_mode & 0o777))
        tags = run(["udevadm", "info", "--query=property", node]).stdout
        expect("uaccess" in tags, "udev did not tag %s for uaccess: %s" % (node, tags))
        result = run([CTL, "high", "261", "1"], user=USER, groups=[PLUGDEV])
        expect(result.returncode == 0 and "Return Value : True" in result.stdout, "in plugdev: " + show(result))
        result = run([CTL, "low", "261", "1"], user=USER)
        expect(result.returncode == 3 and udev_hint() in result.stderr, "not in plugdev: " + show(result))
        expect(g.received(0x261) == [HIGH_1], "the module received %s" % g.received(0x261))
    finally:
        g.stop()


def package_install_needs_no_replug(work):
    """The package's postinst, run while the module is plugged in, applies a new rule to its
    node at once: no unplug and replug after installing."""
    rule = "/etc/udev/rules.d/61-kestrum-plugdev.rules"
    kept = os.path.join(work, "61-kestrum-plugdev.rules")
    shutil.move(rule, kept)
    subprocess.run(["udevadm", "control", "--reload-rules"], check=True)
    g = None
    try:
        g = Gadget(work, [0x261])
        node = node_of(0x261)
        st = os.stat(node)
        expect(st.st_gid != PLUGDEV, "%s is plugdev's before the rule is there" % node)
        shutil.copy(kept, rule)
        result = run(["sh", os.path.join(ROOT, "packaging", "debian", "postinst"), "configure"])
        expect(result.returncode == 0, "postinst configure: " + show(result))
        subprocess.run(["udevadm", "settle", "--timeout=10"], check=False)
        st = os.stat(node)
        expect(st.st_gid == PLUGDEV and st.st_mode & 0o777 == 0o660,
               "after postinst %s is group %d mode %o, not plugdev 0660" % (node, st.st_gid, st.st_mode & 0o777))
        result = run([CTL, "high", "261", "1"], user=USER, groups=[PLUGDEV])
        expect(result.returncode == 0 and "Return Value : True" in result.stdout, "in plugdev: " + show(result))
    finally:
        if not os.path.exists(rule):
            shutil.copy(kept, rule)
        subprocess.run(["udevadm", "control", "--reload-rules"], check=False)
        if g is not None:
            g.stop()


def c_example_on_the_system(work):
    """examples/loopback.c --system against the gadget wired loop-back."""
    g = Gadget(work, [0x261], "--wire", "loopback")
    try:
        result = run([LOOPBACK_C, "--system"], cwd=work, timeout=60)
        expect(result.returncode == 0 and "all checks passed" in result.stdout, show(result))
        expect("FAIL" not in result.stdout, show(result))
    finally:
        g.stop()


def production_test(work, case, commands):
    """examples/test_module.py through the pytest plugin on the system's modules, the gadget
    wired loop-back with `commands` set: the production run's table says which tests fail."""
    g = Gadget(work, [0x261], "--wire", "loopback")
    try:
        for line in commands:
            g.send(line)
        result = run([sys.executable, os.path.join(ROOT, "tests", "python", "production_run.py"), case, "--system",
                      "--python-dir", os.path.join(ROOT, "python"), "--library", LIBRARY,
                      "--work-dir", os.path.join(work, "production"),
                      "--example", os.path.join(ROOT, "examples", "test_module.py")], timeout=120)
        expect(result.returncode == 0 and "production test report as expected" in result.stdout, show(result))
    finally:
        g.stop()


def control_socket_and_failing_writes(work):
    """Control lines over the socket; fail-writes makes the host's writes fail; quit tears down."""
    sock_path = os.path.join(work, "control.sock")
    g = Gadget(work, [0x261], "--control", sock_path, "--no-stdin")
    try:
        client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        client.connect(sock_path)
        replies = client.makefile("r")

        def send(line):
            client.sendall((line + "\n").encode())
            return replies.readline().strip()

        expect(send("set 0x05") == "ok", "set over the socket")
        expect(send("jump").startswith("error: unknown command 'jump'"), "an unknown command is refused")
        result = run([CTL, "input", "261"])
        expect(" Button:05," in result.stdout, "input after set over the socket: " + show(result))
        expect(send("fail-writes on") == "ok", "fail-writes on")
        failed = None
        for attempt in range(8):  # the gadget's queued requests take a few before the host's writes stall
            result = run([CTL, "high", "261", "1"], timeout=30)
            if result.returncode != 0:
                failed = attempt
                break
        expect(failed is not None and "Return Value : False" in result.stdout,
               "no write failed with fail-writes on: " + show(result))
        expect(send("fail-writes off") == "ok", "fail-writes off")
        status = send("status")
        expect(status.startswith("ok 261 plugged") and "fail-writes=off" in status, status)
        client.sendall(b"quit\n")
        g.process.wait(timeout=10)
        expect(g.process.returncode == 0, "quit: exit %s" % g.process.returncode)
        expect(not os.path.exists(sock_path), "the control socket is left behind")
    finally:
        g.stop()
    return "a write failed after %d that went through" % failed


def clear_errors(work):
    """Not root, no configfs, too few UDCs, an unknown UDC, a bad product ID: said, and nothing left behind."""
    for args, user, code, text in (
            (["261"], USER, 1, "kestrum-gadget needs root"),
            (["--configfs", "/nonexistent", "261"], None, 1, "no USB gadget support at /nonexistent/usb_gadget"),
            (["261", "262", "263"], None, 1, "3 modules need 3 UDCs, and only 2 are free (of 2 in /sys/class/udc)"),
            (["--udc", "nosuch.0", "261"], None, 1, "no UDC named 'nosuch.0' (this machine has: dummy_udc.0, dummy_udc.1)"),
            (["26x"], None, 2, "'26x' is not a product ID")):
        result = run([GADGET] + args, user=user)
        expect(result.returncode == code and text in result.stderr, "%s: %s" % (" ".join(args), show(result)))
        left = [d for d in os.listdir(CONFIGFS) if d.startswith("kestrum-")]
        expect(not left, "%s left %s in configfs" % (" ".join(args), left))


SERVICE_UNIT = os.path.join(ROOT, "packaging", "gadget", "kestrum-gadget.service")


def unit_commands():
    """The unit's ExecStartPre, ExecStart and ExecStopPost, each a list of arguments, with the
    package's /usr/libexec/kestrum-gadget/ read as the tree's packaging/gadget/."""
    commands = {}
    with open(SERVICE_UNIT) as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            if key in ("ExecStartPre", "ExecStart", "ExecStopPost"):
                value = value.replace("/usr/libexec/kestrum-gadget/", os.path.join(ROOT, "packaging", "gadget") + "/")
                commands[key] = value.split()
    expect(sorted(commands) == ["ExecStart", "ExecStartPre", "ExecStopPost"], "the unit's commands: %s" % commands)
    return commands


def gadget_trees():
    return sorted(d for d in os.listdir(CONFIGFS) if d.startswith("kestrum-"))


def gadget_service(work):
    """kestrum-gadget.service's commands run as systemd runs them (root, standard input on
    /dev/null, /run/kestrum-gadget made first; stop: SIGTERM to the main process, then
    ExecStopPost): what a killed gadget left is removed before the start, the module serves
    with the configuration file's settings and its control socket under /run; a stop tears it
    down; after a gadget is killed, ExecStopPost removes its tree and the restart serves again;
    a tree in use is left alone; a controller that never comes fails the start, saying so."""
    commands = unit_commands()
    conf = os.path.join(work, "kestrum-gadget.conf")
    with open(conf, "w") as f:
        f.write('PRODUCT_IDS="261"\nSERIAL="BOARD 7"\nWIRE=loopback\nUDC_WAIT=5\nLOG="%s"\n'
                % os.path.join(work, "service.jsonl"))
    env = dict(os.environ, KESTRUM_GADGET=GADGET, KESTRUM_GADGET_CONF=conf)
    control = "/run/kestrum-gadget/control"

    def step(key):
        return subprocess.run(commands[key], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=30, env=env)

    def start():
        os.makedirs("/run/kestrum-gadget", exist_ok=True)   # RuntimeDirectory=
        result = step("ExecStartPre")
        expect(result.returncode == 0, "ExecStartPre: " + show(result))
        main = subprocess.Popen(commands["ExecStart"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=env)
        try:
            wait_until(lambda: main.poll() is None and node_of(0x261), "the service's module 261")
        except Problem:
            main.kill()
            raise Problem("the service did not serve: exit %s, %s" % (main.wait(), main.stderr.read()))
        subprocess.run(["udevadm", "settle", "--timeout=10"], check=False)
        return main, result.stderr

    def stop(main, how=signal.SIGTERM):
        main.send_signal(how)
        code = main.wait(timeout=15)
        result = step("ExecStopPost")
        shutil.rmtree("/run/kestrum-gadget", ignore_errors=True)
        return code, result

    # A gadget killed with its tree bound, as a crash leaves it.
    killed = subprocess.Popen([GADGET, "--no-stdin", "261"], stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wait_until(lambda: node_of(0x261), "module 261 of the gadget to be killed")
    killed.kill()
    killed.wait()
    expect(gadget_trees() == ["kestrum-0261"], "the killed gadget left %s" % gadget_trees())

    main, said = start()
    try:
        expect("removed %s/kestrum-0261" % CONFIGFS in said, "ExecStartPre did not say it removed the tree: " + said)
        listed = run([CTL, "list"])
        expect(listed.returncode == 0 and "BOARD 7" in listed.stdout, "list: " + show(listed))
        result = run([CTL, "high", "261", "1"])
        expect(result.returncode == 0, "high 261 1: " + show(result))
        result = run([CTL, "input", "261"])
        expect(" Button:01," in result.stdout, "input after high 1, wired loop-back: " + show(result))
        client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        client.connect(control)
        client.sendall(b"status\n")
        status = client.makefile("r").readline().strip()
        client.close()
        expect(status.startswith("ok 261 plugged"), "status over %s: %s" % (control, status))
        # The service's tree is in use: ExecStopPost of another run leaves it alone.
        result = step("ExecStopPost")
        expect(result.returncode == 0 and "in use" in result.stderr and gadget_trees() == ["kestrum-0261"],
               "teardown while the gadget serves: " + show(result))
    except Exception:
        main.kill()
        raise
    code, result = stop(main)
    expect(code == 0 and result.returncode == 0, "stop: exit %s, ExecStopPost %s" % (code, show(result)))
    expect(gadget_trees() == [] and not node_of(0x261), "after the stop: %s, node %s" % (gadget_trees(), node_of(0x261)))

    # Killed: ExecStopPost removes what is left, and the restart serves again.
    main, _ = start()
    code, result = stop(main, signal.SIGKILL)
    expect(result.returncode == 0 and gadget_trees() == [], "ExecStopPost after SIGKILL: %s, %s" % (gadget_trees(), show(result)))
    main, _ = start()
    code, result = stop(main)
    expect(code == 0 and gadget_trees() == [], "the restarted service's stop: exit %s, %s" % (code, gadget_trees()))

    # A controller that never comes: the start fails after UDC_WAIT, naming it.
    with open(conf, "a") as f:
        f.write("UDC=nosuch.0\nUDC_WAIT=1\n")
    result = step("ExecStartPre")
    expect(result.returncode == 1 and "no USB device controller nosuch.0 after 1 s" in result.stderr,
           "ExecStartPre without the UDC: " + show(result))


def labgrid_on_the_gadget(work):
    """The labgrid example (examples/labgrid/) under pytest --lg-env, its environment file
    naming the system's module 261: the gadget wired loop-back. Every test must run and pass
    (labgrid skips them all, and exits 0, when it has no environment)."""
    try:
        import labgrid  # noqa: F401 - only whether it is there
    except ImportError:
        return "skipped: no labgrid (Debian: python3-labgrid)"
    g = Gadget(work, [0x261], "--wire", "loopback")
    try:
        env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"), KESTRUM_LIBRARY=LIBRARY,
                   PYTHONDONTWRITEBYTECODE="1", LG_KESTRUM_SIMULATE="false", LG_KESTRUM_PRODUCT_ID="261",
                   LG_KESTRUM_SERIAL="")
        example = os.path.join(ROOT, "examples", "labgrid")
        result = run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-v", "--lg-env",
                      os.path.join(example, "env.yaml"), os.path.join(example, "test_labgrid.py")],
                     cwd=work, env=env, timeout=120)
        summary = result.stdout.strip().splitlines()[-1] if result.stdout.strip() else ""
        expect(result.returncode == 0 and " passed" in summary and "skipped" not in summary
               and "failed" not in summary, show(result))
        return summary.strip("= ")
    finally:
        g.stop()


# ---- The gadget's own faults ---------------------------------------------------------------
def subdir(work, name):
    path = os.path.join(work, name)
    os.mkdir(path)
    return path


def plug_on_a_udc_another_gadget_took(work):
    """A unplugs, B takes that UDC, A plug: an error, A stays unplugged (status, log, no host
    node); once B is gone a second plug puts A back."""
    a = Gadget(subdir(work, "a"), [0x261], "--udc", "dummy_udc.0")
    b = None
    try:
        a.send("unplug")
        wait_until(lambda: node_of(0x261) is None, "the host's node of 261 going away")
        b = Gadget(subdir(work, "b"), [0x289], "--udc", "dummy_udc.0")
        answer = a.ask("plug")
        expect(answer.startswith("error: cannot plug 261 in on dummy_udc.0: ") and "busy" in answer, answer)
        status = a.send("status")
        expect(status.startswith("ok 261 unplugged"), status)
        expect([e["why"] for e in a.log("plug-failed")] != [] and a.log("plugged") == [],
               "A's log: %s" % a.log())
        time.sleep(1)
        expect(node_of(0x261) is None, "the host has a node of 261")
        b.stop()
        b = None
        a.send("plug")
        wait_until(lambda: node_of(0x261), "the host's node of 261 after the second plug")
        expect(a.send("status").startswith("ok 261 plugged"), "status after the second plug")
        expect(len(a.log("plugged")) == 1, "A's log: %s" % a.log())
    finally:
        if b is not None:
            b.stop()
        a.stop()


def every_ending_signal_tears_down(work):
    """SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM (SIGINT and SIGTERM: the other cases): exit 0,
    no configfs tree, no node on the host, and the next start works."""
    for how in (signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM):
        g = Gadget(subdir(work, how.name), [0x261])
        g.stop(how)
        wait_until(lambda: node_of(0x261) is None, "the host's node going away after %s" % how.name)
    return "5 signals"


def a_control_socket_in_use_is_refused(work):
    """B given A's --control path is refused and leaves A's socket and configfs alone."""
    path = os.path.join(work, "control.sock")
    a = Gadget(subdir(work, "a"), [0x261], "--control", path, "--no-stdin")
    try:
        b = subprocess.Popen([GADGET, "--control", path, "--no-stdin", "289"], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            b.wait(timeout=10)
        except subprocess.TimeoutExpired:
            b.send_signal(signal.SIGTERM)  # it tears its tree down
            b.wait(timeout=10)
            raise Problem("a second gadget started on the first's control socket")
        err = b.stderr.read()
        expect(b.returncode == 1 and "listens at " + path in err, "exit %d: %s" % (b.returncode, err))
        expect(not os.path.exists(os.path.join(CONFIGFS, "kestrum-0289")), "B left its tree")
        client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        client.connect(path)
        client.sendall(b"status\n")
        answer = client.makefile("r").readline().strip()
        expect(answer.startswith("ok 261 plugged"), "A over its socket: %r" % answer)
        client.close()
    finally:
        a.stop()


def two_gadgets_started_at_once_take_two_udcs(work):
    """Two gadgets started at the same moment, each picking the first free UDC: both serve,
    on two UDCs (four rounds)."""
    for round_ in range(4):
        logs = [os.path.join(work, "%d-%X.jsonl" % (round_, p)) for p in (0x261, 0x289)]
        both = [subprocess.Popen([GADGET, "--no-stdin", "--log", log, "%X" % p], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                for log, p in zip(logs, (0x261, 0x289))]
        try:
            wait_until(lambda: node_of(0x261) and node_of(0x289), "both modules (round %d)" % round_)
            udcs = []
            for log in logs:
                with open(log) as f:
                    udcs += [json.loads(line)["udc"].split()[0] for line in f if '"started"' in line]
            expect(sorted(udcs) == ["dummy_udc.0", "dummy_udc.1"], "round %d: %s" % (round_, udcs))
        except Problem as e:
            raise Problem("%s; exits %s: %s" % (e, [p.poll() for p in both],
                                                [p.stderr.read() for p in both if p.poll() is not None]))
        finally:
            for p in both:
                p.send_signal(signal.SIGTERM)
                p.wait(timeout=10)
        wait_until(lambda: node_of(0x261) is None and node_of(0x289) is None, "both gone")
    return "4 rounds"


def a_full_log_stops_the_gadget(work):
    """--log on a 32 KiB tmpfs, burst 1000 read by the host: the gadget says the log could not
    be written, exits 1 and tears down; every line in the log is whole."""
    small = subdir(work, "small")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=32k", "small", small], check=True)
    try:
        g = Gadget(small, [0x261])
        node = os.open(node_of(0x261), os.O_RDONLY | os.O_NONBLOCK)  # the host polls while it is open
        try:
            g.send("burst 1000")
            g.process.wait(timeout=60)
        finally:
            os.close(node)
        err = g.process.stderr.read()
        expect(g.process.returncode == 1, "exit %s: %s" % (g.process.returncode, err))
        expect("cannot write the log " + g.log_path + ": No space left on device" in err, err)
        expect(not os.path.exists(os.path.join(CONFIGFS, "kestrum-0261")), "the tree is left behind")
        sent = len(g.log("sent"))  # json.loads of every line: none cut
        return "stopped after %d of 1000 sent lines" % sent
    finally:
        subprocess.run(["umount", small], check=False)


def closed_standard_streams_stay_out_of_the_log(work):
    """Started with descriptors 0 to 2 closed: what it says on standard error goes nowhere,
    not into the log (which would be descriptor 2 else); the log holds JSON lines only."""
    log = os.path.join(work, "gadget.jsonl")
    p = subprocess.Popen(["sh", "-c", 'exec "$0" --no-stdin --log "$1" 261 <&- >&- 2>&-', GADGET, log])
    try:
        wait_until(lambda: node_of(0x261), "the host's node of 261")
    finally:
        p.send_signal(signal.SIGTERM)
        p.wait(timeout=10)
    with open(log) as f:
        lines = f.read().splitlines()
    bad = [line for line in lines if not line.startswith("{")]
    expect(lines and not bad, "the log holds %s" % bad)
    expect(p.returncode == 0, "exit %d" % p.returncode)


CASES = {
    "every_command_byte_exact": every_command_byte_exact,
    "two_modules_at_once": two_modules_at_once,
    "monitor_sees_every_report": monitor_sees_every_report,
    "monitor_at_the_gadgets_full_rate": monitor_at_the_gadgets_full_rate,
    "unplug_and_replug_while_monitoring": unplug_and_replug_while_monitoring,
    "refused_node_shows_the_hint": refused_node_shows_the_hint,
    "udev_rule_for_an_unprivileged_user": udev_rule_for_an_unprivileged_user,
    "package_install_needs_no_replug": package_install_needs_no_replug,
    "c_example_on_the_system": c_example_on_the_system,
    "control_socket_and_failing_writes": control_socket_and_failing_writes,
    "clear_errors": clear_errors,
    "production_test_loopback": lambda work: production_test(work, "loopback", []),
    "production_test_stuck_input": lambda work: production_test(work, "stuck_low_input", ["stuck 1 0"]),
    "production_test_unplugged": lambda work: production_test(work, "unplugged", ["unplug-after 9"]),
    "labgrid_on_the_gadget": labgrid_on_the_gadget,
    "plug_on_a_udc_another_gadget_took": plug_on_a_udc_another_gadget_took,
    "every_ending_signal_tears_down": every_ending_signal_tears_down,
    "a_control_socket_in_use_is_refused": a_control_socket_in_use_is_refused,
    "two_gadgets_started_at_once_take_two_udcs": two_gadgets_started_at_once_take_two_udcs,
    "a_full_log_stops_the_gadget": a_full_log_stops_the_gadget,
    "closed_standard_streams_stay_out_of_the_log": closed_standard_streams_stay_out_of_the_log,
    "gadget_service": gadget_service,
}


# ---- USB/IP: the gadget's module shared over 127.0.0.1 -------------------------------------
# The guest's kernel shares the module (usbip-host) and imports it again (vhci-hcd): the
# host side then has a second USB device, behind vhci_hcd, that every front end uses as it
# uses a local one. usbipd listens on every address the machine has: the guest has only
# its loopback interface, and the case checks that before it starts the daemon.
USBIP_PORT = 3240   # usbipd's and usbip's default


def usb_device_of(node):
    """The sysfs directory of the USB device behind hidraw `node` (the one with a busnum)."""
    path = os.path.realpath("/sys/class/hidraw/%s/device" % os.path.basename(node))
    while path != "/" and not os.path.exists(os.path.join(path, "busnum")):
        path = os.path.dirname(path)
    expect(path != "/", "no USB device above %s" % node)
    return path


def usbip(*args, check=True):
    result = run(["usbip", *args])
    expect(not check or result.returncode == 0, "usbip %s: %s" % (" ".join(args), show(result)))
    return result


def usbip_ports():
    """The vhci ports in use, from `usbip port` ("Port 00: <Port in Use> ...")."""
    return [line.split()[1].rstrip(":") for line in usbip("port", check=False).stdout.splitlines()
            if line.startswith("Port ") and "<Port in Use>" in line]


def attach_over_loopback(busid):
    """`usbip attach` from 127.0.0.1; the new node of module 261, which is behind vhci_hcd."""
    usbip("attach", "-r", "127.0.0.1", "-b", busid)
    node = wait_until(lambda: node_of(0x261), "the imported module's node")
    subprocess.run(["udevadm", "settle", "--timeout=10"], check=False)
    expect("/vhci_hcd" in usb_device_of(node), "%s is not behind vhci_hcd: %s" % (node, usb_device_of(node)))
    return node


def module_shared_over_usbip(work):
    """The gadget's module bound to usbip-host, usbipd on the guest's loopback, attached from
    127.0.0.1 (a second attach refused): list names the node behind vhci_hcd, every command
    reaches the module byte for byte, and monitor sees the module go when the client
    detaches and come back when it attaches again."""
    expect(shutil.which("usbip") and shutil.which("usbipd"), "usbip and usbipd are missing (Debian: usbip)")
    g = Gadget(work, [0x261])
    busid = os.path.basename(usb_device_of(node_of(0x261)))
    pid_file = os.path.join(work, "usbipd.pid")
    try:
        expect(os.listdir("/sys/class/net") == ["lo"], "the guest has interfaces other than lo: %s"
               % os.listdir("/sys/class/net"))
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        local = node_of(0x261)
        usbip("bind", "-b", busid)
        wait_until(lambda: node_of(0x261) is None, "the local node %s to go when usbip-host takes the device" % local)
        subprocess.run(["usbipd", "-4", "-D", "--pid=" + pid_file], check=True, timeout=10)
        listed = wait_until(lambda: [line for line in usbip("list", "-r", "127.0.0.1", check=False).stdout.splitlines()
                                     if line.strip().startswith(busid + ":")], "usbipd to export %s" % busid)
        expect("10f7:0261" in listed[0], "usbip list -r shows %s" % listed)

        node = attach_over_loopback(busid)
        second = usbip("attach", "-r", "127.0.0.1", "-b", busid, check=False)
        expect(second.returncode != 0 and len(usbip_ports()) == 1,
               "a second attach of %s: %s; ports %s" % (busid, show(second), usbip_ports()))
        result = run([CTL, "list"])
        expect(result.returncode == 0 and result.stdout.startswith("261  G0261A  %s#" % node),
               "list: %s" % show(result))
        check_every_command(g)

        monitor, _ = start_monitor(work, g, 0x261, "--count", "2", "--timeout", "30000")
        g.send("set 0x0A")
        wait_until(lambda: g.log("sent", 0x261)[-1]["report"].split()[3] == "0A", "the report of 0x0A")
        time.sleep(0.5)
        ports = usbip_ports()
        expect(len(ports) == 1, "usbip port lists %s" % ports)
        usbip("detach", "-p", ports[0])
        wait_until(lambda: node_of(0x261) is None, "the imported node %s to go on detach" % node)
        again = attach_over_loopback(busid)
        wait_until(lambda: holds(monitor, again), "monitor to open %s" % again)
        g.send("set 0xA0")
        out, err = monitor.communicate(timeout=30)
        mine = [e for e in (json.loads(line) for line in out.splitlines()) if e.get("pid") == 0x261]
        expect([e.get("event") for e in mine] == ["input", "disconnected", "reconnected", "input"],
               "monitor printed %s; stderr %s" % (mine, err))
        expect(mine[1]["path"].startswith(node + "#") and mine[2]["path"].startswith(again + "#"),
               "disconnected %s, reconnected %s (nodes %s, %s)" % (mine[1]["path"], mine[2]["path"], node, again))
        expect([mine[0].get("button"), mine[3].get("button")] == [0x0A, 0xA0],
               "the reports read %s" % [mine[0].get("button"), mine[3].get("button")])
        return "busid %s on 127.0.0.1:%d, %s behind vhci_hcd" % (busid, USBIP_PORT, node)
    finally:
        for port in usbip_ports():
            usbip("detach", "-p", port, check=False)
        if os.path.exists(pid_file):
            with open(pid_file) as f:
                os.kill(int(f.read().split()[0]), signal.SIGTERM)
        usbip("unbind", "-b", busid, check=False)
        g.stop()


CASES["module_shared_over_usbip"] = module_shared_over_usbip


def main(names):
    for name in names:
        if name not in CASES:
            print("usb-vm: no case %s (cases: %s)" % (name, " ".join(CASES)))
            return 2
    failed = []
    start_all = time.monotonic()
    for name in names or CASES:
        work = tempfile.mkdtemp(prefix="usb-case-")
        os.chmod(work, 0o755)
        start = time.monotonic()
        try:
            note = CASES[name](work)
            print("ok   %-40s %5.1f s%s" % (name, time.monotonic() - start, "  (%s)" % note if note else ""),
                  flush=True)
        except Exception as e:  # noqa: BLE001  every failure is the case's
            failed.append(name)
            print("FAIL %-40s %5.1f s" % (name, time.monotonic() - start), flush=True)
            for line in ("%s: %s" % (type(e).__name__, e)).splitlines():
                print("  " + line, flush=True)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    total = len(names or CASES)
    print("usb-vm: %d of %d cases passed in %.1f s" % (total - len(failed), total, time.monotonic() - start_all),
          flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[3:]))
