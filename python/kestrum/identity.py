"""Product IDs: read by the library, as every Kestrum tool reads them, and written as the
module list writes them."""

import ctypes

from . import _library as lib
from .errors import ArgumentError

# The most modules a virtual bench has.
MAX_MODULES = 256


def _text(value):
    """The text the library reads for `value`: a str as it is, an int in hexadecimal. A str
    with a NUL character is refused: the library would stop reading there."""
    if isinstance(value, str):
        if "\0" in value:
            raise ArgumentError(f"{value!r} is not a product ID")
        return value
    if isinstance(value, int) and not isinstance(value, bool):
        if value < 0:
            raise ArgumentError(f"{value} is not a product ID: product IDs are 1 to 0xFFFF")
        return f"0x{value:X}"
    raise ArgumentError(f"{value!r} is not a product ID: give an int (0x261) or a str (\"261\", \"0x261\")")


def parse_product_id(value):
    """A product ID as an int (0x261), or as text the way the module list writes it
    ("261", "26A") or in hexadecimal ("0x261"). Raises ArgumentError with the library's
    message for anything else.

    >>> [hex(parse_product_id(v)) for v in (0x261, "261", "26A", "0x26a")]
    ['0x261', '0x261', '0x26a', '0x26a']
    """
    pid = ctypes.c_uint(0)
    lib.check(lib.library().kestrum_parse_product_id(_text(value).encode(), ctypes.byref(pid)))
    return pid.value


def parse_product_list(value):
    """Product IDs of a virtual bench, in order: a comma-separated str ("261,289") or a
    list of ints and strs ([0x261, "289"]). Each once, 1 to 256 of them; ArgumentError
    with the library's message otherwise."""
    if isinstance(value, str):
        text = _text(value)
    else:
        try:
            texts = [_text(item) for item in value]
        except TypeError:
            raise ArgumentError(f"{value!r} is not a list of product IDs") from None
        if not texts:
            raise ArgumentError("simulate needs at least one product ID")
        for item in texts:
            if "," in item:
                parse_product_id(item)  # one list item is one product ID: refused with its message
        text = ",".join(texts)
    ids = (ctypes.c_uint * MAX_MODULES)()
    count = ctypes.c_size_t(0)
    lib.check(lib.library().kestrum_parse_product_list(text.encode(), ids, MAX_MODULES, ctypes.byref(count)))
    return list(ids[:count.value])


def label(pid):
    """The product ID as the module list writes it: 0x261 -> "261"."""
    return f"{pid:X}"
