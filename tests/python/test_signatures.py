"""The ctypes signatures of kestrum._library against the public headers: every function
include/kestrum/ declares has one, with its parameters' and result's types, and there is
none for anything else."""

import ctypes
import re
from pathlib import Path

import pytest

from kestrum import _library

INCLUDE = Path(__file__).resolve().parents[2] / "include" / "kestrum"

# The C types of the headers and the ctypes that pass them.
CTYPES = {
    "void": None,
    "int": ctypes.c_int,
    "int*": ctypes.POINTER(ctypes.c_int),
    "unsigned int": ctypes.c_uint,
    "signed char": ctypes.c_byte,
    "unsigned char": ctypes.c_ubyte,
    "long long": ctypes.c_longlong,
    "unsigned long long": ctypes.c_ulonglong,
    "size_t": ctypes.c_size_t,
    "const char*": ctypes.c_char_p,
    "unsigned int*": ctypes.POINTER(ctypes.c_uint),
    "const unsigned int*": ctypes.POINTER(ctypes.c_uint),
    "unsigned char*": ctypes.POINTER(ctypes.c_ubyte),
    "size_t*": ctypes.POINTER(ctypes.c_size_t),
    "kestrum_bench*": ctypes.c_void_p,
    "kestrum_bench**": ctypes.POINTER(ctypes.c_void_p),
    "kestrum_input_report*": ctypes.POINTER(_library.InputReportStruct),
    "kestrum_unit_report*": ctypes.POINTER(_library.UnitReportStruct),
    "kestrum_module_info*": ctypes.POINTER(_library.ModuleInfoStruct),
    "kestrum_edge*": ctypes.POINTER(_library.EdgeStruct),
    "kestrum_line_counts*": ctypes.POINTER(_library.LineCountsStruct),
}

_COMMENTS = re.compile(r"/\*.*?\*/|//[^\n]*", re.DOTALL)
_EXPORTED = re.compile(r"\bKESTRUM_API\s+([^;(]*?)\s*\b(\w+)\s*\(([^)]*)\)\s*;")
_MODULE_INTERFACE = re.compile(r"^(int)\s+(usb_\w+)\s*\(([^)]*)\)\s*;", re.MULTILINE)


def _type(text):
    """A C type as CTYPES writes it: "const  char *" -> "const char*"."""
    return re.sub(r"\s*\*", "*", " ".join(text.split()))


def _parameter_type(parameter):
    """The type of one parameter declaration: "const char* text" -> "const char*"."""
    return _type(re.sub(r"\w+\s*$", "", parameter.strip()))


def declarations():
    """{name: (result type, [parameter types])} of every function the headers declare:
    KESTRUM_API ones of kestrum.h and kestrum_virtual.h, the module interface of usb_io.h."""
    found = {}
    for header, pattern in [("kestrum.h", _EXPORTED), ("kestrum_virtual.h", _EXPORTED),
                            ("usb_io.h", _MODULE_INTERFACE)]:
        text = _COMMENTS.sub(" ", (INCLUDE / header).read_text())
        for result, name, parameters in pattern.findall(text):
            parameters = [] if parameters.strip() in ("", "void") else parameters.split(",")
            found[name] = (_type(result), [_parameter_type(p) for p in parameters])
    return found


DECLARED = declarations()


@pytest.mark.parametrize("name", sorted(DECLARED))
def test_every_declared_function_has_its_signature(name):
    result, parameters = DECLARED[name]
    assert name in _library._SIGNATURES, f"{name} is declared in include/kestrum/ but has no ctypes signature"
    restype, argtypes = _library._SIGNATURES[name]
    assert len(argtypes) == len(parameters), f"{name}: {len(parameters)} parameters declared, {len(argtypes)} in ctypes"
    assert [CTYPES[p] for p in parameters] == argtypes, f"{name}({', '.join(parameters)})"
    assert CTYPES[result] == restype, f"{name} returns {result}"


def test_no_signature_of_a_function_not_declared():
    assert sorted(set(_library._SIGNATURES) - set(DECLARED)) == []
