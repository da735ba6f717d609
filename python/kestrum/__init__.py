"""kestrum: test USB I/O modules from Python.

    import kestrum
    with kestrum.Bench(simulate=[0x261], wiring="loopback") as bench:   # Bench(): the real ones
        m = bench.module(0x261)
        m.search(); m.high(1); m.low(1); m.blink(1, 5, 5); m.reset()
        r = m.request_input(timeout=1.0)        # InputReport(pid, status, button, mask, count)
        m.wait_input(mask=0x01, value=0x01, timeout=0.5)

Pure Python over the shared library libkestrum (kestrum.dll on Windows) through ctypes;
see kestrum._library for where the library is looked for. The pytest plugin is
kestrum.pytest_plugin.
"""

from ._library import ENV_VAR as LIBRARY_ENV_VAR
from .bench import Bench, InputReport, Module, VirtualModule, parse_product_id
from .errors import (AccessDeniedError, DeviceNotFoundError, InputTimeoutError, KestrumError, LibraryNotFoundError,
                     StateError, TraceError, WriteError)

__version__ = "1.0.0.1"


def library_version():
    """The version of the loaded libkestrum."""
    from ._library import library
    return library().kestrum_version().decode()


__all__ = [
    "Bench", "Module", "VirtualModule", "InputReport", "parse_product_id", "library_version", "LIBRARY_ENV_VAR",
    "KestrumError", "LibraryNotFoundError", "DeviceNotFoundError", "AccessDeniedError", "WriteError",
    "InputTimeoutError", "StateError", "TraceError",
]
