"""Benches of modules, over libkestrum, and the input reports their modules send."""

import ctypes
import math
import os
import threading
import time
import weakref
from dataclasses import dataclass

from . import _library as lib
from . import _signals
from .errors import ArgumentError, InputTimeoutError, OutputsNotLowError, StateError, TraceError
from .faults import apply_fault
from .identity import label, parse_product_id, parse_product_list
from .module import Module, VirtualModule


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


@dataclass(frozen=True)
class ModuleInfo:
    """A module present: product ID, the serial string it reports ("" where it has none) and
    its interface path."""
    pid: int
    serial: str
    path: str


def _report(struct):
    return InputReport(struct.pid, struct.status, struct.button, struct.mask, struct.count, struct.t_us / 1e6)


_READ_SLICE = 0.1  # seconds a read waits in the library at a time: Ctrl+C is heard between
_BATCH = 256  # reports taken from the library in one call at most


class _Opened:
    """The library's bench and what was done with it, apart from the Python objects that
    use it: nothing here refers back to them, so a Bench that is dropped is closed by its
    finaliser, and one still open when the process exits is closed then."""

    def __init__(self, library, handle, simulated, signals):
        self.lib = library
        self.handle = handle
        self.signals = signals  # the handlers _signals.catch_ending() set while it is open
        # every unit used, (product ID, serial or None), in order: driven low at the end
        self.used = [(pid, None) for pid in simulated]
        self.reached = set()  # the units an operation reached: their outputs may be on
        self.tracing = False

    def close(self):
        """Drives every output of every unit used low, each on its own node, ends a running
        trace and closes. Returns {unit: None, or why its outputs could not be driven low}
        and the trace's failure ("" when none)."""
        state = all_low(self.lib, self.handle, self.used)
        trace_failure = ""
        if self.tracing:
            self.tracing = False
            if self.lib.kestrum_trace_stop(self.handle) < 0:
                trace_failure = f"trace: {lib.last_error()}"
        self.lib.kestrum_close(self.handle)
        _signals.restore(self.signals)
        return state, trace_failure


def unit_name(unit):
    """"261" for (0x261, None), "261 (serial M0261B)" for (0x261, "M0261B")."""
    pid, serial = unit
    return label(pid) + ("" if serial is None else f" (serial {serial})")


def all_low(library, handle, units):
    """Drives all four outputs of each unit low on its own node: {unit: None when its
    outputs were driven low, else why not}."""
    state = {}
    for pid, serial in units:
        code = library.kestrum_unit_output(handle, pid, b"" if serial is None else serial.encode(), 0, -1, -2, -3, -4,
                                           None)
        state[(pid, serial)] = None if code == lib.OK else \
            f"all_low() on module {unit_name((pid, serial))}: {lib.last_error()}"
    return state


class Bench:
    """The modules a test talks to: Bench() for the system's, Bench(simulate=...) for
    virtual ones, with the product IDs as a list ([0x261, "289"]) or as a comma-separated
    str ("261,289"), read by the library as kestrumctl --simulate reads them. Leaving a
    ``with`` block (or close()) drives every output of every module used low, ends a
    running trace and closes the bench. One bench is open at a time in a process.

    While it is open (opened in the main thread), SIGTERM, SIGHUP and SIGQUIT end the
    program as Ctrl+C does, with kestrum.Terminated (a KeyboardInterrupt), so that leaving
    ``with`` drives the outputs low; a signal that comes while close() drives them low
    waits until the bench is closed.

    wiring="loopback" (virtual modules only) wires output N to input line N-1.
    faults: faults applied to the virtual modules, see apply_fault()."""

    def __init__(self, simulate=None, wiring=None, faults=()):
        self._lib = lib.library()
        self._opened = None
        self._modules = weakref.WeakValueDictionary()
        self._pending = []  # reports taken from the library and not yet read, oldest first
        # Reports of one module were taken while others may wait in the library, older:
        # a read of any module takes those first.
        self._pending_partial = False
        self._pending_lock = threading.Lock()
        self._batch = (lib.InputReportStruct * _BATCH)()
        handle = ctypes.c_void_p()
        if simulate is None:
            self.simulated = []
            lib.check(self._lib.kestrum_open_system(ctypes.byref(handle)), "opening the system's modules")
        else:
            self.simulated = parse_product_list(simulate)
            ids = (ctypes.c_uint * len(self.simulated))(*self.simulated)
            lib.check(self._lib.kestrum_open_virtual(ids, len(self.simulated), ctypes.byref(handle)),
                      "opening the virtual modules")
        self._opened = _Opened(self._lib, handle, self.simulated, _signals.catch_ending())
        self._finalizer = weakref.finalize(self, _Opened.close, self._opened)
        try:
            if wiring is not None:
                if wiring != "loopback":
                    raise ArgumentError(f"wiring is 'loopback' or nothing, not {wiring!r}")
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
        return f"<kestrum.Bench {what}{'' if self.is_open else ' closed'}>"

    @property
    def is_open(self):
        return self._opened is not None and self._finalizer.alive

    @property
    def library_path(self):
        return self._lib.path

    def modules(self):
        """The modules present now, as ModuleInfo, in the order the system lists them.

        >>> with Bench(simulate="261,289") as bench:
        ...     print([(hex(m.pid), m.serial) for m in bench.modules()])
        [('0x261', 'V0261A'), ('0x289', 'V0289A')]
        """
        library = self._library()
        count = ctypes.c_size_t(0)
        infos = (lib.ModuleInfoStruct * 64)()
        while True:
            lib.check(library.kestrum_list_modules(self._handle, infos, len(infos), ctypes.byref(count)), "modules")
            if count.value <= len(infos):
                break
            infos = (lib.ModuleInfoStruct * count.value)()
        return [ModuleInfo(i.pid, os.fsdecode(i.serial), os.fsdecode(i.path)) for i in infos[:count.value]]

    def wait_for_module(self, pid, serial=None, gone=False, timeout=10.0):
        """Waits until a module `pid` (the unit with `serial`, when given) is present, or with
        gone=True until none is: True, or False after `timeout` seconds. Waits in slices,
        so that Ctrl+C ends it."""
        pid = parse_product_id(pid)
        if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not math.isfinite(timeout) \
                or timeout < 0:
            raise ArgumentError(f"the timeout is a number of seconds, 0 or more, not {timeout!r}")
        unit = None if serial is None else str(serial).encode()
        deadline = time.monotonic() + timeout
        while True:
            left = max(0.0, deadline - time.monotonic())
            code = lib.check(self._library().kestrum_wait_for_module(
                self._handle, pid, unit, 0 if gone else 1, int(round(min(left, _READ_SLICE * 5) * 1000))))
            if code == lib.OK:
                return True
            if deadline - time.monotonic() <= 0:
                return False

    def module(self, pid, serial=None):
        """The module with this product ID (0x261, or "261" as the list writes it). Where
        several share it, `serial` picks the unit (see modules()); None: the first found.
        Each unit is a Module of its own, driven on its own node and driven low on it when
        the bench closes; asked again, the same Module."""
        pid = parse_product_id(pid)
        self._require_open()
        if serial is not None and not isinstance(serial, str):
            raise ArgumentError(f"a serial is a str, not {serial!r}")
        if serial == "":
            serial = None
        unit = (pid, serial)
        module = self._modules.get(unit)
        if module is None:
            module = self._modules[unit] = Module(self, pid, serial)
            if unit not in self._opened.used:
                self._opened.used.append(unit)
        return module

    def virtual(self, pid):
        """The controls of virtual module `pid`."""
        pid = parse_product_id(pid)
        self._require_open()
        if pid not in self.simulated:
            raise ArgumentError(f"0x{pid:X} is not one of the bench's virtual modules")
        return VirtualModule(self, pid)

    def time(self):
        """Seconds since the bench opened, on the clock that stamps input reports."""
        return self._library().kestrum_time_us(self._handle) / 1e6

    def dropped_input(self, pid=None):
        """How many input reports of module `pid` (None: of all) were dropped unread
        because its queue of 4096 was full."""
        return self._library().kestrum_dropped_input(self._handle, 0 if pid is None else parse_product_id(pid))

    def read_input(self, timeout=1.0):
        """The next input report of any module, waiting up to `timeout` seconds for it."""
        return self._read(0, timeout, "the bench")

    def apply_fault(self, fault):
        """Applies a fault to a virtual module: stuck-input=LINE:LEVEL, broken-wire=OUTPUT,
        unplug-after=N (1 to 2**64-1) or fail-writes, optionally followed by @ID for a module other than
        the first (see kestrum.faults)."""
        apply_fault(self, fault)

    # --- traces --------------------------------------------------------------------------
    def start_trace(self, vcd=None, jsonl=None, modules=None, replace=False, initial_state=True):
        """Starts recording input and output reports to a VCD and/or JSON Lines file. The
        VCD has a scope per module in `modules` (default: the virtual modules, or on the
        system the modules used so far); both files begin with the modules' product IDs and
        serials. A file that exists already is refused (TraceError) and left as it is,
        unless replace=True. First each present module is asked for its inputs, its state
        at the trace's start (initial_state=False: not asked, unknown until it reports);
        that answer is the trace's and is not read by read_input()."""
        self._require_open()
        if modules is None:
            modules = self.simulated or list(dict.fromkeys(pid for pid, _ in self._opened.used))
        ids = [parse_product_id(p) for p in modules]
        array = (ctypes.c_uint * len(ids))(*ids) if ids else None
        flags = (lib.TRACE_REPLACE if replace else 0) | (0 if initial_state else lib.TRACE_NO_INITIAL_STATE)
        lib.check(self._lib.kestrum_trace_start_flags(self._handle, _path(vcd), _path(jsonl), array, len(ids), flags),
                  "trace")
        self._opened.tracing = True

    def stop_trace(self):
        """Ends the trace; raises TraceError when anything of it could not be written."""
        self._require_open()
        self._opened.tracing = False
        lib.check(self._lib.kestrum_trace_stop(self._handle), "trace")

    # --- closing -------------------------------------------------------------------------
    def all_low(self):
        """Drives every output of every module used (all virtual modules) low. Returns the
        messages of the modules that could not be reached."""
        return [problem for problem in self.all_low_by_module().values() if problem]

    def all_low_by_module(self):
        """Drives every output of every module used low, each unit on its own node, as
        all_low() does; returns {product ID (a unit picked by serial: (product ID,
        serial)): None when its outputs were driven low, else why not}, in the order the
        modules were first used."""
        if not self.is_open:
            return {}
        state = all_low(self._lib, self._handle, list(self._opened.used))
        return {(pid if serial is None else (pid, serial)): why for (pid, serial), why in state.items()}

    def close(self):
        """Drives every output of every module used low, ends a running trace and closes
        the bench. Ctrl+C (and SIGTERM, SIGHUP, SIGQUIT) while it does waits until the
        bench is closed, then raises KeyboardInterrupt (Terminated). Raises
        OutputsNotLowError when the outputs of a module that an operation had reached could
        not be driven low, TraceError when the trace could not be written completely; the
        bench is closed all the same."""
        if not self.is_open:
            return
        try:
            with _signals.deferred():
                state, trace_failure = self._finalizer()
                self._pending = []
        finally:
            _signals.restore(self._opened.signals)  # after deferred() put back what it found
        problems = [why for unit, why in state.items() if why and unit in self._opened.reached]
        if problems:
            raise OutputsNotLowError("outputs not driven low at the close: " + "; ".join(problems) +
                                     (f"; {trace_failure}" if trace_failure else ""))
        if trace_failure:
            raise TraceError(trace_failure)

    # --- internals -----------------------------------------------------------------------
    @property
    def _handle(self):
        return self._opened.handle if self.is_open else None

    def _require_open(self):
        if not self.is_open:
            raise StateError("the bench is closed")

    def _library(self):
        """The library, for a call on this open bench (StateError once it is closed: a call
        then would reach the system's modules)."""
        self._require_open()
        return self._lib

    def _virtual_ids(self, what):
        if not self.simulated:
            raise ArgumentError(f"{what} applies to virtual modules only (simulate=...)")
        return self.simulated

    def _read(self, pid, timeout, who):
        self._require_open()
        if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not math.isfinite(timeout) \
                or timeout < 0:
            raise ArgumentError(f"the timeout is a number of seconds, 0 or more, not {timeout!r}")
        while pid == 0 and self._pending_partial:
            self._fetch(0, 0)  # reports of other modules waiting in the library may be older
        deadline = time.monotonic() + timeout
        while True:  # in slices, so that Ctrl+C and signals are heard while it waits
            report = self._take(pid)
            if report is not None:
                return report
            left = max(0.0, deadline - time.monotonic())
            code = self._fetch(pid, int(round(min(left, _READ_SLICE) * 1000)))
            if code != lib.OK and deadline - time.monotonic() <= 0:
                raise InputTimeoutError(f"no input report from {who} within {timeout:g} s")

    def _take(self, pid):
        """The oldest report taken from the library and not yet read, of `pid` (0: any), or None."""
        with self._pending_lock:
            for i, report in enumerate(self._pending):
                if pid == 0 or report.pid == pid:
                    return self._pending.pop(i)
        return None

    def _fetch(self, pid, wait_ms):
        """Waits up to `wait_ms` for reports of `pid` (0: any) and takes every one waiting,
        in one call of the library (kestrum_read_inputs)."""
        count = ctypes.c_size_t(0)
        code = lib.check(self._library().kestrum_read_inputs(self._handle, pid, wait_ms, self._batch, len(self._batch),
                                                             ctypes.byref(count)))
        with self._pending_lock:
            if code == lib.OK:
                self._pending.extend(_report(r) for r in self._batch[:count.value])
                self._pending.sort(key=lambda r: r.count)  # each queue's reports come in order
            if pid != 0 and code == lib.OK:
                self._pending_partial = True
            elif pid == 0 and count.value < len(self._batch):
                self._pending_partial = False  # everything that waited is here
        return code

    def _discard(self, pid):
        """Drops the reports of `pid` (0: all) that wait to be read; returns how many."""
        with self._pending_lock:
            kept = [r for r in self._pending if pid != 0 and r.pid != pid]
            dropped = len(self._pending) - len(kept)
            self._pending = kept
        return dropped + self._library().kestrum_discard_input(self._handle, pid)


def _path(path):
    """A file name for the library: str, bytes or a path object, as the system spells it."""
    return None if path is None else os.fsencode(path)
