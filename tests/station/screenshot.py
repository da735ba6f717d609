#!/usr/bin/python3
"""Takes docs/station.png, the README's picture of the operator page: kestrum-station runs
the production test example (examples/test_module.py) on three virtual units, then on one
with input line 1 stuck low, and headless Chromium shows the page after the last one.

    PYTHONPATH=python KESTRUM_LIBRARY=build/native/lib/libkestrum.so \\
        /usr/bin/python3 tests/station/screenshot.py docs/station.png
"""

import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from browser import Browser, Station  # noqa: E402

EXAMPLE = HERE.parent.parent / "examples" / "test_module.py"


def run_station(work, browser, log, *more):
    station = Station(["--db", str(work / "results.db"), "--station", "line-1", "--run", str(EXAMPLE), "--simulate",
                       *more], str(work / log))
    browser.driver.get(station.url)
    browser.wait_for("the units tested", lambda: browser.text("step") == "The station has stopped", 120)
    return station


def main(picture):
    work = Path(tempfile.mkdtemp(prefix="kestrum-station-picture-"))
    browser = Browser(1280, 720)
    try:
        run_station(work, browser, "good.log", "--units", "3").stop()
        station = run_station(work, browser, "stuck.log", "--units", "1", "--", "--kestrum-fault=stuck-input=1:0")
        browser.driver.save_screenshot(picture)
        station.stop()
    finally:
        browser.close()


if __name__ == "__main__":
    main(sys.argv[1])
