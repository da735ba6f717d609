"""Finding and loading libkestrum, the C functions' signatures, and their results as
exceptions.

The library is looked for, in this order:

1. the file named by the environment variable ``KESTRUM_LIBRARY``;
2. next to this package (``libkestrum.so.1`` / ``libkestrum.so``, ``kestrum.dll``);
3. in the build tree of the source checkout this package lives in
   (``build/native/lib``; on Windows ``build/win64/lib`` and ``build/win32/lib``);
4. wherever the system's loader finds it (``LD_LIBRARY_PATH``, the ld.so cache; on
   Windows the DLL search path).
"""

import ctypes
import os
import sys
from pathlib import Path

from .errors import (AccessDeniedError, ArgumentError, DeviceNotFoundError, KestrumError, LibraryNotFoundError,
                     StateError, TraceError, WriteError)

ENV_VAR = "KESTRUM_LIBRARY"

if sys.platform == "win32":
    _NAMES = ["kestrum.dll"]
    _BUILD_DIRS = ["build/win64/lib", "build/win32/lib"]
else:
    _NAMES = ["libkestrum.so.1", "libkestrum.so"]
    _BUILD_DIRS = ["build/native/lib"]


class InputReportStruct(ctypes.Structure):
    _fields_ = [
        ("pid", ctypes.c_uint),
        ("status", ctypes.c_ubyte),
        ("button", ctypes.c_ubyte),
        ("mask", ctypes.c_ubyte),
        ("reserved", ctypes.c_ubyte),
        ("count", ctypes.c_uint),
        ("t_us", ctypes.c_longlong),
    ]


class UnitReportStruct(ctypes.Structure):
    _fields_ = [
        ("report", InputReportStruct),
        ("unit_known", ctypes.c_int),
        ("serial", ctypes.c_char * 256),
    ]


class ModuleInfoStruct(ctypes.Structure):
    _fields_ = [
        ("pid", ctypes.c_uint),
        ("serial", ctypes.c_char * 256),
        ("path", ctypes.c_char * 1024),
    ]


class EdgeStruct(ctypes.Structure):
    _fields_ = [
        ("pid", ctypes.c_uint),
        ("line", ctypes.c_int),
        ("edge", ctypes.c_int),
        ("level", ctypes.c_int),
        ("t_us", ctypes.c_longlong),
    ]


class LineCountsStruct(ctypes.Structure):
    _fields_ = [
        ("rising", ctypes.c_ulonglong),
        ("falling", ctypes.c_ulonglong),
        ("glitches", ctypes.c_ulonglong),
    ]


_BENCH = ctypes.c_void_p
_UINT = ctypes.c_uint
_INT = ctypes.c_int

_SIGNATURES = {
    # the module interface, as declared in usb_io.h
    "usb_io_init": (_INT, [_UINT]),
    "usb_io_output": (_INT, [_UINT, ctypes.c_ubyte, ctypes.c_byte, ctypes.c_byte, ctypes.c_byte, ctypes.c_byte]),
    "usb_in_request": (_INT, [_UINT]),
    "usb_io_reset": (_INT, [_UINT]),
    # kestrum.h
    "kestrum_version": (ctypes.c_char_p, []),
    "kestrum_last_error": (ctypes.c_char_p, []),
    "kestrum_open_system": (_INT, [ctypes.POINTER(_BENCH)]),
    "kestrum_open_virtual": (_INT, [ctypes.POINTER(_UINT), ctypes.c_size_t, ctypes.POINTER(_BENCH)]),
    "kestrum_close": (None, [_BENCH]),
    "kestrum_explain": (_INT, [_BENCH, _UINT]),
    "kestrum_read_input": (_INT, [_BENCH, _UINT, _INT, ctypes.POINTER(InputReportStruct)]),
    "kestrum_read_inputs": (_INT, [_BENCH, _UINT, _INT, ctypes.POINTER(InputReportStruct), ctypes.c_size_t,
                                   ctypes.POINTER(ctypes.c_size_t)]),
    "kestrum_discard_input": (_INT, [_BENCH, _UINT]),
    "kestrum_unit_read_inputs": (_INT, [_BENCH, _UINT, ctypes.c_char_p, _INT, ctypes.POINTER(UnitReportStruct),
                                        ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t)]),
    "kestrum_unit_discard_input": (_INT, [_BENCH, _UINT, ctypes.c_char_p]),
    "kestrum_dropped_input": (ctypes.c_ulonglong, [_BENCH, _UINT]),
    "kestrum_time_us": (ctypes.c_longlong, [_BENCH]),
    "kestrum_virtual_plug": (_INT, [_BENCH, _UINT, _INT]),
    "kestrum_virtual_deny_open": (_INT, [_BENCH, _UINT, _INT]),
    "kestrum_virtual_set_serial": (_INT, [_BENCH, _UINT, ctypes.c_char_p]),
    "kestrum_list_modules": (_INT, [_BENCH, ctypes.POINTER(ModuleInfoStruct), ctypes.c_size_t,
                                    ctypes.POINTER(ctypes.c_size_t)]),
    "kestrum_select_unit": (_INT, [_BENCH, _UINT, ctypes.c_char_p]),
    "kestrum_unit_init": (_INT, [_BENCH, _UINT, ctypes.c_char_p, ctypes.POINTER(_INT)]),
    "kestrum_unit_output": (_INT, [_BENCH, _UINT, ctypes.c_char_p, ctypes.c_ubyte, ctypes.c_byte, ctypes.c_byte,
                                   ctypes.c_byte, ctypes.c_byte, ctypes.POINTER(_INT)]),
    "kestrum_unit_request": (_INT, [_BENCH, _UINT, ctypes.c_char_p, ctypes.POINTER(_INT)]),
    "kestrum_unit_reset": (_INT, [_BENCH, _UINT, ctypes.c_char_p, ctypes.POINTER(_INT)]),
    "kestrum_wait_for_module": (_INT, [_BENCH, _UINT, ctypes.c_char_p, _INT, _INT]),
    "kestrum_virtual_fail_writes": (_INT, [_BENCH, _UINT, _INT]),
    "kestrum_virtual_unplug_after": (_INT, [_BENCH, _UINT, ctypes.c_ulonglong]),
    "kestrum_virtual_answer_delay": (_INT, [_BENCH, _UINT, _UINT]),
    "kestrum_virtual_report_changes": (_INT, [_BENCH, _UINT, _INT]),
    "kestrum_virtual_set_inputs": (_INT, [_BENCH, _UINT, ctypes.c_ubyte]),
    "kestrum_virtual_wire": (_INT, [_BENCH, _UINT, _INT, _INT]),
    "kestrum_virtual_stick_input": (_INT, [_BENCH, _UINT, _INT, _INT]),
    "kestrum_virtual_outputs": (_INT, [_BENCH, _UINT, ctypes.POINTER(ctypes.c_ubyte)]),
    "kestrum_trace_start": (_INT, [_BENCH, ctypes.c_char_p, ctypes.c_char_p, ctypes.POINTER(_UINT), ctypes.c_size_t]),
    "kestrum_trace_start_flags": (_INT, [_BENCH, ctypes.c_char_p, ctypes.c_char_p, ctypes.POINTER(_UINT), ctypes.c_size_t,
                                         _UINT]),
    "kestrum_trace_stop": (_INT, [_BENCH]),
    "kestrum_watch_edges": (_INT, [_BENCH, _UINT, _INT]),
    "kestrum_wait_edge": (_INT, [_BENCH, _UINT, _INT, _INT, _INT, ctypes.POINTER(EdgeStruct)]),
    "kestrum_edge_counts": (_INT, [_BENCH, _UINT, _INT, ctypes.POINTER(LineCountsStruct)]),
    "kestrum_unit_watch_edges": (_INT, [_BENCH, _UINT, ctypes.c_char_p, _INT]),
    "kestrum_unit_play": (_INT, [_BENCH, _UINT, ctypes.c_char_p, _INT, ctypes.c_char_p, _UINT]),
    "kestrum_unit_wait_edge": (_INT, [_BENCH, _UINT, ctypes.c_char_p, _INT, _INT, _INT, ctypes.POINTER(EdgeStruct)]),
    "kestrum_unit_edge_counts": (_INT, [_BENCH, _UINT, ctypes.c_char_p, _INT, ctypes.POINTER(LineCountsStruct)]),
    "kestrum_play": (_INT, [_BENCH, _UINT, _INT, ctypes.c_char_p, _UINT]),
    "kestrum_play_wait": (_INT, [_BENCH, _INT]),
    "kestrum_play_stop": (_INT, [_BENCH]),
    "kestrum_parse_product_id": (_INT, [ctypes.c_char_p, ctypes.POINTER(_UINT)]),
    "kestrum_parse_product_list": (_INT, [ctypes.c_char_p, ctypes.POINTER(_UINT), ctypes.c_size_t,
                                          ctypes.POINTER(ctypes.c_size_t)]),
}

# Edges (kestrum.h)
EDGE_RISING = 1
EDGE_FALLING = 2
EDGE_BOTH = 3

# Results (kestrum.h)
OK = 0
TIMEOUT = 1
ERROR_ARGUMENT = -1
ERROR_STATE = -2
ERROR_NOT_FOUND = -3
ERROR_PERMISSION = -4
ERROR_IO = -5
ERROR_SYSTEM = -6
ERROR_UNSUPPORTED = -7
ERROR_INTERNAL = -8
ERROR_TRACE = -9

# Flags of kestrum_trace_start_flags (kestrum.h)
TRACE_REPLACE = 0x1
TRACE_NO_INITIAL_STATE = 0x2

_ERRORS = {
    ERROR_ARGUMENT: ArgumentError,
    ERROR_STATE: StateError,
    ERROR_NOT_FOUND: DeviceNotFoundError,
    ERROR_PERMISSION: AccessDeniedError,
    ERROR_IO: WriteError,
    ERROR_TRACE: TraceError,
}


def candidates():
    """The places looked at, in order: (description, path or bare name)."""
    found = []
    env = os.environ.get(ENV_VAR)
    if env:
        found.append((f"${ENV_VAR}", env))
        return found  # an explicit choice is the only one
    here = Path(__file__).resolve().parent
    for name in _NAMES:
        found.append(("next to the package", str(here / name)))
    checkout = here.parent.parent
    for build in _BUILD_DIRS:
        for name in _NAMES:
            found.append(("the build tree", str(checkout / build / name)))
    for name in _NAMES:
        found.append(("the system's loader", name))
    return found


def _load():
    tried = []
    for where, path in candidates():
        is_file = os.sep in path or "/" in path
        if is_file and not os.path.exists(path):
            tried.append(f"{path} ({where}: no such file)")
            continue
        try:
            library = ctypes.CDLL(path)
        except OSError as error:
            tried.append(f"{path} ({where}: {error})")
            continue
        for name, (restype, argtypes) in _SIGNATURES.items():
            function = getattr(library, name)
            function.restype = restype
            function.argtypes = argtypes
        library.path = path
        return library
    raise LibraryNotFoundError(
        "libkestrum was not found. Build it (make native) or set "
        f"{ENV_VAR} to the library's path. Tried:\n  " + "\n  ".join(tried))


_library = None


def library():
    """The loaded library (loaded on first use)."""
    global _library
    if _library is None:
        _library = _load()
    return _library


def last_error():
    return library().kestrum_last_error().decode("utf-8", "replace")


def raise_error(code, context=""):
    """Raises the exception of the failed call's result `code` with the library's message,
    after `context` ("trace: ...") when given."""
    message = last_error()
    if context:
        message = f"{context}: {message}"
    raise _ERRORS.get(code, KestrumError)(message)


def check_range(name, value, low, high, unit=""):
    """`value` as an int when it is an int from `low` to `high`; else an ArgumentError that
    gives the range (ctypes would silently cut what does not fit)."""
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise ArgumentError(f"{name} is {low} to {high}{unit}, not {value!r}")
    return value


def check(code, context=""):
    """`code` when the call succeeded (0 or more), else raises as raise_error() does."""
    if code < 0:
        raise_error(code, context)
    return code
