#!/usr/bin/python3
"""Two modules of one product ID (0x261, serials M0261A at /dev/hidraw0 and M0261B at
/dev/hidraw5) driven through the library, against emulated hidraw nodes: from C
(two_units.c), from Python (kestrum.Bench) and through the pytest plugin's kestrum_module.
Each write must reach its unit's node, byte for byte, and closing drives each unit low on
its own node. The run, the strace write log and its check are kestrumctl_cases.py's.

Usage: units_cases.py TWO_UNITS_PROGRAM PYTHON_DIR LIBRARY [CASE ...]   (exit 77: no umockdev)
"""

import os
import shutil
import sys
import tempfile
import time

import kestrumctl_cases as bed
from kestrumctl_cases import INPUT, START, Case, answer, r, report, w

bed.NODES["module_261_second"] = "hidraw5"
UNITS = ("module_261", "module_261_second", "keyboard")


def output(code):
    return report(0x00, 0x55, 0xAA, 0x45, 0x00, code & 0xFF, 0x00, 0x00, 0x00)


def low(node):
    return [(node, output(-n)) for n in (1, 2, 3, 4)]


PYTHON_UNITS = """
import kestrum
with kestrum.Bench() as bench:
    print(sorted((hex(m.pid), m.serial) for m in bench.modules()))
    a, b = bench.module(0x261, serial="M0261A"), bench.module(0x261, serial="M0261B")
    assert a is not b and bench.module(0x261, serial="M0261A") is a
    a.high(1)
    b.high(2)
    a.low(1)
print("closed")
"""

# Each unit reads its own reports, also when a read of the whole bench has taken them from
# the library already: B's, A's and B's again have come when the bench's read takes B's first.
PYTHON_UNIT_INPUTS = """
import time
import kestrum
with kestrum.Bench() as bench:
    a, b = bench.module(0x261, serial="M0261A"), bench.module(0x261, serial="M0261B")
    time.sleep(3.5)
    first = bench.read_input(timeout=8)
    print("bench read", "Status:%02X" % first.status, "from", first.serial)
    for unit in (b, a):
        got = unit.read_input(timeout=8)
        print(unit.serial, "read", "Status:%02X" % got.status, "from", got.serial)
"""
PYTHON_INPUTS = {"hidraw5": [r(START, answer(0x261, 0x0B, 0x02)), r(800, answer(0x261, 0x0C, 0x04))],
                 "hidraw0": [r(START + 400, answer(0x261, 0x0A, 0x01))]}

# B's report first, then A's: a read of A that took its product ID's oldest would get B's.
UNIT_INPUTS = {"hidraw5": [r(START, answer(0x261, 0x0B, 0x02))], "hidraw0": [r(START + 400, answer(0x261, 0x0A, 0x01))]}

# Each unit's edges are its own: A's line 0 rises, then B's line 1; each watch sees its own.
PYTHON_UNIT_EDGES = """
import kestrum
with kestrum.Bench() as bench:
    a, b = bench.module(0x261, serial="M0261A"), bench.module(0x261, serial="M0261B")
    a.watch_edges()
    b.watch_edges()
    for unit in (a, b):
        edge = unit.wait_edge(edge="rising", timeout=8)
        print(unit.serial, "edge on line", edge.line)
    print("A line 1:", a.edge_counts(1).rising, "B line 0:", b.edge_counts(0).rising)
"""
UNIT_EDGES = {"hidraw0": [w(INPUT), r(20, answer(0x261, 0x00, 0x00)), r(600, answer(0x261, 0x01, 0x01))],
              "hidraw5": [w(INPUT), r(20, answer(0x261, 0x00, 0x00)), r(1000, answer(0x261, 0x02, 0x02))]}

# A pattern on unit A while unit B is driven from another thread: every step on A's node.
PYTHON_UNIT_PATTERN = """
import threading, time
import kestrum
with kestrum.Bench() as bench:
    a, b = bench.module(0x261, serial="M0261A"), bench.module(0x261, serial="M0261B")
    a.search()
    player = threading.Thread(target=a.play, args=(1, "1@400ms,0@10ms"))
    player.start()
    time.sleep(0.2)
    b.high(2)
    player.join()
print("played")
"""

PLUGIN_INPUT_TEST = """
def test_unit_input(kestrum_module):
    got = kestrum_module.read_input(timeout=8)
    assert (got.status, got.serial) == (0x0B, "M0261B")
"""

PLUGIN_TEST = """
def test_unit(kestrum_module):
    assert kestrum_module.serial == "M0261B"
    kestrum_module.high(1)
"""


def cases(two_units, python):
    folder = tempfile.mkdtemp(prefix="kestrum-units-")
    plugin_test = os.path.join(folder, "test_unit.py")
    with open(plugin_test, "w") as f:
        f.write(PLUGIN_TEST)
    plugin_input_test = os.path.join(folder, "test_unit_input.py")
    with open(plugin_input_test, "w") as f:
        f.write(PLUGIN_INPUT_TEST)
    return plugin_test, [
        # C: the last unit call left M0261A with output 1 low only and M0261B with output 2
        # high: the close drives all four low on each, A first.
        ("c_program_drives_each_unit_on_its_own_node", two_units, Case(
            "c", [], devices=UNITS, writes=[("hidraw0", output(1)), ("hidraw5", output(2)), ("hidraw0", output(-1))]
            + low("hidraw0") + low("hidraw5"),
            out=["module 261 M0261A\n", "module 261 M0261B\n", "M0261C not found: ok\n", "0 failed\n"])),
        # Python drives every unit used low itself, each on its node; the library's close
        # then has nothing left to do.
        ("python_modules_of_one_product_id_are_two_units", python, Case(
            "python", ["-c", PYTHON_UNITS], devices=UNITS,
            writes=[("hidraw0", output(1)), ("hidraw5", output(2)), ("hidraw0", output(-1))]
            + low("hidraw0") + low("hidraw5"),
            out=["[('0x261', 'M0261A'), ('0x261', 'M0261B')]\n", "closed\n"])),
        # The test's teardown drives the unit low; closing the session's bench does again.
        ("the_plugins_module_under_test_is_the_unit_of_its_serial", python, Case(
            "plugin", ["-m", "pytest", "-p", "kestrum.pytest_plugin", "-p", "no:cacheprovider", "-q",
                       "--kestrum-module=261", "--kestrum-serial=M0261B", plugin_test], devices=UNITS,
            writes=[("hidraw5", output(1))] + low("hidraw5") + low("hidraw5"), out=["1 passed"])),
        # Input reports: each unit's reach only that unit's reads. C writes nothing; Python
        # and the plugin drive the units they made low at the close, as always.
        ("c_reads_each_units_input_reports", two_units, Case(
            "c", ["inputs"], devices=UNITS, script=UNIT_INPUTS, writes=[],
            out=["M0261A read: Status:0A, Button:01 from M0261A\n", "M0261B read: Status:0B, Button:02 from M0261B\n",
                 "0 failed\n"])),
        ("python_modules_read_each_units_input_reports", python, Case(
            "python", ["-c", PYTHON_UNIT_INPUTS], devices=UNITS, script=PYTHON_INPUTS,
            writes=low("hidraw0") + low("hidraw5"),
            out=["bench read Status:0B from M0261B\n", "M0261B read Status:0C from M0261B\n",
                 "M0261A read Status:0A from M0261A\n"])),
        ("python_modules_watch_each_units_edges", python, Case(
            "python", ["-c", PYTHON_UNIT_EDGES], devices=UNITS, script=UNIT_EDGES,
            writes=[("hidraw0", INPUT), ("hidraw5", INPUT)] + low("hidraw0") + low("hidraw5"),
            out=["M0261A edge on line 0\n", "M0261B edge on line 1\n", "A line 1: 0 B line 0: 0\n"])),
        ("python_pattern_plays_on_its_units_node", python, Case(
            "python", ["-c", PYTHON_UNIT_PATTERN], devices=UNITS,
            writes=[("hidraw0", output(1)), ("hidraw5", output(2)), ("hidraw0", output(-1))]
            + low("hidraw0") + low("hidraw5"), out=["played\n"])),
        ("the_plugins_module_reads_its_units_input_reports", python, Case(
            "plugin", ["-m", "pytest", "-p", "kestrum.pytest_plugin", "-p", "no:cacheprovider", "-q",
                       "--kestrum-module=261", "--kestrum-serial=M0261B", plugin_input_test], devices=UNITS,
            script={"hidraw0": [r(START, answer(0x261, 0x0A, 0x01))], "hidraw5": [r(START + 400, answer(0x261, 0x0B, 0x02))]},
            writes=low("hidraw5") + low("hidraw5"), out=["1 passed"])),
    ]


def main(argv):
    if len(argv) < 4:
        print(__doc__)
        return 2
    two_units, python_dir, library = (os.path.abspath(a) for a in argv[1:4])
    wanted = set(argv[4:])
    missing = [tool for tool in ("umockdev-run", "strace") if shutil.which(tool) is None]
    if missing:
        print("umockdev unit cases SKIPPED: %s not installed (scripts/install-deps.sh installs it)" % ", ".join(missing))
        return bed.SKIP
    os.environ.update(PYTHONPATH=python_dir, KESTRUM_LIBRARY=library, PYTHONDONTWRITEBYTECODE="1")
    plugin_test, rows = cases(two_units, sys.executable)
    failed = ran = 0
    try:
        for name, program, case in rows:
            if wanted and name not in wanted:
                continue
            started = time.monotonic()
            problems = bed.run_case(case, program)
            ran += 1
            print("%-4s %-58s %5.2f s" % ("FAIL" if problems else "ok", name, time.monotonic() - started))
            for p in problems:
                print("    " + p.replace("\n", "\n    "))
            failed += bool(problems)
    finally:
        shutil.rmtree(os.path.dirname(plugin_test), ignore_errors=True)
    print("umockdev: %d of %d unit cases passed against two emulated modules 261" % (ran - failed, ran))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
