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
"""

import re
import signal
from pathlib import Path

import pytest

from .bench import Bench
from .faults import parse_fault
from .identity import parse_product_id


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


def _simulated(config):
    text = config.getoption("--kestrum-simulate")
    if text is None:
        return None
    return [parse_product_id(item) for item in text.split(",")] if text.strip() else [0x261]


def pytest_configure(config):
    try:
        simulated = _simulated(config)
        module = config.getoption("--kestrum-module")
        if module is not None:
            parse_product_id(module)
        for fault in config.getoption("--kestrum-fault"):
            parse_fault(fault)
    except ValueError as error:
        raise pytest.UsageError(f"kestrum: {error}")
    if simulated is None and (config.getoption("--kestrum-wiring") or config.getoption("--kestrum-fault")):
        raise pytest.UsageError("kestrum: --kestrum-wiring and --kestrum-fault need --kestrum-simulate")


def _terminate(signum, frame):
    raise KeyboardInterrupt(f"signal {signum}")


def pytest_report_header(config):
    simulated = _simulated(config)
    if simulated is None:
        return "kestrum: the system's modules"
    text = "kestrum: virtual modules " + ",".join(f"{p:X}" for p in simulated)
    if config.getoption("--kestrum-wiring"):
        text += ", " + config.getoption("--kestrum-wiring")
    for fault in config.getoption("--kestrum-fault"):
        text += ", fault " + fault
    return text


@pytest.fixture(scope="session")
def _kestrum_session_bench(pytestconfig):
    simulated = _simulated(pytestconfig)
    bench = Bench(simulate=simulated, wiring=pytestconfig.getoption("--kestrum-wiring"),
                  faults=pytestconfig.getoption("--kestrum-fault"))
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
    trace_dir = request.config.getoption("--kestrum-trace-dir")
    traced = False
    if trace_dir:
        directory = Path(trace_dir).resolve()
        directory.mkdir(parents=True, exist_ok=True)
        base = directory / _trace_name(request.node)
        vcd, jsonl = base.with_name(base.name + ".vcd"), base.with_name(base.name + ".jsonl")
        modules = bench.simulated or [_module_id(request.config)]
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


def _module_id(config):
    module = config.getoption("--kestrum-module")
    if module is not None:
        return parse_product_id(module)
    simulated = _simulated(config)
    return simulated[0] if simulated else 0x261


@pytest.fixture
def kestrum_module(kestrum_bench, request):
    return kestrum_bench.module(_module_id(request.config))
