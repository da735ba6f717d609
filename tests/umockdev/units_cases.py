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
from kestrumctl_cases import Case, report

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

PLUGIN_TEST = """
def test_unit(kestrum_module):
    assert kestrum_module.serial == "M0261B"
    kestrum_module.high(1)
"""


def cases(two_units, python):
    plugin_test = os.path.join(tempfile.mkdtemp(prefix="kestrum-units-"), "test_unit.py")
    with open(plugin_test, "w") as f:
        f.write(PLUGIN_TEST)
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
