"""The station's loop: wait for a unit, run the test file on it with the pytest plugin
(its results into the station's database), say the verdict, wait until the unit is
unplugged, next unit. With a Start button, each unit waits for the operator first.

The test runs as its own pytest process (``python3 -m pytest FILE --kestrum-module=PID
--kestrum-serial=SERIAL --kestrum-db=URL --kestrum-station=NAME``), so a test that hangs or
crashes leaves the station and its page running; the page learns of the run from the
database, as it would of a run started by hand.
"""

import subprocess
import sys
import threading

from ..bench import Bench

WAIT_SLICE_S = 0.5  # how long each wait for a unit lasts before it looks at the stop flag


class Runner:
    """Runs `test_file` on unit after unit of product ID `pid`.

    start_button  each unit waits until press_start() (the page's Start button)
    units         stop after this many units (0: until stop())
    simulate      every unit is one of the plugin's virtual modules (loop-back wiring):
                  nothing is plugged in or out, so a station can be tried without hardware
    pytest_args   more arguments for pytest (options of the plugin, -k, ...)
    """

    def __init__(self, db_url, station, test_file, pid=0x261, start_button=False, units=0, simulate=False,
                 pytest_args=(), python=sys.executable, out=sys.stdout):
        self.db_url, self.station, self.test_file, self.pid = db_url, station, test_file, pid
        self.start_button, self.units, self.simulate = start_button, units, simulate
        self.pytest_args, self.python, self.out = list(pytest_args), python, out
        self.failed = 0
        self.tested = 0
        self._lock = threading.Lock()
        self._step, self._serial = "plug", None
        self._problem = None
        self._start = threading.Event()
        self._stop = threading.Event()
        self._process = None

    # -- what the page sees and does ------------------------------------------------------

    def status(self):
        """The runner's step (plug, start, testing, unplug, done), the unit it is at,
        whether the page offers Start, and what went wrong with the last test's run."""
        with self._lock:
            return {"step": self._step, "serial": self._serial, "pid": self.pid, "start_button": self.start_button,
                    "tested": self.tested, "failed": self.failed, "problem": self._problem}

    def press_start(self):
        """Starts the waiting unit's test: True, or False when no unit waits for Start."""
        with self._lock:
            if self._step != "start":
                return False
            self._start.set()
            return True

    def give_up(self, reason):
        """The loop ended on an error: the page shows the station stopped, and why."""
        with self._lock:
            self._step, self._serial, self._problem = "done", None, f"the station stopped: {reason}"

    def stop(self):
        """Ends the loop; a test that runs is ended with SIGTERM (the plugin drives the
        outputs low and records the run as interrupted)."""
        self._stop.set()
        self._start.set()
        with self._lock:
            if self._process is not None and self._process.poll() is None:
                self._process.terminate()

    # -- the loop -------------------------------------------------------------------------

    def run(self):
        """Tests units until `units` are done or stop(): the number that failed."""
        while not self._stop.is_set() and (self.units == 0 or self.tested < self.units):
            serial = self._wait_for_unit()
            if serial is None:
                break
            if self.start_button and not self._wait_for_start(serial):
                continue
            code = self._test(serial)
            if code is None:
                break
            verdict = "passed" if code == 0 else "FAILED"
            self._say(f"unit {self.tested}, module {self.pid:x} serial {serial or '(none)'}: {verdict}")
            if self.units and self.tested >= self.units:
                break
            if not self._wait_until_gone(serial):
                break
        self._set("done", None)
        self._say(f"{self.tested} units tested, {self.failed} failed")
        return self.failed

    def _wait_for_unit(self):
        """The serial of the next unit ("" where it reports none), None once stopped."""
        self._set("plug", None)
        if self.simulate:
            return f"V{self.pid:04X}A"
        self._say(f"plug in a module {self.pid:x}")
        with Bench() as bench:
            while not self._stop.is_set():
                if bench.wait_for_module(self.pid, timeout=WAIT_SLICE_S):
                    units = [m for m in bench.modules() if m.pid == self.pid]
                    if units:
                        return units[0].serial
        return None

    def _wait_for_start(self, serial):
        """True once Start is pressed for this unit; False when it went away first."""
        self._start.clear()
        self._set("start", serial)
        self._say(f"module {self.pid:x} serial {serial or '(none)'}: press Start")
        if self.simulate:
            self._start.wait()
            return not self._stop.is_set()
        with Bench() as bench:
            while not self._start.wait(WAIT_SLICE_S):
                if not bench.wait_for_module(self.pid, serial=serial or None, timeout=0):
                    return False
        return not self._stop.is_set()

    def _test(self, serial):
        """Runs the test file on the unit: pytest's exit code, None when stopped."""
        self._set("testing", serial)
        # -p: the plugin also from a source tree, where no entry point registers it.
        command = [self.python, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "kestrum.pytest_plugin",
                   str(self.test_file),
                   f"--kestrum-module={self.pid:x}", f"--kestrum-db={self.db_url}",
                   f"--kestrum-station={self.station}"]
        if self.simulate:
            command += [f"--kestrum-simulate={self.pid:x}", "--kestrum-wiring=loopback"]
        elif serial:
            command.append(f"--kestrum-serial={serial}")
        command += self.pytest_args
        with self._lock:
            if self._stop.is_set():
                return None
            self._process = subprocess.Popen(command, stdout=self.out, stderr=subprocess.STDOUT)
        code = self._process.wait()
        with self._lock:
            self._process = None
            self.tested += 1
            self.failed += code != 0
            # 0 passed, 1 failed; anything else means the tests did not run as tests (a bad
            # option, a database refused, no unit): the page says so, the run may be missing.
            self._problem = None if code in (0, 1) else \
                f"the test of unit {serial or '(none)'} could not run (pytest exit code {code}): see the station's output"
        return code

    def _wait_until_gone(self, serial):
        self._set("unplug", serial)
        if self.simulate:
            return not self._stop.wait(0 if self.start_button else 2.0)
        self._say("unplug it")
        with Bench() as bench:
            while not self._stop.is_set():
                if bench.wait_for_module(self.pid, serial=serial or None, gone=True, timeout=WAIT_SLICE_S):
                    return True
        return False

    def _set(self, step, serial):
        with self._lock:
            self._step, self._serial = step, serial

    def _say(self, text):
        print(f"station: {text}", file=self.out, flush=True)
