"""The modules of a bench: the module interface's operations on one module, and the
controls of a virtual one."""

import ctypes
import math
import time
from dataclasses import dataclass

from . import _library as lib
from .errors import ArgumentError, InputTimeoutError, KestrumError
from .identity import label

_SLICE = 0.1  # seconds a wait in the library lasts at a time: Ctrl+C is heard between

_EDGES = {"rising": lib.EDGE_RISING, "falling": lib.EDGE_FALLING, "both": lib.EDGE_BOTH}


@dataclass(frozen=True)
class Edge:
    """An edge of an input line: the module, the line (0..7), "rising" or "falling", the
    line's level after it, and ``t``, when the line changed, in seconds on the bench's clock
    (see Bench.time())."""
    pid: int
    line: int
    edge: str
    level: int
    t: float


@dataclass(frozen=True)
class LineCounts:
    """An input line's edges and glitches (changes shorter than the debounce time)."""
    rising: int
    falling: int
    glitches: int


def _check_seconds(name, value):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value) or value < 0:
        raise ArgumentError(f"{name} is a number of seconds, 0 or more, not {value!r}")
    return value


def pattern_text(steps):
    """Steps as the library reads them: a str as it is ("1@100ms,0@50ms"), or (level,
    seconds) pairs, each time to the millisecond."""
    if isinstance(steps, str):
        return steps
    try:
        pairs = list(steps)
    except TypeError:
        raise ArgumentError(f"steps are a str (\"1@100ms,0@50ms\") or (level, seconds) pairs, not {steps!r}") from None
    items = []
    for pair in pairs:
        if not isinstance(pair, (tuple, list)) or len(pair) != 2 or pair[0] not in (0, 1) \
                or isinstance(pair[1], bool) or not isinstance(pair[1], (int, float)) or not math.isfinite(pair[1]):
            raise ArgumentError(f"a step is (level 0 or 1, seconds), not {pair!r}")
        items.append(f"{int(pair[0])}@{int(round(pair[1] * 1000))}ms")
    return ",".join(items)


def _check_output(output):
    if output not in (1, 2, 3, 4):
        raise ArgumentError(f"outputs are 1 to 4, not {output!r}")


def _check_tenths(name, value):
    """A blink phase is 1 to 15 tenths of a second, as kestrumctl's blink takes it."""
    if not isinstance(value, int) or not 1 <= value <= 15:
        raise ArgumentError(f"{name} time '{value}' is out of range: 1 to 15 tenths of a second")


class Module:
    """One module of a bench, by product ID, and where several share it, by the serial
    string it reports (serial None: the first found). Each operation is the module
    interface's call on this unit, on its own node (kestrum_unit_*); one that fails raises
    DeviceNotFoundError, AccessDeniedError or WriteError. Input reports, edges and patterns
    are per product ID: a report does not say which unit of it sent it."""

    def __init__(self, bench, pid, serial=None):
        self._bench = bench
        self.pid = pid
        self.serial = serial

    def __repr__(self):
        return f"<kestrum.Module {self.name}>"

    @property
    def name(self):
        """"261", or with a serial "261 (serial M0261B)", as messages name the module."""
        return label(self.pid) + ("" if self.serial is None else f" (serial {self.serial})")

    # --- commands ------------------------------------------------------------------------
    def search(self):
        """Finds and opens the module (usb_io_init)."""
        self._unit("search", "kestrum_unit_init")

    def high(self, output):
        """Drives output 1..4 high."""
        _check_output(output)
        self._output(f"high({output})", 0, output)

    def low(self, output):
        """Drives output 1..4 low."""
        _check_output(output)
        self._output(f"low({output})", 0, -output)

    def blink(self, output, high, low):
        """Blinks output 1..4: high for `high`, low for `low` tenths of a second (1..15).

        Tenths, not seconds as every other time of the package: the numbers are the
        module's own (its blink byte is high*16+low), as kestrumctl's blink and the C
        interface take them, and blink(1, 1, 1) read as seconds would blink ten times
        slower without an error. kestrum.labgrid's blink takes seconds."""
        _check_output(output)
        _check_tenths("high", high)
        _check_tenths("low", low)
        self._output(f"blink({output}, {high}, {low})", (high << 4) | low, output)

    def all_low(self):
        """Drives all four outputs low, one report each."""
        self._output("all_low()", 0, -1, -2, -3, -4)

    def reset(self):
        """Resets the module: every output low (usb_io_reset)."""
        self._unit("reset()", "kestrum_unit_reset")

    # --- inputs --------------------------------------------------------------------------
    def request_input(self, timeout=1.0):
        """Asks the module for an input report and returns its answer, waiting up to
        `timeout` seconds for it."""
        self.discard_input()
        self._unit("request_input()", "kestrum_unit_request")
        try:
            return self.read_input(timeout)
        except InputTimeoutError:
            raise InputTimeoutError(
                f"module {self.name} did not answer the input request within {timeout:g} s") from None

    def read_input(self, timeout=1.0):
        """The next input report of this module's product ID (without asking for one),
        waiting up to `timeout` seconds for it."""
        return self._bench._read(self.pid, timeout, f"module {label(self.pid)}")

    def discard_input(self):
        """Drops this module's reports that wait to be read."""
        return self._bench._discard(self.pid)

    def wait_input(self, mask, value, timeout=1.0, poll=0.1):
        """Waits until the module's input lines AND `mask` read `value` AND `mask`, and
        returns the report that showed it, within `timeout` seconds. Asks for a report first, and again every `poll`
        seconds while nothing arrives, so it works whether or not the module reports
        changes by itself. Raises InputTimeoutError with the last report seen."""
        deadline = time.monotonic() + timeout
        last = self.request_input(timeout)
        while (last.button & mask) != (value & mask):
            left = deadline - time.monotonic()
            if left <= 0:
                raise InputTimeoutError(
                    f"module {self.name}: inputs AND 0x{mask:02X} did not read 0x{value & mask:02X} "
                    f"within {timeout:g} s (last read 0x{last.button & mask:02X})", last)
            try:
                last = self.read_input(min(poll, left))
            except InputTimeoutError:
                if deadline - time.monotonic() > 0:
                    self._unit("request_input()", "kestrum_unit_request")
        return last

    # --- edges ---------------------------------------------------------------------------
    def watch_edges(self, debounce=0.0):
        """Starts (or starts again) watching the edges of the module's input lines: a line
        that reads another level is an edge once it has held it `debounce` seconds (to the
        millisecond; a shorter change is dropped and counted as a glitch). Counts start from
        zero; edges not yet taken are dropped. When the module has sent no report yet, it is
        asked for its inputs, and its answer sets the levels the edges start from."""
        ms = int(round(_check_seconds("the debounce time", debounce) * 1000))
        if ms > 3600000:
            raise ArgumentError(f"the debounce time is 0 to 3600 seconds, not {debounce!r}")
        self._open_unit("watch_edges()")
        code = self._bench._library().kestrum_watch_edges(self._bench._handle, self.pid, ms)
        if code == lib.TIMEOUT:
            raise InputTimeoutError(lib.last_error())
        lib.check(code, f"module {label(self.pid)}")

    def wait_edge(self, line=None, edge="both", timeout=1.0):
        """The oldest edge not yet taken of input line `line` (0..7; None: any line) and of
        the kind `edge` ("rising", "falling" or "both"), waiting up to `timeout` seconds for
        one; older edges of that line are passed over. Needs watch_edges() first. Raises
        InputTimeoutError when none comes."""
        if line is not None:
            lib.check_range("line", line, 0, 7)
        if edge not in _EDGES:
            raise ArgumentError(f"edge is 'rising', 'falling' or 'both', not {edge!r}")
        _check_seconds("the timeout", timeout)
        found = lib.EdgeStruct()
        deadline = time.monotonic() + timeout
        while True:  # in slices, so that Ctrl+C is heard while it waits
            left = max(0.0, deadline - time.monotonic())
            code = lib.check(self._bench._library().kestrum_wait_edge(
                self._bench._handle, self.pid, -1 if line is None else line, _EDGES[edge],
                int(round(min(left, _SLICE) * 1000)), ctypes.byref(found)), f"module {label(self.pid)}")
            if code == lib.OK:
                return Edge(found.pid, found.line, "rising" if found.edge == lib.EDGE_RISING else "falling",
                            found.level, found.t_us / 1e6)
            if deadline - time.monotonic() <= 0:
                which = "any line" if line is None else f"line {line}"
                kind = "edge" if edge == "both" else f"{edge} edge"
                raise InputTimeoutError(f"module {label(self.pid)}: no {kind} on {which} within {timeout:g} s")

    def edge_counts(self, line):
        """Input line 0..7's edges and glitches since watch_edges(), as LineCounts."""
        counts = lib.LineCountsStruct()
        lib.check(self._bench._library().kestrum_edge_counts(
            self._bench._handle, self.pid, lib.check_range("line", line, 0, 7), ctypes.byref(counts)),
            f"module {label(self.pid)}")
        return LineCounts(counts.rising, counts.falling, counts.glitches)

    # --- patterns ------------------------------------------------------------------------
    def play(self, output, steps, repeat=1):
        """Plays a pattern on output 1..4 and returns when it has ended: `steps` as
        kestrumctl's pattern takes them ("1@100ms,0@50ms,1@200ms") or as (level, seconds)
        pairs, played `repeat` times, each level held for its time, one output report per
        step, timed by the library, on this unit (the product ID's calls reach its node
        until another unit of it is driven). The output stays at the last step's level. Interrupted
        (Ctrl+C), the pattern stops and the output is driven low before the
        KeyboardInterrupt goes on. A step whose report cannot be written stops it with the
        module's error."""
        _check_output(output)
        lib.check_range("repeat", repeat, 1, 999999999)
        library = self._bench._library()
        handle = self._bench._handle
        self._open_unit(f"play({output})")
        lib.check(library.kestrum_play(handle, self.pid, output, pattern_text(steps).encode(), repeat),
                  f"module {label(self.pid)}")
        try:
            code = lib.TIMEOUT
            while code == lib.TIMEOUT:  # in slices, so that Ctrl+C is heard while it plays
                code = library.kestrum_play_wait(handle, int(_SLICE * 1000))
        except BaseException:
            library.kestrum_play_stop(handle)  # the output driven low
            raise
        lib.check(code, f"module {label(self.pid)}")

    # --- internals -----------------------------------------------------------------------
    def _output(self, what, blink, *codes):
        codes = list(codes) + [0] * (4 - len(codes))
        self._unit(what, "kestrum_unit_output", blink, *codes)

    def _open_unit(self, what):
        """A unit picked by serial: its node is the one its product ID's calls reach now
        (an output call that writes nothing)."""
        if self.serial is not None:
            self._output(what, 0)

    def _unit(self, what, function, *args):
        """Calls the unit function `function` of the library on this unit: the library
        selects the unit, opens its node where needed and calls the operation, at once."""
        library = self._bench._library()
        result = ctypes.c_int(0)
        serial = b"" if self.serial is None else self.serial.encode()
        code = getattr(library, function)(self._bench._handle, self.pid, serial, *args, ctypes.byref(result))
        if code == lib.ERROR_ARGUMENT and function == "kestrum_unit_init":
            lib.raise_error(code)  # "0x161 is not a module's product ID ...", as usb_io_init's 0xFFFF says
        if code != lib.OK:
            lib.raise_error(code, f"{what} on module {label(self.pid)}")  # the message names the serial
        self._bench._opened.reached.add((self.pid, self.serial))


class VirtualModule:
    """The controls of one virtual module (a bench opened with simulate=...)."""

    def __init__(self, bench, pid):
        self._bench = bench
        self.pid = pid

    def _call(self, name, *args):
        lib.check(getattr(self._bench._library(), name)(self._bench._handle, self.pid, *args),
                  f"virtual module {label(self.pid)}")

    def unplug(self):
        self._call("kestrum_virtual_plug", 0)

    def plug(self):
        self._call("kestrum_virtual_plug", 1)

    def set_serial(self, serial):
        """The serial string the module reports from now on."""
        self._call("kestrum_virtual_set_serial", str(serial).encode())

    def fail_writes(self, failing=True):
        self._call("kestrum_virtual_fail_writes", 1 if failing else 0)

    def deny_open(self, denied=True):
        """The module's device refuses to be opened for lack of permission, as a node
        without an access rule does (denied=False: it opens again)."""
        self._call("kestrum_virtual_deny_open", 1 if denied else 0)

    def unplug_after(self, reports):
        """Unplugs once the module has received `reports` more output reports (0 cancels)."""
        self._call("kestrum_virtual_unplug_after", lib.check_range("reports", reports, 0, 2**64 - 1))

    def answer_delay(self, seconds):
        """Answers each input request `seconds` after it arrives (0: at once, the default),
        to the millisecond."""
        if isinstance(seconds, bool) or not isinstance(seconds, (int, float)) or not 0 <= seconds <= 4294967.295:
            raise ArgumentError(f"the answer delay is 0 to 4294967.295 seconds, not {seconds!r}")
        self._call("kestrum_virtual_answer_delay", int(round(seconds * 1000)))

    def report_changes(self, on=True):
        """Reports a change of the input lines at once (on, the default) or only when asked."""
        self._call("kestrum_virtual_report_changes", 1 if on else 0)

    def set_inputs(self, lines):
        self._call("kestrum_virtual_set_inputs", lib.check_range("the input lines", lines, 0, 0xFF))

    def wire(self, output, line):
        """Wires output 1..4 to input line 0..7."""
        self._call("kestrum_virtual_wire", lib.check_range("output", output, 1, 4), lib.check_range("line", line, 0, 7))

    def cut_wire(self, output):
        """Breaks the wire from output 1..4: its line is driven by nothing."""
        self._call("kestrum_virtual_wire", lib.check_range("output", output, 1, 4), -1)

    def loopback(self):
        """Wires output N to input line N-1."""
        for output in range(1, 5):
            self.wire(output, output - 1)

    def stick_input(self, line, level):
        """Holds input line 0..7 at level 0 or 1 (False or True); anything else is refused."""
        if not isinstance(level, int) or level not in (0, 1):
            raise ArgumentError(f"a stuck line's level is 0 or 1 (False or True), not {level!r}")
        self._call("kestrum_virtual_stick_input", lib.check_range("line", line, 0, 7), int(level))

    def free_input(self, line):
        self._call("kestrum_virtual_stick_input", lib.check_range("line", line, 0, 7), -1)

    def outputs(self):
        """The outputs' levels now, output N in bit N-1."""
        levels = ctypes.c_ubyte(0)
        self._call("kestrum_virtual_outputs", ctypes.byref(levels))
        return levels.value
