"""Benches of modules, over libkestrum, and the input reports their modules send."""

import atexit
import ctypes
import weakref
from dataclasses import dataclass

from . import _library as lib
from .errors import ArgumentError, InputTimeoutError, KestrumError, StateError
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


def _report(struct):
    return InputReport(struct.pid, struct.status, struct.button, struct.mask, struct.count, struct.t_us / 1e6)


_open_benches = weakref.WeakSet()


@atexit.register
def _close_open_benches():
    for bench in list(_open_benches):
        bench.close()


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
        self._handle = None
        self._modules = {}
        self._tracing = False
        handle = ctypes.c_void_p()
        if simulate is None:
            self.simulated = []
            lib.check(self._lib.kestrum_open_system(ctypes.byref(handle)), "opening the system's modules")
        else:
            self.simulated = parse_product_list(simulate)
            ids = (ctypes.c_uint * len(self.simulated))(*self.simulated)
            lib.check(self._lib.kestrum_open_virtual(ids, len(self.simulated), ctypes.byref(handle)),
                      "opening the virtual modules")
        self._handle = handle
        _open_benches.add(self)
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
            raise ArgumentError(f"0x{pid:X} is not one of the bench's virtual modules")
        return VirtualModule(self, pid)

    def time(self):
        """Seconds since the bench opened, on the clock that stamps input reports."""
        return self._lib.kestrum_time_us(self._handle) / 1e6

    def read_input(self, timeout=1.0):
        """The next input report of any module."""
        return self._read(0, timeout, "the bench")

    def apply_fault(self, fault):
        """Applies a fault to a virtual module: stuck-input=LINE:LEVEL, broken-wire=OUTPUT,
        unplug-after=N or fail-writes, optionally followed by @ID for a module other than
        the first (see kestrum.faults)."""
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
        lib.check(self._lib.kestrum_trace_start(self._handle, _path(vcd), _path(jsonl), array, len(ids)), "trace")
        self._tracing = True

    def stop_trace(self):
        """Ends the trace; raises WriteError when anything of it could not be written."""
        self._require_open()
        self._tracing = False
        lib.check(self._lib.kestrum_trace_stop(self._handle), "trace")

    # --- closing -------------------------------------------------------------------------
    def all_low(self):
        """Drives every output of every module used (all virtual modules) low. Returns the
        messages of the modules that could not be reached."""
        problems = []
        pids = list(dict.fromkeys(self.simulated + list(self._modules)))
        for pid in pids:
            try:
                Module(self, pid).all_low()
            except KestrumError as error:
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
            raise ArgumentError(f"{what} applies to virtual modules only (simulate=...)")
        return self.simulated

    def _read(self, pid, timeout, who):
        self._require_open()
        if timeout < 0:
            raise ArgumentError("the timeout is negative")
        report = lib.InputReportStruct()
        code = lib.check(self._lib.kestrum_read_input(self._handle, pid, int(round(timeout * 1000)), ctypes.byref(report)))
        if code == lib.TIMEOUT:
            raise InputTimeoutError(f"no input report from {who} within {timeout:g} s")
        return _report(report)


def _path(path):
    return None if path is None else str(path).encode()
