"""Faults of virtual modules, written as the pytest plugin and Bench(faults=...) take them:

    stuck-input=LINE:LEVEL   input line 0..7 held at 0 or 1
    broken-wire=OUTPUT       the wire from output 1..4 carries nothing
    unplug-after=N           the module unplugs after N more output reports
    fail-writes              every write to the module fails

optionally followed by @ID for a module other than the bench's first.
"""

from .errors import ArgumentError
from .identity import parse_product_id


def parse_fault(fault):
    """A fault as (kind, value, product ID or None); ArgumentError for anything else."""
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
            if not 0 < parsed < 2**64:
                raise ValueError
        elif name == "fail-writes" and not value:
            parsed = None
        else:
            raise ValueError
    except (ValueError, KeyError):
        raise ArgumentError(
            f"'{fault}' is not a fault; use stuck-input=LINE:LEVEL (line 0..7, level 0 or 1), "
            "broken-wire=OUTPUT (1..4), unplug-after=N (1 to 2**64-1) or fail-writes, optionally followed by "
            "@ID") from None
    return name, parsed, pid


def apply_fault(bench, fault):
    """Applies `fault` (see parse_fault) to a virtual module of `bench`: the one it names, else
    the bench's first."""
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
