#!/usr/bin/python3
"""The Windows programs through Wine's HID stack, against emulated hidraw modules.

kestrumctl.exe and Kestrum.exe (without --simulate) of the 64-bit build run unchanged under
Wine 8, in a fresh prefix of their own whose bus driver enumerates udev (WineBus "Enable SDL"
= 0), with the device descriptions of this folder emulated by umockdev. Everything between
the program and the node is Wine's: SetupAPI, hid.dll, the HID class driver, winebus.sys's
hidraw back end, and raw input (WM_INPUT) for the reports.

- kestrumctl.exe: list, search, every command (each write checked byte for byte at the node),
  input, monitor --count, and the module unplugged.
- Kestrum.exe: the product list, Search, every output button (byte for byte at the node),
  Input Request answered, input reports counted in the status bar through raw input, and
  the module unplugged while the dialog runs. The dialog is driven from outside with
  kestrum_probe.exe, as an operator's script would.

Writes are checked at the nodes themselves: every byte Wine's bus driver (winedevice.exe)
writes to a node comes out of the node's pty master, which this driver holds and reads, so
the bytes of all nodes so far must be exactly the expected reports, node and bytes, in
order (a wrong, a missing and an extra write each fail the step that follows them).

One report per read: a pty is a byte stream, and two queued reports come back as one 16-byte
read, on which Wine 8.0's hidclass crashes (a page fault in its input queue). Every report
here is written only once the program has shown the one before, or is listening for the
first (send_report says so where it does it).

Each case runs in a Wine session of its own inside umockdev-wrapper (the bus driver must
start inside the emulated system); the outer copy makes the prefix afresh, and without a
display runs itself again under scripts/with-wine.sh, which starts an Xvfb.

Usage: wine_hid_cases.py --prefix DIR --kestrumctl EXE --kestrum EXE --probe EXE [CASE ...]
Exit 77 (skipped) when Wine, umockdev, its GI bindings or Xvfb is missing.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import kestrumctl_cases as native  # noqa: E402  (the devices, the reports and the write log)

from kestrumctl_cases import HIGH_1, LOW_2, BLINK_3, RESET, INPUT, answer, line_of  # noqa: E402

SKIP = 77
LOADERS = ["/usr/lib/wine/wine64", "wine64", "wine"]
SERVERS = ["/usr/lib/wine/wineserver64", "wineserver"]
DEVICES = ["module_261", "module_289", "keyboard", "foreign_collection"]


def first_tool(names):
    for name in names:
        found = shutil.which(name)
        if found:
            return found
    return None


def report(*values):
    return bytes(values)


def output(code, blink=0):
    """What the module layer writes for usb_io_output(pid, blink, code, 0, 0, 0)."""
    return report(0x00, 0x55, 0xAA, 0x45, blink, code & 0xFF, 0x00, 0x00, 0x00)


# ---- The Wine session inside the test bed -----------------------------------------------

class Bench:
    """The emulated modules, the Wine session that sees them, and the record of every write."""

    def __init__(self, work, loader, server, env, kestrumctl):
        import gi
        gi.require_version("UMockdev", "1.0")
        from gi.repository import UMockdev
        self.work, self.loader, self.server, self.kestrumctl = work, loader, server, kestrumctl
        self.bed = UMockdev.Testbed.new()
        self.env = dict(env, UMOCKDEV_DIR=self.bed.get_root_dir())
        self.masters, self.ptys, self.texts, self.received = {}, {}, {}, {}
        self.holders = []
        self.log = []  # (node, bytes) as read from the masters
        for name in DEVICES:
            self.add(native.NODES[name], native.description(name), name + ".ioctl")

    def add(self, node, text, ioctl):
        self.bed.add_from_string(text)
        self.bed.load_ioctl("/dev/" + node, os.path.join(HERE, ioctl))
        self.texts[node] = text
        self.masters[node] = self.bed.get_dev_fd("/dev/" + node)
        os.set_blocking(self.masters[node], False)
        self.ptys[node] = os.path.realpath(os.path.join(self.bed.get_root_dir(), "dev", node))
        self.received[node] = b""

    def hold_terminal(self, node):
        """Wine starts winedevice.exe in a session of its own, and its bus driver opens the node
        without O_NOCTTY: the first pty it opens becomes its controlling terminal, and when
        that pty's master closes (an unplug) the kernel hangs up and SIGHUP ends the process,
        and every HID device of the session with it. A real hidraw node is no terminal: a
        process of ours takes the pty as its controlling terminal first, and ignores SIGHUP."""
        code = ("import fcntl, os, signal, sys, termios\n"
                "signal.signal(signal.SIGHUP, signal.SIG_IGN)\n"
                "fd = os.open(sys.argv[1], os.O_RDWR)\n"
                "fcntl.ioctl(fd, termios.TIOCSCTTY, 0)\n"
                "print('held', flush=True)\n"
                "sys.stdin.read()\n")
        plain = {k: v for k, v in self.env.items() if k not in ("LD_PRELOAD", "UMOCKDEV_DIR")}  # the real pty
        holder = subprocess.Popen([sys.executable, "-c", code, self.ptys[node]], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, start_new_session=True, env=plain)
        if holder.stdout.readline().strip() != b"held":
            raise RuntimeError("could not hold %s's pty" % node)
        self.holders.append(holder)

    def start(self):
        for node in list(self.ptys):
            self.hold_terminal(node)
        subprocess.run([self.server, "-k"], env=self.env, stderr=subprocess.DEVNULL)
        subprocess.run([self.server, "-p"], env=self.env, check=True)
        subprocess.run([self.loader, "cmd", "/c", "exit"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        self.bus = self.wait_for_bus("hidraw0")
        self.bus_started = process_start(self.bus)
        # The bus driver opens a node before Windows' device list shows the module: wait for
        # both modules to be listed (kestrumctl's own wait, through SetupAPI).
        for pid in ("261", "289"):
            done = self.run([self.kestrumctl, "wait", pid, "--timeout", "30000"])
            if done.returncode != 0:
                raise RuntimeError("module %s never appeared in Wine's device list: %s"
                                   % (pid, done.stderr.decode(errors="replace").strip()))

    def wait_for_bus(self, node, seconds=30):
        """The pid of the Wine process that holds `node` open (winedevice.exe)."""
        found = []

        def held():
            found[:] = [p for p in pids() if p not in [h.pid for h in self.holders] and native.holds(p, self.ptys[node])]
            return found

        native.wait_until(held, "Wine's bus driver opens /dev/%s" % node, seconds)
        return found[0]

    def released(self, node):
        return not native.holds(self.bus, self.ptys[node])

    def bus_alive(self):
        """Whether the bus driver's process still runs (not another one under its pid)."""
        return process_start(self.bus) == self.bus_started

    def stop(self):
        subprocess.run([self.server, "-k"], env=self.env, stderr=subprocess.DEVNULL)
        for holder in self.holders:
            holder.kill()
            holder.wait()

    def run(self, args, timeout=60, **kw):
        return subprocess.run([self.loader] + args, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=timeout, **kw)

    def popen(self, args):
        return subprocess.Popen([self.loader] + args, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    # -- what the nodes saw: every byte written to a node comes out of its pty's master

    def drain(self):
        for node, fd in self.masters.items():
            while fd is not None:
                try:
                    data = os.read(fd, 4096)
                except (BlockingIOError, OSError):
                    break
                if not data:
                    break
                self.received[node] += data
                self.log.append((node, data))

    def writes_settle(self, count, seconds=10):
        """What the nodes received, as [(node, bytes)] in order (one entry per stretch of bytes
        to one node), once at least `count` reports' bytes arrived, or after `seconds`."""
        give_up = time.monotonic() + seconds
        while True:
            self.drain()
            got = merged(self.log)
            if sum(len(d) for _, d in got) >= count * 9 or time.monotonic() > give_up:
                return got
            time.sleep(0.01)

    def wait_for_bytes(self, node, data, seconds=15):
        """Waits until the node's master has delivered `data` after what it delivered before."""
        start = len(self.received[node])
        give_up = time.monotonic() + seconds
        while time.monotonic() < give_up:
            self.drain()
            if len(self.received[node]) - start >= len(data):
                return self.received[node][start:start + len(data)] == data
            time.sleep(0.01)
        return False

    def send_report(self, node, data):
        """One input report on the node. The caller makes sure that the one before has been
        read (a pty would merge two queued reports into one read, and Wine 8.0's hidclass
        crashes on that)."""
        os.write(self.masters[node], data)

    def unplug(self, node):
        """The module at `node` goes away, as the kernel reports it: a "remove" event for the
        hidraw node and each parent up to the USB device (umockdev's remove_device sends
        none, and without them Wine keeps the module listed), then the node fails (its pty
        hangs up) and leaves the emulated system."""
        paths = ["/sys" + p[3:] for p in self.texts[node].splitlines() if p.startswith("P: ")]
        for path in paths:
            self.bed.uevent(path, "remove")
        os.close(self.masters[node])
        self.masters[node] = None
        for path in paths:
            self.bed.remove_device(path)


def pids():
    return [int(p) for p in os.listdir("/proc") if p.isdigit()]


def process_start(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[19]
    except OSError:
        return None


def merged(log):
    """The bytes each node received, one entry per run of bytes to the same node."""
    out = []
    for node, data in log:
        if out and out[-1][0] == node:
            out[-1] = (node, out[-1][1] + data)
        else:
            out.append((node, data))
    return out


# ---- Checks ---------------------------------------------------------------------------------

class Problems(list):
    def check(self, ok, what):
        if not ok:
            self.append(what)
        return ok

    def equal(self, got, expected, what):
        return self.check(got == expected, "%s: %r, expected %r" % (what, got, expected))


class Writes:
    """The writes a run expects, step by step; every step compares the whole log so far."""

    def __init__(self, bench, problems):
        self.bench, self.problems, self.expected = bench, problems, []

    def expect(self, what, *writes):
        self.expected += list(writes)
        got = self.bench.writes_settle(len(self.expected))
        self.problems.check(got == merged(self.expected), "%s: the nodes received %s, expected %s"
                            % (what, native.show(got), native.show(self.expected)))
        self.problems.check(self.bench.bus_alive(), "%s: Wine's bus driver (winedevice.exe) ended" % what)

    def final(self, what):
        time.sleep(0.3)  # a late extra write shows here
        self.expect(what)


# ---- kestrumctl.exe -------------------------------------------------------------------------

def kestrumctl_cases(bench, exe, problems):
    writes = Writes(bench, problems)

    def run(args, exit_code=0):
        done = bench.run([exe] + args)
        out, err = done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")
        problems.check(done.returncode == exit_code, "kestrumctl %s: exit %d, expected %d\n%s%s"
                       % (" ".join(args), done.returncode, exit_code, native.indent(out), native.indent(err)))
        return out, err

    # list: both modules through SetupAPI, nothing foreign.
    out, _ = run(["list"])
    lines = out.splitlines()
    problems.equal(len(lines), 2, "list: modules")
    for pid, serial in (("261", "M0261A"), ("289", "M0289B")):
        problems.check(any(line.startswith("%s  %s  \\\\?\\hid#vid_10f7&pid_0%s&mi_00#" % (pid, serial, pid))
                           for line in lines), "list lacks %s:\n%s" % (pid, native.indent(out)))
    problems.check("16c0" not in out.lower() and "1a2c" not in out.lower(), "list shows a foreign device:\n" + out)

    out, _ = run(["search", "261"])
    problems.check("Function Call : usb_io_init(0x261);\nReturn Value : 0x261\n" in out.replace("\r", ""),
                   "search 261:\n" + native.indent(out))
    out, err = run(["search", "262"], exit_code=1)
    problems.check("Return Value : Device not found" in out and "module 262 not found" in err,
                   "search 262:\n" + native.indent(out + err))
    writes.expect("list and search")

    # Every command, byte for byte at the node.
    for args, node, data, call in [
            (["high", "261", "1"], "hidraw0", HIGH_1, "usb_io_output(0x261,0,1,0,0,0);"),
            (["high", "261", "4"], "hidraw0", output(4), "usb_io_output(0x261,0,4,0,0,0);"),
            (["low", "261", "2"], "hidraw0", LOW_2, "usb_io_output(0x261,0,-2,0,0,0);"),
            (["blink", "261", "3", "5", "3"], "hidraw0", BLINK_3, "usb_io_output(0x261,0x53,3,0,0,0);"),
            (["reset", "261"], "hidraw0", RESET, "usb_io_reset(0x261);"),
            (["high", "289", "1"], "hidraw1", HIGH_1, "usb_io_output(0x289,0,1,0,0,0);")]:
        out, _ = run(args)
        problems.check("Function Call : %s\nReturn Value : True\n" % call in out.replace("\r", ""),
                       "kestrumctl %s:\n%s" % (" ".join(args), native.indent(out)))
        writes.expect("kestrumctl " + " ".join(args), (node, data))

    # input: the request at the node, the module's answer through raw input.
    for node, pid, status, inputs in (("hidraw0", 0x261, 0x05, 0x81), ("hidraw1", 0x289, 0x0A, 0x3C)):
        proc = bench.popen([exe, "input", "%X" % pid, "--timeout", "20000"])
        if problems.check(bench.wait_for_bytes(node, INPUT), "input %X: no request at %s" % (pid, node)):
            bench.send_report(node, answer(pid, status, inputs))  # the only report: one read
        out, err = communicate(proc)
        problems.check(proc.returncode == 0 and "Input :" + line_of(pid, status, inputs) in out,
                       "input %X: exit %s\n%s%s" % (pid, proc.returncode, native.indent(out), native.indent(err)))
        writes.expect("input %X" % pid, (node, INPUT))

    # monitor --count 3: reports from both modules, and one from another vendor's device with
    # the module's collection, which is not a module's. --vcd only to know when it listens:
    # the file is created once raw input is registered. Without asking the modules for their
    # state first: these emulated modules answer only what the test sends them (the state at
    # the start is tried natively and on the USB test bed).
    vcd = os.path.join(bench.work, "monitor.vcd")
    proc = bench.popen([exe, "monitor", "--no-initial-state", "--count", "3", "--timeout", "30000", "--vcd",
                        "Z:" + vcd])
    lines = LineReader(proc.stdout)
    sent = [("hidraw0", 0x261, 0x01, 0x11), ("hidraw3", 0x261, 0x07, 0x07), ("hidraw1", 0x289, 0x03, 0x30),
            ("hidraw0", 0x261, 0x02, 0x24)]
    heard = []
    if problems.check(wait_for(lambda: os.path.exists(vcd), 30), "monitor never listened (no %s)" % vcd):
        for node, pid, status, inputs in sent:
            # One report at a time: the next once this one was read (or shown).
            bench.send_report(node, answer(pid, status, inputs))
            if node == "hidraw3":
                wait_for(lambda: False, 0.5)  # not shown; give it the time a shown one takes
                continue
            line = lines.next(20)
            heard.append(line[line.find(" pID:"):] if line else line)  # after its time stamp
            if not problems.check(line is not None, "monitor: no line for %s" % line_of(pid, status, inputs)):
                break
    out, err = communicate(proc)
    expected = [line_of(p, s, i) + "%d " % n for n, (_, p, s, i) in enumerate(x for x in sent if x[0] != "hidraw3")]
    problems.equal(heard, expected, "monitor --count 3 lines")
    problems.check(proc.returncode == 0 and "Status:07" not in out + "".join(lines.rest()),
                   "monitor: exit %s\n%s%s" % (proc.returncode, native.indent(out), native.indent(err)))

    # Unplugged: gone from the list, its commands fail. (Not here: plugged in again; see
    # README.md.)
    bench.unplug("hidraw0")
    problems.check(wait_for(lambda: bench.released("hidraw0"), 15), "Wine kept the unplugged node open")
    done = bench.run([exe, "wait", "261", "--gone", "--timeout", "20000"])
    problems.equal(done.returncode, 0, "wait 261 --gone")
    out, _ = run(["list"])
    problems.check("261  " not in out and "289  M0289B" in out, "list, 261 unplugged:\n" + native.indent(out))
    out, err = run(["high", "261", "1"], exit_code=1)
    problems.check("Return Value : False" in out and "module 261 not found" in err,
                   "high 261 1, unplugged:\n" + native.indent(out + err))
    writes.final("kestrumctl at the end")


def communicate(proc, seconds=60):
    try:
        out, err = proc.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
    return (out or b"").decode(errors="replace"), (err or b"").decode(errors="replace")


class LineReader:
    """Lines of a program's output as they come (a thread reads them)."""

    def __init__(self, stream):
        self.lines, self.taken, self.cond = [], 0, threading.Condition()
        self.thread = threading.Thread(target=self.read, args=(stream,), daemon=True)
        self.thread.start()

    def read(self, stream):
        for raw in iter(stream.readline, b""):
            with self.cond:
                self.lines.append(raw.decode(errors="replace").rstrip("\r\n"))
                self.cond.notify_all()

    def next(self, seconds):
        with self.cond:
            self.cond.wait_for(lambda: len(self.lines) > self.taken, seconds)
            if len(self.lines) <= self.taken:
                return None
            self.taken += 1
            return self.lines[self.taken - 1]

    def rest(self):
        self.thread.join(5)
        return self.lines[self.taken:]


def wait_for(condition, seconds):
    give_up = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > give_up:
            return False
        time.sleep(0.02)
    return True


# ---- Kestrum.exe ----------------------------------------------------------------------------

# Control IDs (res/resource.h).
COMBO, SEARCH, INPUT_REQUEST, OUTPUT_RESET, CALL, RESULT = 1000, 1021, 1022, 1023, 1026, 1027
HIGH = [1001, 1002, 1003, 1004]
LOW = [1005, 1006, 1007, 1008]
BLINK = [1009, 1010, 1011, 1012]
PRODUCTS = "261 262 263 264 265 266 267 268 269 281 282 283 284 285 286 287 289".split()


class Dialog:
    """Kestrum's main dialog, driven from outside with kestrum_probe.exe."""

    def __init__(self, bench, probe, problems):
        self.bench, self.probe, self.problems = bench, probe, problems

    def ask(self, *args):
        done = self.bench.run([self.probe] + list(args), timeout=60)
        if done.returncode != 0:
            self.problems.append("kestrum_probe %s: exit %d %s" % (" ".join(args), done.returncode,
                                                                   done.stderr.decode(errors="replace").strip()))
        return done.stdout.decode("utf-8", errors="replace").replace("\r", "").split("\n")[:-1]

    def click(self, control):
        """Clicks; returns the two boxes, the call and its result."""
        self.ask("--click", "Kestrum", str(control))
        shown = self.ask("--text", "Kestrum", str(CALL), str(RESULT))
        return tuple(shown) if len(shown) == 2 else ("?", "?")

    def status(self):
        shown = self.ask("--status", "Kestrum", "1")
        return shown[0] if shown else None

    def status_becomes(self, expected, seconds=15):
        """The status bar's text once the input has settled: it may be drawn a little after the
        report arrived."""
        shown = [None]

        def settled():
            shown[0] = self.status()
            return shown[0] == expected

        wait_for(settled, seconds)
        return shown[0]


def dialog_cases(bench, exe, probe, problems):
    writes = Writes(bench, problems)
    dialog = Dialog(bench, probe, problems)
    program = bench.popen([exe])
    try:
        if not problems.check(dialog.ask("--wait", "Kestrum", "30000") == [] and program.poll() is None,
                              "the dialog did not appear"):
            return
        problems.equal(dialog.ask("--items", "Kestrum", str(COMBO)), PRODUCTS, "the product list")
        problems.equal(dialog.status(), "", "the status bar before any input")

        dialog.ask("--select", "Kestrum", str(COMBO), "0")  # 261
        problems.equal(dialog.click(SEARCH), ("usb_io_init(0x261);", "0x261"), "Search 261")
        writes.expect("Search")

        # Every output button, byte for byte at the node; the blink times stay at their 5.
        buttons = [(HIGH[n], n + 1, 0) for n in range(4)] + [(LOW[n], -(n + 1), 0) for n in range(4)] + \
                  [(BLINK[n], n + 1, 0x55) for n in range(4)]
        for control, code, blink in buttons:
            call = "usb_io_output(0x261,%s,%d,0,0,0);" % ("0x55" if blink else "0", code)
            problems.equal(dialog.click(control), (call, "True"), "button %d" % control)
            writes.expect("button %d" % control, ("hidraw0", output(code, blink)))
        problems.equal(dialog.click(OUTPUT_RESET), ("usb_io_reset(0x261);", "True"), "Output Reset")
        writes.expect("Output Reset", ("hidraw0", RESET))

        # Input Request, answered by the module; the answer reaches the status bar through raw
        # input. Each further report only once the one before shows (one report per read).
        problems.equal(dialog.click(INPUT_REQUEST), ("usb_in_request(0x261);", "True"), "Input Request")
        writes.expect("Input Request", ("hidraw0", INPUT))
        count = 0
        for node, pid, status, inputs in (("hidraw0", 0x261, 0x05, 0x81), ("hidraw0", 0x261, 0x06, 0x01),
                                          ("hidraw1", 0x289, 0x0A, 0x3C)):
            bench.send_report(node, answer(pid, status, inputs))
            expected = line_of(pid, status, inputs) + "%d " % count
            problems.equal(dialog.status_becomes(expected), expected, "the status bar after a report of %X" % pid)
            count += 1

        # Unplugged while the dialog runs: Wine lets go of the node, the module's commands
        # fail; module 289 still answers and its reports are still counted. Search is not
        # asked here: while the dialog runs, Wine 8.0 kept the module in its device list in
        # some runs and not in others (README.md, "What Wine's stack did differently").
        bench.unplug("hidraw0")
        problems.check(wait_for(lambda: bench.released("hidraw0"), 15), "Wine kept the unplugged node open")
        problems.equal(dialog.click(HIGH[0]), ("usb_io_output(0x261,0,1,0,0,0);", "False"), "High 1, unplugged")
        problems.equal(dialog.click(OUTPUT_RESET), ("usb_io_reset(0x261);", "False"), "Output Reset, unplugged")
        dialog.ask("--select", "Kestrum", str(COMBO), "16")  # 289
        problems.equal(dialog.click(SEARCH), ("usb_io_init(0x289);", "0x289"), "Search 289, 261 unplugged")
        problems.equal(dialog.click(HIGH[1]), ("usb_io_output(0x289,0,2,0,0,0);", "True"), "High 2 of 289")
        writes.expect("High 2 of 289", ("hidraw1", output(2)))
        bench.send_report("hidraw1", answer(0x289, 0x02, 0x40))  # the one before showed: one read
        expected = line_of(0x289, 0x02, 0x40) + "%d " % count
        problems.equal(dialog.status_becomes(expected), expected, "the status bar after the unplug")
        count += 1

        # Not here: the module plugged in again (README.md, "What Wine's stack did
        # differently").
        writes.final("the dialog at the end")

        problems.check(dialog.ask("--close", "Kestrum", "10000") == [], "the dialog did not close")
        try:
            problems.equal(program.wait(timeout=30), 0, "the dialog's exit code")
        except subprocess.TimeoutExpired:
            problems.append("Kestrum.exe did not end after its dialog closed")
    finally:
        if program.poll() is None:
            program.kill()
        communicate(program, 5)


# ---- The table ------------------------------------------------------------------------------

CASES = {
    "kestrumctl": lambda bench, a, problems: kestrumctl_cases(bench, a.kestrumctl, problems),
    "dialog": lambda bench, a, problems: dialog_cases(bench, a.kestrum, a.probe, problems),
}


def inner(a):
    """Under umockdev-wrapper: one Wine session per case, against all four devices."""
    failed = 0
    for name in a.cases or list(CASES):
        started = time.monotonic()
        work = tempfile.mkdtemp(prefix="kestrum-winehid-")
        problems = Problems()
        bench = Bench(work, a.loader, a.server, dict(os.environ), a.kestrumctl)
        try:
            bench.start()
            CASES[name](bench, a, problems)
        except Exception as e:  # noqa: BLE001 - whatever failed, the session must end
            problems.append("%s: %s" % (type(e).__name__, e))
        finally:
            bench.stop()
            shutil.rmtree(work, ignore_errors=True)
        print("%-4s %-20s %5.1f s" % ("FAIL" if problems else "ok", name, time.monotonic() - started), flush=True)
        for p in problems:
            print("    " + str(p).replace("\n", "\n    "), flush=True)
        failed += bool(problems)
    return 1 if failed else 0


def fresh_prefix(prefix, loader, server, env):
    """A new prefix whose bus driver starts its udev bus (without SDL it would start none)."""
    subprocess.run([server, "-k"], env=env, stderr=subprocess.DEVNULL)
    shutil.rmtree(prefix, ignore_errors=True)
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, env=env)
    subprocess.run([loader, "wineboot", "-i"], timeout=120, **quiet)
    subprocess.run([loader, "reg", "add", r"HKLM\System\CurrentControlSet\Services\WineBus", "/v", "Enable SDL",
                    "/t", "REG_DWORD", "/d", "0", "/f"], check=True, timeout=60, **quiet)
    subprocess.run([server, "-w"], env=env, timeout=60)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--kestrumctl", required=True)
    parser.add_argument("--kestrum", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--loader", help=argparse.SUPPRESS)
    parser.add_argument("--server", help=argparse.SUPPRESS)
    parser.add_argument("cases", nargs="*", metavar="CASE", help=" or ".join(CASES) + " (default: both)")
    a = parser.parse_args(argv[1:])
    unknown = [c for c in a.cases if c not in CASES]
    if unknown:
        parser.error("no case %s" % ", ".join(unknown))
    if a.inner:
        return inner(a)

    loader, server = first_tool(LOADERS), first_tool(SERVERS)
    needed = {"wine64": loader, "wineserver": server, "umockdev-wrapper": shutil.which("umockdev-wrapper")}
    if not os.environ.get("DISPLAY"):
        needed["Xvfb"] = shutil.which("Xvfb")
        if needed["Xvfb"] and loader:
            # The display of the other Windows tests: scripts/with-wine.sh starts an Xvfb.
            with_wine = os.path.join(HERE, "..", "..", "scripts", "with-wine.sh")
            os.execv(with_wine, [with_wine, os.path.dirname(os.path.abspath(a.prefix)), sys.executable] + argv)
    missing = [name for name, path in needed.items() if path is None]
    try:
        import gi
        gi.require_version("UMockdev", "1.0")
    except (ImportError, ValueError):
        missing.append("umockdev's GI bindings (gir1.2-umockdev-1.0, python3-gi)")
    if missing:
        print("Wine HID cases SKIPPED: %s not installed (scripts/install-deps.sh installs it)" % ", ".join(missing))
        return SKIP

    started = time.monotonic()
    env = dict(os.environ, WINEPREFIX=os.path.abspath(a.prefix), WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
    work = tempfile.mkdtemp(prefix="kestrum-winehid-")
    try:
        fresh_prefix(env["WINEPREFIX"], loader, server, env)
        print("fresh prefix %s in %.1f s" % (env["WINEPREFIX"], time.monotonic() - started), flush=True)
        env["TMPDIR"] = work
        done = subprocess.run(["umockdev-wrapper", sys.executable, os.path.abspath(__file__), "--inner",
                               "--loader", loader, "--server", server, "--prefix", a.prefix,
                               "--kestrumctl", a.kestrumctl, "--kestrum", a.kestrum, "--probe", a.probe] + a.cases,
                              env=env, timeout=600)
        status = done.returncode
    finally:
        subprocess.run([server, "-k"], env=env, stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)
    print("Wine HID cases %s in %.1f s" % ("passed" if status == 0 else "FAILED", time.monotonic() - started))
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
