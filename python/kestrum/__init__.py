"""kestrum: test USB I/O modules from Python.

    >>> import kestrum
    >>> with kestrum.Bench(simulate=[0x261], wiring="loopback") as bench:  # Bench(): the real ones
    ...     m = bench.module(0x261)
    ...     m.search(); m.high(1); m.low(1); m.blink(1, 5, 5); m.reset()   # reset: every output low
    ...     print(m.request_input(timeout=1.0))  # an InputReport; Count counts every report
    ...     m.high(1)                            # loop-back: output 1 drives input line 0
    ...     print(m.wait_input(mask=0x01, value=0x01, timeout=0.5).button & 0x01)
    pID:261, Status:00, Button:00, Mask:FF, Count:...
    1

Pure Python over the shared library libkestrum (kestrum.dll on Windows) through ctypes;
see kestrum._library for where the library is looked for. Product IDs are read by the
library (kestrum.identity), faults of virtual modules are kestrum.faults. Every failure is
a KestrumError; a refused argument is an ArgumentError, also a ValueError. The pytest
plugin is kestrum.pytest_plugin; labgrid's resource and drivers are kestrum.labgrid (which
alone needs labgrid, and is not imported here).
"""

from ._library import ENV_VAR as LIBRARY_ENV_VAR
from .bench import Bench, InputReport, ModuleInfo
from ._signals import Terminated
from .errors import (AccessDeniedError, ArgumentError, DeviceNotFoundError, InputTimeoutError, KestrumError,
                     LibraryNotFoundError, OutputsNotLowError, StateError, TraceError, WriteError)
from .identity import parse_product_id
from .module import Edge, LineCounts, Module, VirtualModule



def library_version():
    """The version of the loaded libkestrum."""
    from ._library import library
    return library().kestrum_version().decode()


def __getattr__(name):
    # The version is the project's, written once in its build: the installed package's
    # metadata carries it, and in a source tree the library built from it.
    if name == "__version__":
        from importlib import metadata
        try:
            return metadata.version("kestrum")
        except metadata.PackageNotFoundError:
            return library_version()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


__all__ = [
    "Bench", "Module", "VirtualModule", "InputReport", "ModuleInfo", "Edge", "LineCounts", "parse_product_id", "library_version", "LIBRARY_ENV_VAR",
    "KestrumError", "ArgumentError", "LibraryNotFoundError", "DeviceNotFoundError", "AccessDeniedError", "WriteError",
    "InputTimeoutError", "StateError", "TraceError", "OutputsNotLowError", "Terminated",
]
