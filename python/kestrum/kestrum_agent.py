"""The exporter's half of a NetworkKestrumModule: loaded by kestrum.labgrid's drivers into
labgrid's agent, which they start on the exporter over labgrid's SSH connection. It holds
one bench for the client's session, opened by open() and closed by close() or when the
agent ends: the client's last driver deactivated, or the client gone (killed, its
connection lost), when labgrid's agent reads the end of its input. Closing drives every
output low.

Every method answers {"result": ...} or, for a failure of the package, {"error": the
KestrumError subclass's name, "message": its message}, so that the client raises the same
exception. Runs in the exporter's Python, with the kestrum package installed there.
"""

import atexit

import kestrum

_session = {}  # "bench", "module", "pid": the session's, while open


def _answer(function):
    def call(*args, **kwargs):
        try:
            return {"result": function(*args, **kwargs)}
        except kestrum.KestrumError as error:
            return {"error": type(error).__name__, "message": str(error)}
    return call


def _module():
    if "module" not in _session:
        raise kestrum.StateError("the agent holds no module: open() first")
    return _session["module"]


def _report(report):
    return {"pid": report.pid, "status": report.status, "button": report.button, "mask": report.mask,
            "count": report.count, "t": report.t}


def open_module(product_id, serial, simulate, wiring, trace):
    """Opens the session's bench: a virtual module (simulate) or the system's, and the module
    `product_id` (the unit `serial`, when given) on it; `trace`: a JSON Lines file on the
    exporter that records the session (replaced)."""
    if "bench" in _session:
        raise kestrum.StateError("the agent holds a bench already")
    pid = kestrum.parse_product_id(product_id)
    bench = kestrum.Bench(simulate=[pid]) if simulate else kestrum.Bench()
    try:
        if simulate:
            virtual = bench.virtual(pid)
            if serial:
                virtual.set_serial(serial)
            if wiring == "loopback":
                virtual.loopback()
        module = bench.module(pid, serial=serial or None)
        module.search()
        if trace:
            bench.start_trace(jsonl=trace, modules=[pid], replace=True)
    except BaseException:
        bench.close()
        raise
    _session.update(bench=bench, module=module, pid=pid)
    return module.name


def close_module():
    """Drives the outputs low and closes the bench (nothing when none is open)."""
    bench = _session.pop("bench", None)
    _session.clear()
    if bench is not None:
        bench.close()


def high(output):
    _module().high(output)


def low(output):
    _module().low(output)


def blink(output, high_tenths, low_tenths):
    _module().blink(output, high_tenths, low_tenths)


def all_low():
    _module().all_low()


def request_input(timeout):
    return _report(_module().request_input(timeout))


def watch_edges(debounce):
    _module().watch_edges(debounce)


def wait_edge(line, edge, timeout):
    found = _module().wait_edge(line, edge, timeout)
    return {"pid": found.pid, "line": found.line, "edge": found.edge, "level": found.level, "t": found.t}


def edge_counts(line):
    counts = _module().edge_counts(line)
    return [counts.rising, counts.falling, counts.glitches]


def _close_at_exit():
    try:
        close_module()
    except kestrum.KestrumError:
        pass  # nobody is left to tell: the client has gone


atexit.register(_close_at_exit)

methods = {name: _answer(function) for name, function in {
    "open": open_module, "close": close_module, "high": high, "low": low, "blink": blink,
    "all_low": all_low, "request_input": request_input, "watch_edges": watch_edges,
    "wait_edge": wait_edge, "edge_counts": edge_counts}.items()}
