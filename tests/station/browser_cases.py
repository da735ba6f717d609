#!/usr/bin/python3
"""kestrum-station's page in headless Chromium (Selenium with chromium-driver), as an
operator sees it:

- texts from outside (a serial `<img src=x onerror=alert(1)>`, test names and messages
  with markup) are shown as text, never run or parsed;
- a run of the pytest plugin on a virtual module, started with the page's Start button:
  the unit's serial, the progress test by test and PASS, then a failing unit with FAIL and
  its failed test's message, all live (the page is never reloaded);
- under umockdev, two units one after the other: the station waits for each, tests it,
  shows its verdict and waits until it is unplugged.

    browser_cases.py [PYTEST_ARG ...]   (exit 77: no Chromium or Selenium)

The tests of the runs hold each test of the run until the page has shown the one before
(a gate file per test, gated_test.py), so that progress is seen at every step, not just
at the end. Screenshots of each case go to $KESTRUM_STATION_SHOTS (default: a temporary
folder). The README's picture is screenshot.py's.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from browser import Browser, Station, missing  # noqa: E402
from results_db import ResultsDb  # noqa: E402

HOSTILE_SERIAL = "<img src=x onerror=alert(1)>"
GATED = HERE / "gated_test.py"
GATED_TESTS = 4  # the tests in gated_test.py


def shots():
    folder = Path(os.environ.get("KESTRUM_STATION_SHOTS") or tempfile.mkdtemp(prefix="kestrum-station-shots-"))
    folder.mkdir(parents=True, exist_ok=True)
    return folder


@pytest.fixture
def browser():
    b = Browser()
    yield b
    b.close()


@pytest.fixture
def station(tmp_path):
    started = []

    def start(*args, env=None):
        s = Station([*args], str(tmp_path / f"station-{len(started)}.log"), env=env)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()


def no_reload_since_marked(browser):
    return browser.driver.execute_script("return window.kestrumNotReloaded === true")


def mark(browser):
    browser.driver.execute_script("window.kestrumNotReloaded = true")


def start_offered(browser):
    button = browser.driver.find_element("id", "start")
    return button.is_displayed() and button.is_enabled()


def assert_nothing_ran(browser):
    from selenium.common.exceptions import NoAlertPresentException
    with pytest.raises(NoAlertPresentException):
        browser.driver.switch_to.alert.text
    assert browser.driver.execute_script("return document.querySelectorAll('img, script:not([src]), b').length") == 0


def test_texts_from_outside_are_shown_as_text(tmp_path, station, browser):
    db = ResultsDb(str(tmp_path / "results.db"))
    run = db.run("line-1", 3)
    unit = db.unit(run, 0x261, HOSTILE_SERIAL)
    case = db.case(run, unit, "t.py::test_<b>bold</b>", "failed", "<script>alert(2)</script> & more")
    db.measurement(case, "<i>delay</i>", 12.5, "<u>ms</u>", None, 10.0, "fail")
    s = station("--db", db.path, "--station", "line-1")
    browser.driver.get(s.url)
    mark(browser)
    browser.wait_for("the serial", lambda: browser.text("serial") == HOSTILE_SERIAL)
    assert browser.text("verdict") == "TESTING" and browser.text("progress-text") == "1 of 3 tests"
    db.end(run, "failed", unit, "fail")
    browser.wait_for("FAIL", lambda: browser.text("verdict") == "FAIL")
    failures = browser.text("failures")
    assert "t.py::test_<b>bold</b>" in failures
    assert "<script>alert(2)</script> & more" in failures
    assert "<i>delay</i> = 12.5 <u>ms</u> (high 10 <u>ms</u>) FAIL" in failures
    assert HOSTILE_SERIAL in browser.text("last")
    browser.driver.find_element("id", "lookup-serial").send_keys(HOSTILE_SERIAL)
    browser.driver.find_element("css selector", "#lookup button").click()
    browser.wait_for("the serial's runs", lambda: "t.py::test_<b>bold</b>: <script>" in browser.text("history"))
    assert_nothing_ran(browser)
    assert no_reload_since_marked(browser)
    browser.driver.save_screenshot(str(shots() / "hostile.png"))


class Gates:
    """The gate files of gated_test.py: open(n) lets test n run (and pass, or fail with a
    message)."""

    def __init__(self, folder):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)

    def open(self, n, failure=""):
        (self.folder / f"gate-{n}.tmp").write_text(failure)
        os.replace(self.folder / f"gate-{n}.tmp", self.folder / f"gate-{n}")

    def reset(self):
        for gate in self.folder.glob("gate-*"):
            gate.unlink()


def follow_unit(browser, gates, serial, fail_at=None, shot=None):
    """Walks the unit's run through its gated tests and checks what the page shows at each
    step: the serial, the progress k of N, then PASS, or FAIL with the failed test's message."""
    browser.wait_for(f"unit {serial} under test", lambda: browser.text("serial") == serial
                     and browser.text("verdict") == "TESTING")
    for n in range(GATED_TESTS):
        browser.wait_for(f"progress {n} of {GATED_TESTS}",
                         lambda: browser.text("progress-text") == f"{n} of {GATED_TESTS} tests")
        assert browser.text("verdict") == "TESTING"
        gates.open(n, f"unit {serial}: output {n + 1} high, input {n} reads low" if n == fail_at else "")
    if fail_at is None:
        browser.wait_for(f"PASS for {serial}", lambda: browser.text("verdict") == "PASS")
        assert browser.driver.find_element("id", "failures-box").is_displayed() is False
    else:
        browser.wait_for(f"FAIL for {serial}", lambda: browser.text("verdict") == "FAIL")
        assert f"unit {serial}: output {fail_at + 1} high, input {fail_at} reads low" in browser.text("failures")
    assert browser.text("progress-text") == f"{GATED_TESTS} of {GATED_TESTS} tests"
    if shot:
        browser.driver.save_screenshot(str(shot))


def test_a_run_on_the_virtual_module_started_with_start(tmp_path, station, browser):
    gates = Gates(tmp_path / "gates")
    db = str(tmp_path / "results.db")
    env = dict(os.environ, KESTRUM_GATES=str(gates.folder))
    s = station("--db", db, "--station", "line-1", "--run", str(GATED), "--simulate", "--start-button",
                "--units", "2", env=env)
    browser.driver.get(s.url)
    mark(browser)
    browser.wait_for("Start", lambda: start_offered(browser))
    assert browser.text("verdict") == "NO RUN YET"
    browser.driver.find_element("id", "start").click()
    follow_unit(browser, gates, "V0261A", shot=shots() / "virtual-pass.png")
    assert browser.text("yield") == "1 of 1 passed (100 %)"
    gates.reset()
    browser.wait_for("Start again", lambda: start_offered(browser))
    browser.driver.find_element("id", "start").click()
    follow_unit(browser, gates, "V0261A", fail_at=2, shot=shots() / "virtual-fail.png")
    assert browser.text("yield") == "1 of 2 passed (50 %)"
    assert no_reload_since_marked(browser)
    browser.wait_for("the station done", lambda: browser.text("step") == "The station has stopped")
    assert s.stop() == 1, s.output()  # two units, one failed


UMOCKDEV_DRIVER = HERE / "umockdev_units.py"


def test_two_units_one_after_the_other_under_umockdev(tmp_path, browser):
    if shutil.which("umockdev-wrapper") is None:
        pytest.skip("umockdev-wrapper missing (Debian: umockdev)")
    try:
        import gi
        gi.require_version("UMockdev", "1.0")
    except (ImportError, ValueError):
        pytest.skip("umockdev's GI bindings missing (Debian: python3-gi, gir1.2-umockdev-1.0)")
    gates = Gates(tmp_path / "gates")
    control = tmp_path / "control"
    control.mkdir()
    env = dict(os.environ, KESTRUM_GATES=str(gates.folder))
    log = open(tmp_path / "umockdev.log", "w")
    driver = subprocess.Popen(["umockdev-wrapper", sys.executable, str(UMOCKDEV_DRIVER), str(control), str(GATED),
                               str(tmp_path / "results.db")], env=env, stdout=log, stderr=subprocess.STDOUT,
                              start_new_session=True)
    try:
        url = wait_for_file(control / "url", driver, tmp_path / "umockdev.log")
        browser.driver.get(url)
        mark(browser)
        browser.wait_for("the station waiting for a unit", lambda: browser.text("step") == "Plug in a unit")
        (control / "plug-M0261A").touch()
        follow_unit(browser, gates, "M0261A")
        browser.wait_for("unplug", lambda: browser.text("step") == "Unplug the unit (M0261A)")
        gates.reset()
        (control / "plug-M0261B").touch()  # the driver unplugs M0261A first
        follow_unit(browser, gates, "M0261B", fail_at=1, shot=shots() / "umockdev.png")
        assert [row.split()[0] for row in browser.text("last").splitlines()[1:]] == ["M0261B", "M0261A"]
        assert no_reload_since_marked(browser)
        browser.wait_for("the station done", lambda: browser.text("step") == "The station has stopped")
        (control / "quit").touch()
        assert driver.wait(timeout=60) == 1, (tmp_path / "umockdev.log").read_text()  # M0261B failed
    finally:
        if driver.poll() is None:
            os.killpg(driver.pid, signal.SIGKILL)
            driver.wait()
        log.close()


def wait_for_file(path, process, log, seconds=30):
    give_up = time.monotonic() + seconds
    while not path.exists():
        if process.poll() is not None or time.monotonic() > give_up:
            raise AssertionError(f"no {path.name} from the umockdev driver:\n" + Path(log).read_text())
        time.sleep(0.05)
    return path.read_text().strip()


if __name__ == "__main__":
    absent = missing()
    if absent:
        print("station browser cases SKIPPED: %s not installed (scripts/install-deps.sh installs them)"
              % ", ".join(absent))
        sys.exit(77)
    sys.exit(pytest.main(["-p", "no:cacheprovider", "-q", str(Path(__file__)), *sys.argv[1:]]))
