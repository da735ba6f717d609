"""Benches of modules, over libkestrum, and the input reports their modules send."""

import ctypes
import math
import os
import time
import weakref
from dataclasses import dataclass

from . import _library as lib
from .errors import ArgumentError, InputTimeoutError, KestrumError, StateError, TraceError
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


class _Opened:
    """The library's bench and what was done with it, apart from the Python objects that
    use it: nothing here refers back to them, so a Bench that is dropped is closed by its
    finaliser, and one still open when the process exits is closed then."""

    def __init__(self, library, handle, simulated):
        self.lib = library
        self.handle = handle
        self.used = list(simulated)  # every module used, in order: driven low at the end
        self.tracing = False

    def close(self):
        """Drives every output of every module used low, ends a running trace and closes.
        Returns the messages of the modules that could not be reached and the trace's
        failure ("" when none)."""
        problems = all_low(self.lib, self.used)
        trace_failure = ""
        if self.tracing:
            self.tracing = False
            if self.lib.kestrum_trace_stop(self.handle) < 0:
                trace_failure = f"trace: {lib.last_error()}"
        self.lib.kestrum_close(self.handle)
        return problems, trace_failure


def all_low(library, pids):
    """Drives all four outputs of each module low; the modules that could not be reached."""
    return [f"all_low() on module {label(pid)} failed" for pid in pids
            if library.usb_io_output(pid, 0, -1, -2, -3, -4) != 1]


class Bench:
    """The modules a test talks to: Bench() for the system's, Bench(simulate=...) for
    virtual ones, with the product IDs as a list ([0x261, "289"]) or as a comma-separated
    str ("261,289"), read by the library as kestrumctl --simulate reads them. Leaving a
    ``with`` block (or close()) drives every output of every module used low, ends a
    running trace and closes the bench. One bench is open at a time in a process.

    wiring="loopback" (virtual modules only) wires output N to input line N-1.
    faults: faults applied to the virtual modules, see apply_fault()."""

    def __init__(self, simulate=None, wiring=None, faults=()):
        self._lib = lib.library()
        self._opened = None
        self._modules = weakref.WeakValueDictionary()
        handle = ctypes.c_void_p()
        if simulate is None:
            self.simulated = []
            lib.check(self._lib.kestrum_open_system(ctypes.byref(handle)), "opening the system's modules")
        else:
            self.simulated = parse_product_list(simulate)
            ids = (ctypes.c_uint * len(self.simulated))(*self.simulated)
            lib.check(self._lib.kestrum_open_virtual(ids, len(self.simulated), ctypes.byref(handle)),
                      "opening the virtual modules")
        self._opened = _Opened(self._lib, handle, self.simulated)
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
        several share it, `serial` picks the unit (see modules()): from then on the
        module's operations act on that unit."""
        pid = parse_product_id(pid)
        self._require_open()
        if serial is not None:
            if not isinstance(serial, str):
                raise ArgumentError(f"a serial is a str, not {serial!r}")
            lib.check(self._lib.kestrum_select_unit(self._handle, pid, serial.encode()), f"module {label(pid)}")
        module = self._modules.get(pid)
        if module is None:
            module = self._modules[pid] = Module(self, pid)
            if pid not in self._opened.used:
                self._opened.used.append(pid)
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
        """The next input report of any module."""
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
            modules = self.simulated or list(self._opened.used)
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
        """Drives every output of every module used low, as all_low() does; returns
        {product ID: None when its outputs were driven low, else why not}, in the order
        the modules were first used."""
        result = {}
        for pid in list(self._opened.used) if self.is_open else []:
            try:
                Module(self, pid).all_low()
                result[pid] = None
            except KestrumError as error:
                result[pid] = str(error)
        return result

    def close(self):
        """Drives every output of every module used low, ends a running trace and closes
        the bench. Raises TraceError when the trace could not be written completely (the
        bench is closed all the same)."""
        if not self.is_open:
            return
        _, trace_failure = self._finalizer()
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
        report = lib.InputReportStruct()
        deadline = time.monotonic() + timeout
        while True:  # in slices, so that Ctrl+C and signals are heard while it waits
            left = max(0.0, deadline - time.monotonic())
            wait_ms = int(round(min(left, _READ_SLICE) * 1000))
            code = lib.check(self._library().kestrum_read_input(self._handle, pid, wait_ms, ctypes.byref(report)))
            if code == lib.OK:
                return _report(report)
            if deadline - time.monotonic() <= 0:
                raise InputTimeoutError(f"no input report from {who} within {timeout:g} s")


def _path(path):
    """A file name for the library: str, bytes or a path object, as the system spells it."""
    return None if path is None else os.fsencode(path)
