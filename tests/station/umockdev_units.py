#!/usr/bin/python3
"""Runs under umockdev-wrapper for browser_cases.py: kestrum-station as the station
(--run, product ID 261, two units) against emulated modules, plugged in and out when the
browser case says so through files in CONTROL:

    umockdev_units.py CONTROL TEST_FILE DATABASE

CONTROL/url        written here: the address the station serves
CONTROL/plug-M0261A  module 261 with serial M0261A appears as /dev/hidraw0
CONTROL/plug-M0261B  M0261A is unplugged, then M0261B appears as /dev/hidraw4
CONTROL/quit       the station is stopped (SIGTERM)

Exits with the station's exit code.
"""

import os
import re
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "umockdev"))

import kestrumctl_cases as bed_files  # noqa: E402  the emulated modules' descriptions


def wait_for(path, station):
    while not path.exists():
        if station.poll() is not None:
            sys.exit(f"the station ended ({station.returncode}) before {path.name}")
        time.sleep(0.05)


def main(control, test_file, database):
    import gi
    gi.require_version("UMockdev", "1.0")
    from gi.repository import UMockdev

    control = Path(control)
    bed = UMockdev.Testbed.new()
    env = dict(os.environ, UMOCKDEV_DIR=bed.get_root_dir())  # os.environ was read before the bed set it
    log = open(control / "station.log", "w")
    station = subprocess.Popen([sys.executable, "-m", "kestrum.station", "--db", database, "--station", "line-1",
                                "--run", test_file, "--pid", "261", "--units", "2"], env=env, stdout=log,
                               stderr=subprocess.STDOUT)
    try:
        while not (found := re.search(r" on (http://\S+)", (control / "station.log").read_text())):
            if station.poll() is not None:
                sys.exit("the station ended:\n" + (control / "station.log").read_text())
            time.sleep(0.05)
        (control / "url").write_text(found.group(1))
        first = bed_files.description("module_261")
        wait_for(control / "plug-M0261A", station)
        bed.add_from_string(first)
        bed.load_ioctl("/dev/hidraw0", str(HERE.parent / "umockdev" / "module_261.ioctl"))
        wait_for(control / "plug-M0261B", station)
        for path in [p[3:] for p in first.splitlines() if p.startswith("P: ")]:
            bed.remove_device("/sys" + path)
        second = first.replace("hidraw0", "hidraw4").replace("MINOR=0", "MINOR=4").replace("240:0", "240:4") \
            .replace(".0001", ".0005").replace("M0261A", "M0261B")
        bed.add_from_string(second)
        bed.load_ioctl("/dev/hidraw4", str(HERE.parent / "umockdev" / "module_261.ioctl"))
        wait_for(control / "quit", station)
        station.terminate()
        code = station.wait(timeout=30)
    finally:
        if station.poll() is None:
            station.kill()
            station.wait()
        log.close()
    print((control / "station.log").read_text())
    return code


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
