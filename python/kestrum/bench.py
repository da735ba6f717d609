"""Benches, modules and their input reports, over libkestrum."""

import atexit
import ctypes
import time
import weakref
from dataclasses import dataclass

from . import _library as lib
from .errors import (AccessDeniedError, DeviceNotFoundError, InputTimeoutError, KestrumError, StateError,
                     TraceError, WriteError)

_ERRORS = {
    lib.ERROR_NOT_FOUND: DeviceNotFoundError,
    lib.ERROR_PERMISSION: AccessDeniedError,
    lib.ERROR_IO: WriteError,
    lib.ERROR_TRACE: TraceError,
    lib.ERROR_STATE: StateError,
    lib.ERROR_ARGUMENT: ValueError,
}

_OUT_OF_RANGE = 0xFFFF


def _raise(code, context=""):
    message = lib.last_error()
    if context:
        message = f"{context}: {message}"
    error = _ERRORS.get(code, KestrumError)
    if error is ValueError:
        raise ValueError(message)
    raise error(message)


def _check(code, context=""):
    if code < 0:
        _raise(code, context)
    return code


def parse_product_id(value):
    """A product ID as an int, or as the module list writes it ("261" is 0x261), or "0x261"."""
    if isinstance(value, int):
        pid = value
    else:
        text = str(value).strip()
        try:
            if text.lower().startswith("0x"):
                pid = int(text, 16)
            elif len(text) == 3 and text.isdigit():
                pid = int(text, 16)
            else:
                raise ValueError
        except ValueError:
            raise ValueError(f"'{value}' is not a product ID; write it as the list does (261) or as 0x261") from None
    if not 0 < pid <= 0xFFFF:
        raise ValueError(f"0x{pid:X} is not a USB product ID")
    return pid


def label(pid):
    """The product ID as the module list writes it: 0x261 -> "261"."""
    return f"{pid:X}"


@dataclass(frozen=True)
class InputReport:
    """One input report: product ID, status byte, input lines (Button), mask, the running
    count of reports since the bench opened, and ``t``, its arrival in seconds on the
    bench's clock (see Bench.time())."""
    pid: int
    status: int
    button: int
    mask: int
    count: int
    t: float = 0.0

    def __str__(self):
        return f"pID:{self.pid:X}, Status:{self.status:02X}, Button:{self.button:02X}, Mask:{self.mask:02X}, Count:{self.count}"


def _report(struct):
    return InputReport(struct.pid, struct.status, struct.button, struct.mask, struct.count, struct.t_us / 1e6)


def _check_output(output):
    if output not in (1, 2, 3, 4):
        raise ValueError(f"outputs are 1 to 4, not {output!r}")


def _check_tenths(name, value):
    if not isinstance(value, int) or not 0 <= value <= 15:
        raise ValueError(f"the {name} time is 0 to 15 tenths of a second, not {value!r}")


class Module:
    """One module of a bench, by product ID. Each operation is the module interface's call;
    one that fails raises DeviceNotFoundError, AccessDeniedError or WriteError."""

    def __init__(self, bench, pid):
        self._bench = bench
        self.pid = pid

    def __repr__(self):
        return f"<kestrum.Module {label(self.pid)}>"

    # --- commands ------------------------------------------------------------------------
    def search(self):
        """Finds and opens the module (usb_io_init)."""
        result = self._bench._lib.usb_io_init(self.pid)
        if result == self.pid:
            return
        if result == _OUT_OF_RANGE:
            raise ValueError(f"0x{self.pid:X} is not a module's product ID (modules have 0x261 to 0x26F and 0x281 to 0x28F)")
        self._fail("search")

    def high(self, output):
        """Drives output 1..4 high."""
        _check_output(output)
        self._output(f"high({output})", 0, output)

    def low(self, output):
        """Drives output 1..4 low."""
        _check_output(output)
        self._output(f"low({output})", 0, -output)

    def blink(self, output, high, low):
        """Blinks output 1..4: high for `high`, low for `low` tenths of a second (1..15)."""
        _check_output(output)
        _check_tenths("high", high)
        _check_tenths("low", low)
        if high == 0 and low == 0:
            raise ValueError("a blink needs a high or a low time")
        self._output(f"blink({output}, {high}, {low})", (high << 4) | low, output)

    def all_low(self):
        """Drives all four outputs low, one report each."""
        self._output("all_low()", 0, -1, -2, -3, -4)

    def reset(self):
        """Resets the module: every output low (usb_io_reset)."""
        if self._bench._lib.usb_io_reset(self.pid) != 1:
            self._fail("reset()")

    # --- inputs --------------------------------------------------------------------------
    def request_input(self, timeout=1.0):
        """Asks the module for an input report and returns its answer."""
        self.discard_input()
        if self._bench._lib.usb_in_request(self.pid) != 1:
            self._fail("request_input()")
        try:
            return self.read_input(timeout)
        except InputTimeoutError:
            raise InputTimeoutError(
                f"module {label(self.pid)} did not answer the input request within {timeout:g} s") from None

    def read_input(self, timeout=1.0):
        """The next input report of this module (without asking for one)."""
        return self._bench._read(self.pid, timeout, f"module {label(self.pid)}")

    def discard_input(self):
        """Drops this module's reports that wait to be read."""
        return self._bench._lib.kestrum_discard_input(self._bench._handle, self.pid)

    def wait_input(self, mask, value, timeout=1.0, poll=0.1):
        """Waits until the module's input lines AND `mask` read `value` AND `mask`, and
        returns the report that showed it. Asks for a report first, and again every `poll`
        seconds while nothing arrives, so it works whether or not the module reports
        changes by itself. Raises InputTimeoutError with the last report seen."""
        deadline = time.monotonic() + timeout
        last = self.request_input(timeout)
        while (last.button & mask) != (value & mask):
            left = deadline - time.monotonic()
            if left <= 0:
                raise InputTimeoutError(
                    f"module {label(self.pid)}: inputs AND 0x{mask:02X} did not read 0x{value & mask:02X} "
                    f"within {timeout:g} s (last read 0x{last.button & mask:02X})", last)
            try:
                last = self.read_input(min(poll, left))
            except InputTimeoutError:
                if deadline - time.monotonic() > 0:
                    if self._bench._lib.usb_in_request(self.pid) != 1:
                        self._fail("request_input()")
        return last

    # --- internals -----------------------------------------------------------------------
    def _output(self, what, blink, *codes):
        codes = list(codes) + [0] * (4 - len(codes))
        if self._bench._lib.usb_io_output(self.pid, blink, *codes) != 1:
            self._fail(what)

    def _fail(self, what):
        code = self._bench._lib.kestrum_explain(self._bench._handle, self.pid)
        if code == lib.OK:
            raise KestrumError(f"{what} on module {label(self.pid)} failed")
        _raise(code, f"{what} on module {label(self.pid)}")


class VirtualModule:
    """The controls of one virtual module (a bench opened with simulate=...)."""

    def __init__(self, bench, pid):
        self._bench = bench
        self.pid = pid

    def _call(self, name, *args):
        _check(getattr(self._bench._lib, name)(self._bench._handle, self.pid, *args), f"virtual module {label(self.pid)}")

    def unplug(self):
        self._call("kestrum_virtual_plug", 0)

    def plug(self):
        self._call("kestrum_virtual_plug", 1)

    def fail_writes(self, failing=True):
        self._call("kestrum_virtual_fail_writes", 1 if failing else 0)

    def unplug_after(self, reports):
        """Unplugs once the module has received `reports` more output reports (0 cancels)."""
        self._call("kestrum_virtual_unplug_after", reports)

    def set_inputs(self, lines):
        self._call("kestrum_virtual_set_inputs", lines)

    def wire(self, output, line):
        """Wires output 1..4 to input line 0..7."""
        self._call("kestrum_virtual_wire", output, line)

    def cut_wire(self, output):
        """Breaks the wire from output 1..4: its line is driven by nothing."""
        self._call("kestrum_virtual_wire", output, -1)

    def loopback(self):
        """Wires output N to input line N-1."""
        for output in range(1, 5):
            self.wire(output, output - 1)

    def stick_input(self, line, level):
        """Holds input line 0..7 at level 0 or 1."""
        self._call("kestrum_virtual_stick_input", line, 1 if level else 0)

    def free_input(self, line):
        self._call("kestrum_virtual_stick_input", line, -1)

    def outputs(self):
        """The outputs' levels now, output N in bit N-1."""
        levels = ctypes.c_ubyte(0)
        self._call("kestrum_virtual_outputs", ctypes.byref(levels))
        return levels.value


_open_benches = weakref.WeakSet()


@atexit.register
def _close_open_benches():
    for bench in list(_open_benches):
        bench.close()


class Bench:
    """The modules a test talks to: Bench() for the system's, Bench(simulate=[0x261, ...])
    for virtual ones. Leaving a ``with`` block (or close()) drives every output of every
    module used low, ends a running trace and closes the bench. One bench is open at a
    time in a process.

    wiring="loopback" (virtual modules only) wires output N to input line N-1.
    faults: faults applied to the virtual modules, see apply_fault()."""

    def __init__(self, simulate=None, wiring=None, faults=()):
        self._lib = lib.library()
        self._handle = None
        self._modules = {}
        self._tracing = False
        handle = ctypes.c_void_p()
        if simulate is None:
            self.simulated = []
            _check(self._lib.kestrum_open_system(ctypes.byref(handle)), "opening the system's modules")
        else:
            self.simulated = [parse_product_id(p) for p in simulate]
            if not self.simulated:
                raise ValueError("simulate needs at least one product ID")
            ids = (ctypes.c_uint * len(self.simulated))(*self.simulated)
            _check(self._lib.kestrum_open_virtual(ids, len(self.simulated), ctypes.byref(handle)),
                   "opening the virtual modules")
        self._handle = handle
        _open_benches.add(self)
        try:
            if wiring is not None:
                if wiring != "loopback":
                    raise ValueError(f"wiring is 'loopback' or nothing, not {wiring!r}")
                for pid in self._virtual_ids("wiring"):
                    self.virtual(pid).loopback()
            for fault in faults:
                self.apply_fault(fault)
        except BaseException:
            self.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __repr__(self):
        what = "virtual " + ",".join(label(p) for p in self.simulated) if self.simulated else "system"
        return f"<kestrum.Bench {what}{'' if self._handle else ' closed'}>"

    @property
    def library_path(self):
        return self._lib.path

    def module(self, pid):
        """The module with this product ID (0x261, or "261" as the list writes it)."""
        pid = parse_product_id(pid)
        self._require_open()
        if pid not in self._modules:
            self._modules[pid] = Module(self, pid)
        return self._modules[pid]

    def virtual(self, pid):
        """The controls of virtual module `pid`."""
        pid = parse_product_id(pid)
        self._require_open()
        if pid not in self.simulated:
            raise ValueError(f"0x{pid:X} is not one of the bench's virtual modules")
        return VirtualModule(self, pid)

    def time(self):
        """Seconds since the bench opened, on the clock that stamps input reports."""
        return self._lib.kestrum_time_us(self._handle) / 1e6

    def read_input(self, timeout=1.0):
        """The next input report of any module."""
        return self._read(0, timeout, "the bench")

    def apply_fault(self, fault):
        """Applies a fault to a virtual module. `fault` is one of
            stuck-input=LINE:LEVEL   input line 0..7 held at 0 or 1
            broken-wire=OUTPUT       the wire from output 1..4 carries nothing
            unplug-after=N           the module unplugs after N more output reports
            fail-writes              every write to the module fails
        optionally followed by @ID for a module other than the first."""
        apply_fault(self, fault)

    # --- traces --------------------------------------------------------------------------
    def start_trace(self, vcd=None, jsonl=None, modules=None):
        """Starts recording input and output reports to a VCD and/or JSON Lines file. The
        VCD has a scope per module in `modules` (default: the virtual modules, or on the
        system the modules used so far)."""
        self._require_open()
        if modules is None:
            modules = self.simulated or list(self._modules)
        ids = [parse_product_id(p) for p in modules]
        array = (ctypes.c_uint * len(ids))(*ids) if ids else None
        _check(self._lib.kestrum_trace_start(self._handle, _path(vcd), _path(jsonl), array, len(ids)), "trace")
        self._tracing = True

    def stop_trace(self):
        """Ends the trace; raises WriteError when anything of it could not be written."""
        self._require_open()
        self._tracing = False
        _check(self._lib.kestrum_trace_stop(self._handle), "trace")

    # --- closing -------------------------------------------------------------------------
    def all_low(self):
        """Drives every output of every module used (all virtual modules) low. Returns the
        messages of the modules that could not be reached."""
        problems = []
        pids = list(dict.fromkeys(self.simulated + list(self._modules)))
        for pid in pids:
            try:
                Module(self, pid).all_low()
            except (KestrumError, ValueError) as error:
                problems.append(str(error))
        return problems

    def close(self):
        if self._handle is None:
            return
        try:
            self.all_low()
            if self._tracing:
                self._tracing = False
                self._lib.kestrum_trace_stop(self._handle)
        finally:
            self._lib.kestrum_close(self._handle)
            self._handle = None
            _open_benches.discard(self)

    # --- internals -----------------------------------------------------------------------
    def _require_open(self):
        if self._handle is None:
            raise StateError("the bench is closed")

    def _virtual_ids(self, what):
        if not self.simulated:
            raise ValueError(f"{what} applies to virtual modules only (simulate=...)")
        return self.simulated

    def _read(self, pid, timeout, who):
        self._require_open()
        if timeout < 0:
            raise ValueError("the timeout is negative")
        report = lib.InputReportStruct()
        code = _check(self._lib.kestrum_read_input(self._handle, pid, int(round(timeout * 1000)), ctypes.byref(report)))
        if code == lib.TIMEOUT:
            raise InputTimeoutError(f"no input report from {who} within {timeout:g} s")
        return _report(report)


def _path(path):
    return None if path is None else str(path).encode()


def parse_fault(fault):
    """A fault as (kind, value, product ID or None); ValueError for anything else."""
    text = fault.strip()
    body, _, at = text.partition("@")
    name, _, value = body.partition("=")
    try:
        pid = parse_product_id(at) if at else None
        if name == "stuck-input":
            line, _, level = value.partition(":")
            parsed = (int(line), {"0": 0, "low": 0, "1": 1, "high": 1}[level])
            if not 0 <= parsed[0] <= 7:
                raise ValueError
        elif name == "broken-wire":
            parsed = int(value)
            if not 1 <= parsed <= 4:
                raise ValueError
        elif name == "unplug-after":
            parsed = int(value)
            if parsed <= 0:
                raise ValueError
        elif name == "fail-writes" and not value:
            parsed = None
        else:
            raise ValueError
    except (ValueError, KeyError):
        raise ValueError(
            f"'{fault}' is not a fault; use stuck-input=LINE:LEVEL (line 0..7, level 0 or 1), "
            "broken-wire=OUTPUT (1..4), unplug-after=N or fail-writes, optionally followed by @ID") from None
    return name, parsed, pid


def apply_fault(bench, fault):
    name, value, pid = parse_fault(fault)
    target = bench.virtual(pid if pid is not None else bench._virtual_ids(f"the fault '{fault}'")[0])
    if name == "stuck-input":
        target.stick_input(*value)
    elif name == "broken-wire":
        target.cut_wire(value)
    elif name == "unplug-after":
        target.unplug_after(value)
    else:
        target.fail_writes(True)
