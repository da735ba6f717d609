"""pytest plugin: a bench of modules for every test, a trace per test, outputs low after it.

Load it with ``pytest -p kestrum.pytest_plugin``; an installed kestrum package registers it
by itself (entry point ``pytest11``).

Options:
  --kestrum-simulate=LIST   virtual modules (261,289 or 0x261), instead of the system's
  --kestrum-wiring=loopback virtual modules: output N wired to input line N-1
  --kestrum-fault=FAULT      a fault of a virtual module, repeatable (see Bench.apply_fault):
                            stuck-input=LINE:LEVEL, broken-wire=OUTPUT, unplug-after=N,
                            fail-writes; @ID names another module than the first
  --kestrum-module=ID       the module under test (default: the first simulated, else 261)
  --kestrum-trace-dir=DIR   one trace per test: DIR/<test>.vcd and DIR/<test>.jsonl, their
                            paths in the JUnit report as the properties kestrum_trace and
                            kestrum_trace_jsonl

Fixtures:
  kestrum_bench    the bench (one for the whole session), traced for the test
  kestrum_module   the module under test on it (a kestrum.Module)

After every test that used them, whatever its outcome (failed, timed out by an exception,
interrupted with Ctrl+C or SIGTERM), every output of every module used is driven low.

Bad options are refused before the first test, as usage errors (exit code 4) with one
line that names the option: a product ID the library does not read, a fault or a module
under test that is not on the simulated bench, a trace directory that cannot be created or
written to, and a library that cannot be loaded (checked when an option needs it or a
selected test uses the fixtures, so that an installed plugin leaves other projects' test
runs alone).
"""

import re
import signal
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import List, Optional

import pytest

from . import _library
from .bench import Bench
from .errors import KestrumError
from .faults import parse_fault
from .identity import label, parse_product_id, parse_product_list

_FIXTURES = ("kestrum_module", "kestrum_bench")  # kestrum_module first: the one a test names


@dataclass(frozen=True)
class _Options:
    """The plugin's options, read once."""
    simulated: Optional[List[int]]  # the virtual bench's product IDs; None: the system's modules
    wiring: Optional[str]
    faults: List[str]
    module: int  # the module under test
    trace_dir: Optional[Path]  # created and writable


_OPTIONS = pytest.StashKey[_Options]()


def pytest_addoption(parser):
    group = parser.getgroup("kestrum", "USB I/O modules (kestrum)")
    group.addoption("--kestrum-simulate", metavar="LIST", default=None,
                    help="test virtual modules with these product IDs (261,289 or 0x261) instead of the system's")
    group.addoption("--kestrum-wiring", metavar="WIRING", default=None, choices=["loopback"],
                    help="wire the virtual modules' output N to input line N-1 (loopback)")
    group.addoption("--kestrum-fault", metavar="FAULT", action="append", default=[],
                    help="a fault of a virtual module, repeatable: stuck-input=LINE:LEVEL, broken-wire=OUTPUT, "
                         "unplug-after=N, fail-writes (add @ID for another module than the first)")
    group.addoption("--kestrum-module", metavar="ID", default=None,
                    help="the module under test (default: the first simulated module, else 261)")
    group.addoption("--kestrum-trace-dir", metavar="DIR", default=None,
                    help="write one trace per test there: <test>.vcd and <test>.jsonl")


def _usage_error(what, error):
    """The one line a refused option gets: "kestrum: WHAT: message"."""
    return pytest.UsageError(f"kestrum: {what}: {' '.join(str(error).split())}")


def _load_library(needed_by):
    """Loads libkestrum now, for `needed_by` (an option, a test), or refuses the run."""
    try:
        _library.library()
    except KestrumError as error:
        raise _usage_error(needed_by, error) from None


def _read(option, text, parse):
    """parse(text), or the run refused with why `option` is wrong."""
    try:
        return parse(text)
    except KestrumError as error:
        raise _usage_error(option, error) from None


def _trace_dir(config, text):
    """The trace directory, created when missing and tried with a file."""
    directory = (config.invocation_params.dir / text).resolve()
    try:
        directory.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise _usage_error("--kestrum-trace-dir", f"'{text}' cannot be created: {error.strerror}") from None
    try:
        with tempfile.TemporaryFile(dir=directory):
            pass
    except OSError as error:
        raise _usage_error("--kestrum-trace-dir", f"'{text}' cannot be written to: {error.strerror}") from None
    return directory


def _read_options(config):
    """The options checked against each other and read as the bench will use them."""
    simulate = config.getoption("--kestrum-simulate")
    wiring = config.getoption("--kestrum-wiring")
    faults = config.getoption("--kestrum-fault")
    module = config.getoption("--kestrum-module")
    trace_dir = config.getoption("--kestrum-trace-dir")
    if simulate is None and (wiring or faults):
        raise pytest.UsageError("kestrum: --kestrum-wiring and --kestrum-fault need --kestrum-simulate")
    if simulate is not None or module is not None:  # product IDs are read by the library
        _load_library("--kestrum-simulate" if simulate is not None else "--kestrum-module")
    simulated = None
    if simulate is not None:
        simulated = _read("--kestrum-simulate", simulate or "261", parse_product_list)
    on_bench = f"the simulated bench ({','.join(label(p) for p in simulated)})" if simulated else ""
    for fault in faults:
        pid = _read("--kestrum-fault", fault, parse_fault)[2]
        if pid is not None and pid not in simulated:
            raise _usage_error("--kestrum-fault", f"'{fault}' names module {label(pid)}, which is not on {on_bench}")
    if module is None:
        module_id = simulated[0] if simulated else 0x261
    else:
        module_id = _read("--kestrum-module", module, parse_product_id)
        if simulated and module_id not in simulated:
            raise _usage_error("--kestrum-module", f"module {label(module_id)} is not on {on_bench}")
    return _Options(simulated=simulated, wiring=wiring, faults=list(faults), module=module_id,
                    trace_dir=_trace_dir(config, trace_dir) if trace_dir else None)


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    # First, so that bad options are refused before other plugins set anything up.
    config.stash[_OPTIONS] = _read_options(config)


@pytest.hookimpl(trylast=True)
def pytest_collection_modifyitems(session, config, items):
    # Last, on the tests left after every deselection: a run needs the library only when
    # one of them uses the fixtures.
    for item in items:
        used = [name for name in _FIXTURES if name in getattr(item, "fixturenames", ())]
        if used:
            _load_library(f"{item.nodeid} uses {used[0]}")
            return


def _terminate(signum, frame):
    raise KeyboardInterrupt(f"signal {signum}")


def pytest_report_header(config):
    options = config.stash[_OPTIONS]
    if options.simulated is None:
        return "kestrum: the system's modules"
    text = "kestrum: virtual modules " + ",".join(label(p) for p in options.simulated)
    if options.wiring:
        text += ", " + options.wiring
    for fault in options.faults:
        text += ", fault " + fault
    return text


@pytest.fixture(scope="session")
def _kestrum_session_bench(pytestconfig):
    options = pytestconfig.stash[_OPTIONS]
    bench = Bench(simulate=options.simulated, wiring=options.wiring, faults=options.faults)
    # While the bench is open, SIGTERM (a CI job cancelled) ends the run as Ctrl+C does,
    # so the teardown still drives the outputs low.
    previous = None
    if signal.getsignal(signal.SIGTERM) is signal.SIG_DFL:
        previous = signal.signal(signal.SIGTERM, _terminate)
    try:
        yield bench
    finally:
        try:
            bench.close()
        finally:
            if previous is not None:
                signal.signal(signal.SIGTERM, previous)


def _trace_name(item):
    """The test's file stem and name, safe as a file name: test_module.test_output[1]."""
    name = f"{Path(str(item.path)).stem}.{item.name}"
    return re.sub(r"[^A-Za-z0-9_.\[\]=+-]", "_", name)


@pytest.fixture
def kestrum_bench(_kestrum_session_bench, request):
    bench = _kestrum_session_bench
    options = request.config.stash[_OPTIONS]
    traced = False
    if options.trace_dir:
        base = options.trace_dir / _trace_name(request.node)
        vcd, jsonl = base.with_name(base.name + ".vcd"), base.with_name(base.name + ".jsonl")
        modules = bench.simulated or [options.module]
        bench.start_trace(vcd=vcd, jsonl=jsonl, modules=modules)
        traced = True
        request.node.user_properties.append(("kestrum_trace", str(vcd)))
        request.node.user_properties.append(("kestrum_trace_jsonl", str(jsonl)))
    try:
        yield bench
    finally:
        problems = bench.all_low()
        if traced:
            bench.stop_trace()
        for problem in problems:
            request.node.user_properties.append(("kestrum_outputs_not_low", problem))


@pytest.fixture
def kestrum_module(kestrum_bench, request):
    return kestrum_bench.module(request.config.stash[_OPTIONS].module)
