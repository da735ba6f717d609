#!/usr/bin/python3
"""kestrumctl against emulated hidraw modules.

Runs the real kestrumctl under umockdev-run: the device descriptions in this folder give it
an emulated sysfs with hidraw nodes, so Debian's hidapi, libudev's enumeration and the
program run as they do with modules plugged in. Each case scripts what a node answers and
checks what the program prints, its exit code and every byte it writes.

The umockdev script alone does not catch a wrong write (its check runs in a thread that may
not look before the program ends) nor a missing or extra one, so the writes are counted
independently: the program runs under strace, and every write to a hidraw node's pty must
be exactly the case's list, in order.

The cases where a node disappears while the program runs need the GI API of umockdev: this
script runs them in a second copy of itself under umockdev-wrapper (--live).

Usage: kestrumctl_cases.py KESTRUMCTL [CASE ...]     (exit 77: umockdev-run is missing)
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SKIP = 77

# The descriptions and the node each gives its device.
NODES = {
    "module_261": "hidraw0",
    "module_289": "hidraw1",
    "keyboard": "hidraw2",
    "foreign_collection": "hidraw3",
}


def report(*values):
    return bytes(values)


# What the module layer writes: report ID 0, the two sync bytes, command, five arguments.
HIGH_1 = report(0x00, 0x55, 0xAA, 0x45, 0x00, 0x01, 0x00, 0x00, 0x00)
LOW_2 = report(0x00, 0x55, 0xAA, 0x45, 0x00, 0xFE, 0x00, 0x00, 0x00)
BLINK_3 = report(0x00, 0x55, 0xAA, 0x45, 0x53, 0x03, 0x00, 0x00, 0x00)  # high 0.5 s, low 0.3 s
RESET = report(0x00, 0x55, 0xAA, 0x47, 0x00, 0x00, 0x00, 0x00, 0x00)
INPUT = report(0x00, 0x55, 0xAA, 0x47, 0x01, 0x00, 0x00, 0x00, 0x00)


# An input report as hidraw delivers it: without the report ID the module does not use.
def answer(pid, status, inputs):
    return report(pid >> 8, pid & 0xFF, status, inputs, 0xFF, 0x00, 0x00, 0x00)


def line_of(pid, status, inputs):
    """The line kestrumctl prints for that answer (the dialog's status bar text)."""
    return " pID:%X, Status:%02X, Button:%02X, Mask:FF, Count:" % (pid, status, inputs)


class Case:
    def __init__(self, name, args, devices=("module_261",), script=None, exit=0, writes=(),
                 out=(), out_also=(), out_lacks=(), err=(), err_lacks=(), err_empty=False, ioctls=None,
                 deny=None, then=None, serial=None):
        self.name = name
        self.args = list(args)
        self.devices = list(devices)
        self.script = script or {}        # node -> [("w", bytes) | ("r", delay ms, bytes)]
        self.exit = exit
        self.writes = list(writes)        # [(node, bytes)], every write to a node, in order
        self.out = list(out)              # texts stdout must hold, in this order
        self.out_also = list(out_also)    # texts stdout must hold, anywhere
        self.out_lacks = list(out_lacks)
        self.err = list(err)              # texts stderr must hold ({owner} and {mode} filled in)
        self.err_lacks = list(err_lacks)
        self.err_empty = err_empty
        self.ioctls = ioctls or {}        # node -> .ioctl file other than the device's own
        self.deny = [deny] if isinstance(deny, str) else list(deny or [])  # nodes the program may not open
        self.then = then                  # a case run right after this one (a replug)
        self.serial = serial              # module 261's serial, where not M0261A


def w(data):
    return ("w", data)


def r(delay_ms, data):
    return ("r", delay_ms, data)


# umockdev's scripts count from the start of the test bed, not from the program's open: the
# first report of a monitor case waits long enough for the program to listen (else queued
# reports run together, a pty being a byte stream), and later ones come 200 ms or more apart.
START = 2500

ALL_FOUR = ("module_261", "module_289", "keyboard", "foreign_collection")
ANSWER_261 = answer(0x261, 0x05, 0x81)

CASES = [
    Case("list_shows_the_module_and_nothing_foreign", ["list"], devices=("module_261", "keyboard", "foreign_collection"),
         out=["261  M0261A  /dev/hidraw0#vid_10f7&pid_0261&mi_00\n"], out_lacks=["hidraw2", "hidraw3", "16c0", "1a2c"],
         err_empty=True),
    # The kernel hands out a serial in UTF-8; one that is not ASCII is listed, and found, as
    # it is (kestrumctl runs in the C locale here, as programs start).
    Case("a_serial_that_is_not_ascii_is_listed_and_found", ["--json", "list"], serial="Prüf-Ä1",
         out=['"serial":"Prüf-Ä1"'], err_empty=True,
         then=Case("found_by_it", ["high", "261", "1", "--serial", "Prüf-Ä1"], serial="Prüf-Ä1",
                   script={"hidraw0": [w(HIGH_1)]}, writes=[("hidraw0", HIGH_1)], out=["Return Value : True\n"])),
    Case("list_shows_both_modules", ["list"], devices=ALL_FOUR,
         out=["261  M0261A  /dev/hidraw0#vid_10f7&pid_0261&mi_00\n", "289  M0289B  /dev/hidraw1#vid_10f7&pid_0289&mi_00\n"],
         out_lacks=["hidraw2", "hidraw3"]),
    Case("search_finds_261", ["search", "261"], devices=ALL_FOUR,
         out=["Function Call : usb_io_init(0x261);\nReturn Value : 0x261\n"], err_empty=True),
    Case("search_262_finds_nothing", ["search", "262"], devices=ALL_FOUR, exit=1,
         out=["Return Value : Device not found\n"], err=["module 262 not found"]),
    Case("high_writes_its_report_once", ["high", "261", "1"], script={"hidraw0": [w(HIGH_1)]},
         writes=[("hidraw0", HIGH_1)], out=["usb_io_output(0x261,0,1,0,0,0);\nReturn Value : True\n"]),
    Case("low_writes_its_report_once", ["low", "261", "2"], script={"hidraw0": [w(LOW_2)]},
         writes=[("hidraw0", LOW_2)], out=["usb_io_output(0x261,0,-2,0,0,0);\nReturn Value : True\n"]),
    Case("blink_writes_its_report_once", ["blink", "261", "3", "5", "3"], script={"hidraw0": [w(BLINK_3)]},
         writes=[("hidraw0", BLINK_3)], out=["usb_io_output(0x261,0x53,3,0,0,0);\nReturn Value : True\n"]),
    Case("reset_writes_its_report_once", ["reset", "261"], script={"hidraw0": [w(RESET)]},
         writes=[("hidraw0", RESET)], out=["usb_io_reset(0x261);\nReturn Value : True\n"]),
    Case("input_writes_its_request_and_shows_the_answer", ["input", "261"],
         script={"hidraw0": [w(INPUT), r(20, ANSWER_261)]}, writes=[("hidraw0", INPUT)],
         out=["usb_in_request(0x261);\nReturn Value : True\n", "Input :" + line_of(0x261, 0x05, 0x81)],
         err_empty=True),
    Case("a_command_for_289_writes_to_289_only", ["high", "289", "1"], devices=ALL_FOUR,
         script={"hidraw1": [w(HIGH_1)]}, writes=[("hidraw1", HIGH_1)], out=["Return Value : True\n"]),
    Case("input_for_289_reads_289s_answer", ["input", "289"], devices=ALL_FOUR,
         script={"hidraw1": [w(INPUT), r(20, answer(0x289, 0x0A, 0x3C))]}, writes=[("hidraw1", INPUT)],
         out=["Input :" + line_of(0x289, 0x0A, 0x3C)]),
    Case("monitor_shows_the_scripted_reports", ["monitor", "--no-initial-state", "--count", "3", "--timeout", "8000"],
         devices=("module_261", "module_289"),
         script={"hidraw0": [r(START, answer(0x261, 0x01, 0x01)), r(400, answer(0x261, 0x02, 0x02))],
                 "hidraw1": [r(START + 200, answer(0x289, 0x03, 0x03))]},
         out=[line_of(0x261, 0x01, 0x01), line_of(0x261, 0x02, 0x02)], out_also=[line_of(0x289, 0x03, 0x03)],
         err_empty=True),
    # Three reports written at once run together in the pty (one read of 24 bytes): each is
    # shown, none is lost.
    Case("monitor_shows_each_of_reports_that_came_together", ["monitor", "--no-initial-state", "--count", "3",
                                                             "--timeout", "8000"],
         script={"hidraw0": [r(START, answer(0x261, 0x01, 0x01)), r(0, answer(0x261, 0x02, 0x02)),
                             r(0, answer(0x261, 0x03, 0x03))]},
         out=[line_of(0x261, 0x01, 0x01), line_of(0x261, 0x02, 0x02), line_of(0x261, 0x03, 0x03)], err_empty=True),
    # monitor asks each module for its state first, and shows the answer as the state at the
    # start; a module that does not answer is unknown, and said to be.
    Case("monitor_starts_with_each_modules_state", ["monitor", "--count", "1", "--timeout", "8000"],
         devices=("module_261", "module_289"),
         script={"hidraw0": [w(INPUT), r(20, answer(0x261, 0x05, 0x81)), r(1500, answer(0x261, 0x01, 0x01))],
                 "hidraw1": [w(INPUT)]},
         writes=[("hidraw0", INPUT), ("hidraw1", INPUT)],
         out=[" module 261 at the start:" + line_of(0x261, 0x05, 0x81),
              " module 289 at the start: unknown (no answer to its input request)", line_of(0x261, 0x01, 0x01)],
         err=["module 289: its state at the start is unknown"]),
    Case("unplugged_between_two_commands_then_plugged_in_again", ["high", "261", "1"],
         script={"hidraw0": [w(HIGH_1)]}, writes=[("hidraw0", HIGH_1)], out=["Return Value : True\n"],
         then=Case("unplugged", ["high", "261", "1"], devices=("keyboard",), exit=1,
                   out=["Return Value : False\n"], err=["module 261 not found"],
                   then=Case("plugged_in_again", ["search", "261"], out=["Return Value : 0x261\n"]))),
    # Another unit of the product ID is present: the interfaces of units not asked for count
    # among those present all the same.
    Case("another_unit_not_found_counts_every_interface", ["high", "261", "1", "--serial", "M0261Z"],
         devices=("module_261", "keyboard"), exit=1, out=["Return Value : False\n"],
         err=["module 261 with serial M0261Z not found among the 2 HID interfaces the system lists"]),
    Case("a_node_that_may_not_be_opened", ["high", "261", "1"], deny="hidraw0", exit=3,
         out=["Return Value : False\n"],
         err=["/dev/hidraw0", "Permission denied", "owner {owner}", "mode {mode}", "{hint}", "plugdev"]),
    # monitor reads the modules it may read and says how to get access to the one it may not.
    Case("monitor_warns_of_a_refused_module_with_the_hint",
         ["monitor", "--no-initial-state", "--count", "1", "--timeout", "8000"],
         devices=("module_261", "module_289"), deny="hidraw0",
         script={"hidraw1": [r(START, answer(0x289, 0x01, 0x01))]},
         out=[line_of(0x289, 0x01, 0x01)],
         err=["cannot read input reports", "/dev/hidraw0", "Permission denied", "{hint}", "plugdev"]),
    # Every module refused: nothing can be heard, and monitor says so at once.
    Case("monitor_with_every_module_refused_fails", ["monitor", "--timeout", "3000"],
         devices=("module_261", "module_289"), deny=("hidraw0", "hidraw1"), exit=3,
         err=["cannot listen for input reports", "Permission denied", "{hint}", "plugdev"]),
    # Not the module any more: the node's number was given to another device after a replug,
    # while the enumeration still described the old one.
    Case("a_reused_node_of_another_device_is_not_the_module", ["high", "261", "1"],
         ioctls={"hidraw0": "module_261_replaced.ioctl"}, exit=1, out=["Return Value : False\n"],
         err=["/dev/hidraw0", "10F7:0289"]),
    # Another vendor's device that uses the module's input collection, refused to this user,
    # is none of the program's business.
    Case("a_refused_foreign_device_does_not_stop_input", ["input", "261"],
         devices=("module_261", "foreign_collection"), deny="hidraw3",
         script={"hidraw0": [w(INPUT), r(20, ANSWER_261)]}, writes=[("hidraw0", INPUT)],
         out=["Input :" + line_of(0x261, 0x05, 0x81)], err_empty=True),
    Case("a_refused_foreign_device_alone_does_not_stop_monitor", ["monitor", "--timeout", "500"],
         devices=("keyboard", "foreign_collection"), deny="hidraw3", err=["no module present; waiting for one"]),
    Case("a_refused_foreign_device_does_not_stop_monitor",
         ["monitor", "--no-initial-state", "--count", "1", "--timeout", "8000"],
         devices=("module_261", "keyboard", "foreign_collection"), deny="hidraw3",
         script={"hidraw0": [r(START, answer(0x261, 0x01, 0x01))]},
         out=[line_of(0x261, 0x01, 0x01)], err_empty=True),
    Case("a_readable_foreign_device_is_not_heard", ["monitor", "--no-initial-state", "--count", "1", "--timeout", "8000"],
         devices=("module_261", "foreign_collection"),
         script={"hidraw3": [r(START, answer(0x261, 0x07, 0x07))], "hidraw0": [r(START + 400, answer(0x261, 0x01, 0x01))]},
         out=[line_of(0x261, 0x01, 0x01)], out_lacks=["Status:07"], err_empty=True),
]


# ---- Running one case --------------------------------------------------------------------

# Where the Debian package puts the udev rule. kestrumctl's hint for a refused node says
# that it is installed when it is there, and how to install contrib's copy when it is not.
PACKAGED_RULE = "/usr/lib/udev/rules.d/60-kestrum.rules"


def udev_hint():
    """The part of the permission hint that depends on whether the package's rule is there."""
    if os.path.exists(PACKAGED_RULE):
        return "The udev rule %s is installed: it gives the user logged in at the machine access" % PACKAGED_RULE
    return "sudo install -m 644 contrib/60-kestrum.rules /etc/udev/rules.d/"


def script_text(ops):
    """umockdev's script format: one operation a line, bytes below 32 and '^' escaped."""
    lines = []
    for op in ops:
        data = op[-1]
        text = bytearray()
        for b in data:
            if b < 32:
                text += b"^" + bytes([b + 64])
            elif b == ord("^"):
                text += b"^`"
            else:
                text.append(b)
        delay = op[1] if op[0] == "r" else 0
        lines.append(op[0].encode() + b" %d " % delay + bytes(text))
    return b"\n".join(lines) + b"\n"


def description(name):
    """A description without its comment lines (umockdev-run does not accept them)."""
    with open(os.path.join(HERE, name + ".umockdev"), encoding="utf-8") as f:
        return "".join(line for line in f if not line.startswith("#"))


# Runs inside umockdev-run: notes which pty stands for which node, takes the right to open
# one node away (root opens anything, so also drop the capabilities that override modes),
# and runs the program under strace. The program's arguments come in the environment
# (ARGC, ARG_0, ARG_1, ...): umockdev-run reads its own command line in the C locale and
# refuses an argument that is not ASCII.
INNER = r"""#!/bin/sh
out=$1; shift
i=0
while [ "$i" -lt "$ARGC" ]; do
    eval "arg=\$ARG_$i"
    unset "ARG_$i"
    set -- "$@" "$arg"
    i=$((i + 1))
done
unset ARGC
for n in "$UMOCKDEV_DIR"/dev/hidraw*; do echo "$(basename "$n") $(readlink -f "$n")"; done > "$out.map"
prefix=""
for node in $DENY; do
    pty=$(readlink -f "$UMOCKDEV_DIR/dev/$node")
    chmod 000 "$pty"
    stat -c '%U %a' "$pty" >> "$out.denied"
    [ "$(id -u)" = 0 ] && prefix="setpriv --bounding-set=-dac_override,-dac_read_search --"
done
exec $prefix strace -f -y -xx -s 4096 -e trace=write -o "$out.strace" "$@"
"""

WRITE = re.compile(r'^\d+ +write\((\d+)<((?:\\x[0-9a-f]{2})*)>, "((?:\\x[0-9a-f]{2})*)"(\.\.\.)?, (\d+)\)')


def unhex(text):
    return bytes(int(text[i + 2:i + 4], 16) for i in range(0, len(text), 4))


def node_writes(base):
    """Every write to a hidraw node's pty, as (node, bytes), from the strace log."""
    ptys = {}
    with open(base + ".map") as f:
        for line in f:
            node, pty = line.split()
            ptys[pty] = node
    writes = []
    with open(base + ".strace") as f:
        for line in f:
            m = WRITE.match(line)
            if not m:
                continue
            path = unhex(m.group(2)).decode(errors="replace")
            if path in ptys:
                writes.append((ptys[path], unhex(m.group(3))))
    return writes


def run_one(case, program, work):
    """Runs one case in `work`; returns the list of what went wrong."""
    files = []
    for name in case.devices:
        path = os.path.join(work, name + ".umockdev")
        text = description(name)
        if case.serial is not None:
            text = text.replace("M0261A", case.serial)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        files += ["-d", path]
        node = NODES[name]
        files += ["-i", "/dev/%s=%s" % (node, os.path.join(HERE, case.ioctls.get(node, name + ".ioctl")))]
    for node, ops in case.script.items():
        path = os.path.join(work, node + ".script")
        with open(path, "wb") as f:
            f.write(script_text(ops))
        files += ["-s", "/dev/%s=%s" % (node, path)]
    inner = os.path.join(work, "inner.sh")
    with open(inner, "w") as f:
        f.write(INNER)
    os.chmod(inner, 0o755)
    base = os.path.join(work, "run")
    env = dict(os.environ, TMPDIR=work, DENY=" ".join(case.deny), ARGC=str(len(case.args)),
               **{"ARG_%d" % i: arg for i, arg in enumerate(case.args)})
    done = subprocess.run(["umockdev-run"] + files + ["--", inner, base, program],
                          env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    out = done.stdout.decode(errors="replace")
    err = done.stderr.decode(errors="replace")
    problems = []
    if done.returncode != case.exit:
        problems.append("exit %d, expected %d" % (done.returncode, case.exit))
    try:
        writes = node_writes(base)
    except OSError as e:
        writes = None
        problems.append("no write log: %s" % e)
    if writes is not None and writes != case.writes:
        problems.append("writes %s, expected %s" % (show(writes), show(case.writes)))
    at = 0
    for text in case.out:
        found = out.find(text, at)
        if found < 0:
            problems.append("stdout lacks %r (in order)" % text)
        else:
            at = found + len(text)
    problems += ["stdout lacks %r" % t for t in case.out_also if t not in out]
    problems += ["stdout holds %r" % t for t in case.out_lacks if t in out]
    fill = {"hint": udev_hint()}
    if case.deny:
        with open(base + ".denied") as f:
            owner, mode = f.readline().split()
        fill.update(owner=owner, mode="%04o" % int(mode, 8))
    problems += ["stderr lacks %r" % t.format(**fill) for t in case.err if t.format(**fill) not in err]
    problems += ["stderr holds %r" % t for t in case.err_lacks if t in err]
    if case.err_empty and err:
        problems.append("stderr not empty")
    if problems:
        problems.append("stdout was:\n" + indent(out) + "\nstderr was:\n" + indent(err))
    return problems


def show(writes):
    return "[" + ", ".join("%s: %s" % (node, data.hex(" ")) for node, data in writes) + "]"


def indent(text):
    return "\n".join("    | " + line for line in text.splitlines()) or "    | (nothing)"


def run_case(case, program):
    problems = []
    step = case
    while step is not None and not problems:
        work = tempfile.mkdtemp(prefix="kestrum-umockdev-")
        try:
            problems = ["%s: %s" % (step.name, p) for p in run_one(step, program, work)] if step is not case else \
                run_one(step, program, work)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        step = step.then
    return problems


def harness_catches_wrong_writes(program):
    """The write check itself: a wrong, a missing and an extra write each fail a case."""
    problems = []
    for what, writes, script in [
            ("a wrong write", [("hidraw0", LOW_2)], [w(LOW_2)]),
            ("a missing write", [("hidraw0", HIGH_1), ("hidraw0", HIGH_1)], [w(HIGH_1), w(HIGH_1)]),
            ("an extra write", [], [])]:
        case = Case("harness", ["high", "261", "1"], script={"hidraw0": script}, writes=writes)
        work = tempfile.mkdtemp(prefix="kestrum-umockdev-")
        try:
            found = run_one(case, program, work)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        if not any(p.startswith("writes ") for p in found):
            problems.append("%s went unnoticed" % what)
    return problems


# ---- Unplugged while the program runs (GI API, under umockdev-wrapper) --------------------

LIVE_CASES = ["a_node_lost_during_monitor_is_reported_and_heard_again",
              "a_recording_keeps_running_through_an_unplug_and_replug",
              "the_station_example_tests_unit_after_unit"]


def forget_pty(bed, pty):
    """What umockdev (0.17.16) keeps of a removed device's pty: for each pty it makes it notes
    the pty's name (dev/.ptymap/_dev_pts_N), and remove_device leaves the note behind. Once
    the program and the driver have closed the pty, its number is free, and the system may
    give it to the next pty the test bed makes (the lowest free number, at a time that
    depends on the system's load and on other programs' ptys): the note is there already,
    and umockdev aborts on its own assertion (symlink(majmin, dest) == 0). The device is
    gone, so its note is stale: take it away before a device is added again."""
    note = os.path.join(bed.get_root_dir(), "dev", ".ptymap", pty.replace("/", "_"))
    if os.path.lexists(note):
        os.unlink(note)


def replug_during(args, first, second):
    """Runs the program with `args` against module 261 at /dev/hidraw0, sends `first` (status,
    inputs), unplugs the module, plugs it in again as /dev/hidraw4 and sends `second`. Returns
    the exit code, stdout, stderr and what went wrong on the way."""
    import gi
    gi.require_version("UMockdev", "1.0")
    from gi.repository import UMockdev

    bed = UMockdev.Testbed.new()
    text = description("module_261")
    bed.add_from_string(text)
    bed.load_ioctl("/dev/hidraw0", os.path.join(HERE, "module_261.ioctl"))
    master = bed.get_dev_fd("/dev/hidraw0")
    problems = []
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        pty = os.path.realpath(os.path.join(bed.get_root_dir(), "dev", "hidraw0"))
        wait_until(lambda: holds(proc.pid, pty), "the program opens /dev/hidraw0")
        os.write(master, answer(0x261, *first))
        time.sleep(0.5)
        # Unplugged: the node goes away, from the hidraw node up to the USB device.
        os.close(master)
        for path in [p[3:] for p in text.splitlines() if p.startswith("P: ")]:
            bed.remove_device("/sys" + path)
        wait_until(lambda: not holds(proc.pid, pty), "the program lets go of /dev/hidraw0")
        forget_pty(bed, pty)
        # Plugged in again, under another node number.
        again = text.replace("hidraw0", "hidraw4").replace("MINOR=0", "MINOR=4").replace("240:0", "240:4") \
            .replace(".0001", ".0005")
        bed.add_from_string(again)
        bed.load_ioctl("/dev/hidraw4", os.path.join(HERE, "module_261.ioctl"))
        master = bed.get_dev_fd("/dev/hidraw4")
        pty = os.path.realpath(os.path.join(bed.get_root_dir(), "dev", "hidraw4"))
        wait_until(lambda: holds(proc.pid, pty), "the program opens /dev/hidraw4")
        time.sleep(0.2)
        os.write(master, answer(0x261, *second))
        out, err = proc.communicate(timeout=15)
    except Exception as e:  # noqa: BLE001 - whatever failed, the program must not be left running
        proc.kill()
        out, err = proc.communicate()
        problems.append("%s: %s" % (type(e).__name__, e))
    if proc.returncode != 0:
        problems.append("exit %d, expected 0" % proc.returncode)
    return out.decode(errors="replace"), err.decode(errors="replace"), problems


def live_monitor_replug(program):
    """monitor hears a report, the module is unplugged, comes back as another node, and the
    next report is heard too; stderr says that the node was lost and what was opened."""
    out, err, problems = replug_during([program, "monitor", "--no-initial-state", "--count", "2", "--timeout", "20000"],
                                       (0x01, 0x01), (0x02, 0x02))
    for text_ in [line_of(0x261, 0x01, 0x01), line_of(0x261, 0x02, 0x02)]:
        if text_ not in out:
            problems.append("stdout lacks %r" % text_)
    if not re.search(r"/dev/hidraw0.*(lost|gone)", err):
        problems.append("stderr does not say that /dev/hidraw0 was lost")
    if "/dev/hidraw4" not in err:
        problems.append("stderr does not say that /dev/hidraw4 is read now")
    if problems:
        problems.append("stdout was:\n" + indent(out) + "\nstderr was:\n" + indent(err))
    return problems


def read_vcd(text):
    """The wires ("m261.in0") and, for every time stamp, the value of each after its changes."""
    words = text.split()
    names, wires, scope, i = {}, [], [], 0
    while words[i] != "$enddefinitions":
        if words[i] == "$scope":
            scope.append(words[i + 2])
        elif words[i] == "$upscope":
            scope.pop()
        elif words[i] == "$var":
            names[words[i + 3]] = ".".join(scope + [words[i + 4]])
            wires.append(names[words[i + 3]])
        i += 1
    values, steps = {}, []
    for w in words[i + 2:]:
        if w.startswith("#"):
            t = int(w[1:])
            if steps and t <= steps[-1][0]:
                raise ValueError("time stamp %s does not increase" % w)
            steps.append((t, values))
        elif w in ("$dumpvars", "$end"):
            continue
        else:
            values = dict(values)
            values[names[w[1:]]] = w[0]
            steps[-1] = (steps[-1][0], values)
    return wires, steps


def value_at(steps, t, wire):
    value = "?"
    for when, values in steps:
        if when > t:
            break
        value = values.get(wire, "?")
    return value


def live_monitor_recording(program):
    """monitor --json --vcd through an unplug and a replug: the events in order, the node
    lost and the new node named, and the trace with each report at its time and x while the
    module is away."""
    vcd_path = os.path.join(tempfile.mkdtemp(prefix="kestrum-trace-"), "run.vcd")
    out, err, problems = replug_during([program, "monitor", "--no-initial-state", "--json", "--vcd", vcd_path,
                                        "--count", "2", "--timeout", "20000"], (0x01, 0x05), (0x02, 0xA0))
    try:
        events = [json.loads(line) for line in out.splitlines()]
        session = events.pop(0) if events else {}
        if session.get("event") != "session" or \
                [(m["pid"], m["serial"]) for m in session.get("modules", [])] != [(0x261, "M0261A")]:
            problems.append("no session naming module 261 and its serial first: %s" % session)
        kinds = [e["event"] for e in events]
        if kinds != ["input", "disconnected", "reconnected", "input"]:
            problems.append("events %s" % kinds)
        if [e["seq"] for e in events] != list(range(1, len(events) + 1)):
            problems.append("seq is not 0, 1, 2, ...")
        if any(e["pid"] != 0x261 for e in events):
            problems.append("an event names another module")
        if len(events) == 4:
            if not events[1]["path"].startswith("/dev/hidraw0#"):
                problems.append("disconnected names %r" % events[1]["path"])
            if not events[2]["path"].startswith("/dev/hidraw4#"):
                problems.append("reconnected names %r" % events[2]["path"])
            with open(vcd_path) as f:
                wires, steps = read_vcd(f.read())
            if len(wires) != 16 or wires[0] != "m261.in0":
                problems.append("trace wires %s" % wires)
            for event, inputs in ((events[0], 0x05), (events[3], 0xA0)):
                got = "".join(value_at(steps, event["t_us"], "m261.in%d" % b) for b in range(7, -1, -1))
                if got != format(inputs, "08b"):
                    problems.append("trace at %d us: in7..in0 %s, expected %s" % (event["t_us"], got, format(inputs, "08b")))
            if value_at(steps, events[1]["t_us"], "m261.in0") != "x":
                problems.append("trace: in0 is not x while the module is away")
            if steps[-1][0] <= events[3]["t_us"]:
                problems.append("trace ends before the last event")
    except Exception as e:  # noqa: BLE001
        problems.append("reading the output: %s: %s" % (type(e).__name__, e))
    finally:
        shutil.rmtree(os.path.dirname(vcd_path), ignore_errors=True)
    if problems:
        problems.append("stdout was:\n" + indent(out) + "\nstderr was:\n" + indent(err))
    return problems


STATION = os.path.join(os.path.dirname(os.path.dirname(HERE)), "examples", "station.sh")
# Stands in for the production test: notes the options the station gave it, one line a unit.
STATION_TEST = "import sys; open(sys.argv[1], 'a').write(' '.join(sys.argv[2:]) + '\\n')"


def live_station(program):
    """examples/station.sh with kestrumctl from the build: unit M0261A is plugged in and tested,
    unplugged, then unit M0261B comes (another node) and is tested; the station stops after
    two units. Each run got its unit's serial and a report of its own, and the second unit was
    not tested before the first was gone."""
    import gi
    gi.require_version("UMockdev", "1.0")
    from gi.repository import UMockdev

    work = tempfile.mkdtemp(prefix="kestrum-station-")
    runs = os.path.join(work, "runs")
    bed = UMockdev.Testbed.new()
    text = description("module_261")
    problems = []
    # os.environ was read before the test bed set UMOCKDEV_DIR: pass it on.
    env = dict(os.environ, PATH=os.path.dirname(program) + os.pathsep + os.environ["PATH"],
               UMOCKDEV_DIR=bed.get_root_dir(), STATION_TEST="%s %s %s" % (sys.executable, os.path.join(work, "unit.py"), runs))
    with open(os.path.join(work, "unit.py"), "w") as f:
        f.write(STATION_TEST)
    proc = subprocess.Popen(["sh", STATION, "261", "2"], cwd=work, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, start_new_session=True)
    tested = lambda: open(runs).read().splitlines() if os.path.exists(runs) else []  # noqa: E731
    try:
        time.sleep(0.3)
        if tested():
            problems.append("the station tested a unit before one was plugged in")
        bed.add_from_string(text)
        wait_until(lambda: len(tested()) == 1, "the first unit's test")
        time.sleep(0.5)
        if len(tested()) != 1:
            problems.append("the station tested again before the first unit was unplugged")
        for path in [p[3:] for p in text.splitlines() if p.startswith("P: ")]:
            bed.remove_device("/sys" + path)
        again = text.replace("hidraw0", "hidraw4").replace("MINOR=0", "MINOR=4").replace("240:0", "240:4") \
            .replace(".0001", ".0005").replace("M0261A", "M0261B")
        bed.add_from_string(again)
        out, _ = proc.communicate(timeout=30)
    except Exception as e:  # noqa: BLE001 - whatever failed, the station must not be left running
        os.killpg(proc.pid, signal.SIGKILL)
        out, _ = proc.communicate()
        problems.append("%s: %s" % (type(e).__name__, e))
    want = ["--kestrum-module=261 --kestrum-serial=M0261A --junitxml=reports/M0261A-1.xml --kestrum-trace-dir=traces",
            "--kestrum-module=261 --kestrum-serial=M0261B --junitxml=reports/M0261B-2.xml --kestrum-trace-dir=traces"]
    if tested() != want:
        problems.append("the units were tested with\n%s\nexpected\n%s" % (indent("\n".join(tested())),
                                                                             indent("\n".join(want))))
    if proc.returncode != 0 or "station: 2 units tested, 0 failed" not in out.decode(errors="replace"):
        problems.append("exit %s, output:\n%s" % (proc.returncode, indent(out.decode(errors="replace"))))
    shutil.rmtree(work, ignore_errors=True)
    return problems


def holds(pid, path):
    """Whether process `pid` has `path` open."""
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == path:
                return True
        except OSError:
            pass
    return False


def wait_until(condition, what, seconds=15):
    give_up = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > give_up:
            raise TimeoutError("waited %d s for %s" % (seconds, what))
        time.sleep(0.02)


def run_live(name, program):
    work = tempfile.mkdtemp(prefix="kestrum-umockdev-")
    try:
        env = dict(os.environ, TMPDIR=work)
        done = subprocess.run(["umockdev-wrapper", sys.executable, os.path.abspath(__file__), "--live", name, program],
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        text = done.stdout.decode(errors="replace")
        if done.returncode != 0:
            return [text.strip() or "exit %d" % done.returncode]
        return []
    finally:
        shutil.rmtree(work, ignore_errors=True)


# ---- The table -----------------------------------------------------------------------------

def main(argv):
    if len(argv) >= 4 and argv[1] == "--live":
        live = {LIVE_CASES[0]: live_monitor_replug, LIVE_CASES[1]: live_monitor_recording,
                LIVE_CASES[2]: live_station}
        problems = live[argv[2]](argv[3])
        print("\n".join(problems))
        return 1 if problems else 0
    if len(argv) < 2:
        print(__doc__)
        return 2
    program = os.path.abspath(argv[1])
    wanted = set(argv[2:])
    missing = [tool for tool in ("umockdev-run", "umockdev-wrapper", "strace") if shutil.which(tool) is None]
    if missing:
        print("umockdev cases SKIPPED: %s not installed (scripts/install-deps.sh installs it)" % ", ".join(missing))
        return SKIP
    failed = 0
    ran = 0
    started = time.monotonic()
    rows = [(c.name, lambda c=c: run_case(c, program)) for c in CASES] + \
           [(n, lambda n=n: run_live(n, program)) for n in LIVE_CASES] + \
           [("the_write_check_catches_wrong_missing_and_extra_writes", lambda: harness_catches_wrong_writes(program))]
    for name, run in rows:
        if wanted and name not in wanted:
            continue
        t0 = time.monotonic()
        problems = run()
        ran += 1
        print("%-4s %-58s %5.2f s" % ("FAIL" if problems else "ok", name, time.monotonic() - t0))
        for p in problems:
            print("    " + p.replace("\n", "\n    "))
        failed += bool(problems)
    print("umockdev: %d of %d kestrumctl cases passed against emulated hidraw devices in %.1f s"
          % (ran - failed, ran, time.monotonic() - started))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
