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
  --kestrum-trace-dir=DIR   one trace per test: DIR/<run ID>/<test>.vcd and .jsonl, their
                            paths relative to DIR in the JUnit report as the properties
                            kestrum_trace and kestrum_trace_jsonl; each begins with the
                            units (product ID, serial) and each module's state, asked for
                            with an input request; the VCD holds up to three modules (the
                            module under test first), the JSON Lines every module's events
  --kestrum-db=PATH_OR_URL  every run, case and measurement in a results database (an SQLite
                            file or a postgresql:// URL; kestrum.results, docs/station.md)
  --kestrum-station=NAME    the station's name there (default: the host name)

Every session has a run ID, UTC time and a random part (20261215T101530Z-4f2a), printed
before the first test and in the JUnit report as the property kestrum_run_id. A run never
writes into another run's folder. <test> is the test's node ID with folders and "::" as
"__" (tests/a/test_x.py::test_y[1] -> tests__a__test_x.py__test_y[1]); a node ID that loses
characters on the way (or is long, or meets another's name) gets a short hash of itself.

Fixtures:
  kestrum_bench    the bench (one for the whole session), traced for the test
  kestrum_module   the module under test on it (a kestrum.Module)
  kestrum_measure  kestrum_measure(name, value, unit=None, low=None, high=None): a measured
                   value with its limits, in the JUnit report and the database; out of them fails

After every test that used them, whatever its outcome (failed, timed out by an exception,
interrupted with Ctrl+C, SIGTERM, SIGHUP or SIGQUIT), every output of every module used is
driven low, each unit on its own node; the JUnit property kestrum_outputs says how they were
left. Outputs that could not be driven low (a failed write, a module gone) are an error in
the teardown of that test, named again at the end of the run, and the run fails. A test
interrupted by Ctrl+C, SIGTERM, SIGHUP or SIGQUIT is an error in the report that says so
and how the outputs were left; the run ends interrupted. A second signal while the outputs
are driven low waits until that is done.

Bad options are refused before the first test, as usage errors (exit code 4) with one
line that names the option: a product ID the library does not read, a fault or a module
under test that is not on the simulated bench, a trace directory that cannot be created or
written to, a results database that cannot be opened or written, and a library that cannot
be loaded (checked when an option needs it or a selected test uses the fixtures, so that an
installed plugin leaves other projects' test runs alone). With the system's modules and none
of them the unit under test when the first test begins, the run says so once and stops.
"""

import dataclasses
import hashlib
import re
import secrets
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, List, Optional

import pytest

from . import _library, _recording, _signals
from ._signals import Terminated
from .bench import Bench, unit_name
from .errors import KestrumError, OutputsNotLowError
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
    serial: Optional[str]  # the unit under test among modules of its product ID; None: the first found
    trace_dir: Optional[Path]  # created and writable
    run_id: str
    given: bool  # any of the options: the plugin is in use even without its fixtures

    @property
    def run_dir(self):
        """This run's folder of traces (created), or None."""
        return self.trace_dir / self.run_id if self.trace_dir else None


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
    group.addoption("--kestrum-serial", metavar="SERIAL", default=None,
                    help="the unit under test, by the serial string it reports (kestrumctl list shows them)")
    group.addoption("--kestrum-trace-dir", metavar="DIR", default=None,
                    help="write one trace per test into a folder of this run's own: DIR/<run ID>/<test>.vcd "
                         "and .jsonl (the run ID, UTC time and a random part, is printed before the first test)")
    _recording.add_options(group)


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


def _new_run_id():
    return time.strftime("%Y%m%dT%H%M%SZ", time.gmtime()) + "-" + secrets.token_hex(2)


def _new_run_dir(directory, text):
    """A run ID whose folder in `directory` this run has just created, so no other run's."""
    for _ in range(100):
        run_id = _new_run_id()
        try:
            (directory / run_id).mkdir()
            return run_id
        except FileExistsError:
            continue
        except OSError as error:
            raise _usage_error("--kestrum-trace-dir", f"'{text}' cannot be written to: {error.strerror}") from None
    raise _usage_error("--kestrum-trace-dir", f"'{text}': no new run folder could be made in it")


def _read_options(config):
    """The options checked against each other and read as the bench will use them."""
    simulate = config.getoption("--kestrum-simulate")
    wiring = config.getoption("--kestrum-wiring")
    faults = config.getoption("--kestrum-fault")
    module = config.getoption("--kestrum-module")
    trace_dir = config.getoption("--kestrum-trace-dir")
    serial = config.getoption("--kestrum-serial")
    if serial is not None and not serial.strip():
        raise pytest.UsageError("kestrum: --kestrum-serial: the serial is empty")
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
    directory = _trace_dir(config, trace_dir) if trace_dir else None
    return _Options(simulated=simulated, wiring=wiring, faults=list(faults), module=module_id, serial=serial,
                    trace_dir=directory,
                    run_id=_new_run_dir(directory, trace_dir) if directory else _new_run_id(),
                    given=simulate is not None or module is not None or trace_dir is not None or serial is not None)


@dataclass
class _Run:
    """What the session's tests leave for its end: names of traces taken, lines to repeat."""
    names: Dict[str, str] = field(default_factory=dict)  # trace name -> node ID
    summary: List[str] = field(default_factory=list)
    unit_serial: Optional[str] = None  # of the unit under test, once a test has found it


_RUN = pytest.StashKey[_Run]()


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    # First, so that bad options are refused before other plugins set anything up.
    options = config.stash[_OPTIONS] = _read_options(config)
    config.stash[_RUN] = _Run()
    if _recording.configure(config, options.run_id, options.trace_dir):
        config.stash[_OPTIONS] = dataclasses.replace(options, given=True)


def _uses_fixtures(item):
    """The plugin's fixtures the test uses, the one it names first."""
    return [name for name in _FIXTURES if name in getattr(item, "fixturenames", ())]


@pytest.hookimpl(trylast=True)
def pytest_collection_modifyitems(session, config, items):
    # Last, on the tests left after every deselection: a run needs the library only when
    # one of them uses the fixtures.
    options = config.stash[_OPTIONS]
    user = next((item for item in items if _uses_fixtures(item)), None)
    if user is not None:
        _load_library(f"{user.nodeid} uses {_uses_fixtures(user)[0]}")
    if user is not None or options.given:
        where = f", traces in {options.run_dir}" if options.run_dir else ""
        system = "" if options.simulated else " (the system's modules)"
        _terminal_line(config, f"kestrum: run {options.run_id}{system}{where}")
        xml = config.stash.get(_junit_key(), None)
        if xml is not None:
            xml.add_global_property("kestrum_run_id", options.run_id)


def _junit_key():
    from _pytest.junitxml import xml_key  # the report record_testsuite_property writes to
    return xml_key


def _terminal_line(config, line):
    reporter = config.pluginmanager.get_plugin("terminalreporter")
    if reporter is not None:
        reporter.write_line(line)


# Ctrl+C, SIGTERM, SIGHUP and SIGQUIT wait until the block is done: driving the outputs
# low is not cut short by a second signal.
_signals_held = _signals.deferred


def pytest_report_header(config):
    options = config.stash[_OPTIONS]
    if options.simulated is None:
        # Nothing to say before the tests are known: a run that tests through other means
        # (labgrid's drivers on virtual modules, for one) never uses the system's modules;
        # the line of a run whose tests use the fixtures names them.
        return None
    text = "kestrum: virtual modules " + ",".join(label(p) for p in options.simulated)
    if options.wiring:
        text += ", " + options.wiring
    for fault in options.faults:
        text += ", fault " + fault
    return text


@pytest.fixture(scope="session")
def _kestrum_session_bench(pytestconfig):
    """The session's bench under kestrum_bench, closed at the end of the run."""
    options = pytestconfig.stash[_OPTIONS]
    # While the bench is open, SIGTERM (a CI job cancelled), SIGHUP (its terminal gone) and
    # SIGQUIT end the run as Ctrl+C does (the bench sees to it, kestrum.Terminated), so the
    # teardown still drives the outputs low.
    bench = Bench(simulate=options.simulated, wiring=options.wiring, faults=options.faults)
    yield bench
    try:
        bench.close()
    except OutputsNotLowError:
        pass  # each test that left them so has failed with it already


_UNSAFE = re.compile(r"[^A-Za-z0-9_.\[\]=+-]")
_LONGEST = 150  # characters of a trace name before its hash: file names end at 255 bytes


def _hash(nodeid):
    return hashlib.sha256(nodeid.encode()).hexdigest()[:8]


def _trace_name(nodeid, taken):
    """The test's node ID as a file name no other test of the run has (`taken`: name ->
    node ID, which gets this one): tests/a/test_x.py::test_y[1] -> tests__a__test_x.py__test_y[1].
    Characters file names do not take become "_"; then, or when the name is long or
    another test's, a short hash of the node ID follows it."""
    plain = nodeid.replace("::", "__").replace("/", "__")
    name = _UNSAFE.sub("_", plain)
    if name != plain or len(name) > _LONGEST or taken.get(name, nodeid) != nodeid:
        name = f"{name[:_LONGEST]}-{_hash(nodeid)}"
    unique, n = name, 1
    while taken.get(unique, nodeid) != nodeid:
        n += 1
        unique = f"{name}-{n}"
    taken[unique] = nodeid
    return unique


def _module_name(key):
    """A key of Bench.all_low_by_module() as messages name the module: "261", "261 (serial S)"."""
    return label(key) if isinstance(key, int) else unit_name(key)


def _outputs_text(state):
    """How the outputs were left: {module: None or why not low} as one line."""
    return "; ".join(f"module {_module_name(key)}: outputs 1-4 " + ("low" if why is None else f"not driven low ({why})")
                     for key, why in state.items()) or "no module used"


class _AfterTest:
    """Drives the outputs low after a test, once: in its teardown, or as soon as it is interrupted."""

    def __init__(self, bench, traced):
        self.bench = bench
        self.traced = traced
        self.state = None  # {pid: None or why its outputs are not low}
        self.reported = False  # the test's report says how the outputs were left

    def finish(self):
        with _signals_held():
            if self.state is None:
                self.state = self.bench.all_low_by_module()
            if self.traced:
                self.traced = False
                self.bench.stop_trace()
        return self.state


_AFTER = pytest.StashKey[_AfterTest]()


@pytest.fixture
def kestrum_bench(_kestrum_session_bench, request):
    """The bench of modules (a kestrum.Bench, one for the whole session: --kestrum-simulate's
    virtual modules, else the system's), traced for this test with --kestrum-trace-dir.
    After the test every output of every module used is driven low."""
    bench = _kestrum_session_bench
    options = request.config.stash[_OPTIONS]
    node = request.node
    node.user_properties.append(("kestrum_run_id", options.run_id))
    # The unit under test, as the report of every test names it.
    unit = next((m for m in bench.modules()
                 if m.pid == options.module and options.serial in (None, m.serial)), None)
    node.user_properties.append(("kestrum_product_id", label(options.module)))
    node.user_properties.append(("kestrum_serial", unit.serial if unit else ""))
    _unit_under_test(request, options, unit)
    traced = False
    if options.run_dir:
        name = _trace_name(node.nodeid, request.config.stash[_RUN].names)
        vcd, jsonl = options.run_dir / f"{name}.vcd", options.run_dir / f"{name}.jsonl"
        # The VCD holds at most three modules with their outputs (64 wires): the module
        # under test first where more are simulated; the JSON Lines hold every module's events.
        modules = bench.simulated or [options.module]
        if len(modules) > 3:
            modules = [options.module] + [pid for pid in modules if pid != options.module][:2]
        bench.start_trace(vcd=vcd, jsonl=jsonl, modules=modules)
        traced = True
        for key, path in (("kestrum_trace", vcd), ("kestrum_trace_jsonl", jsonl)):
            node.user_properties.append((key, path.relative_to(options.trace_dir).as_posix()))
    after = node.stash[_AFTER] = _AfterTest(bench, traced)
    yield bench
    if after.reported:  # interrupted: said so in its report already
        return
    state = after.finish()
    after.reported = True
    node.user_properties.append(("kestrum_outputs", _outputs_text(state)))
    lines = []
    for key, why in state.items():
        if why is not None:
            node.user_properties.append(("kestrum_outputs_not_low", why))
            lines.append(f"module {_module_name(key)}: outputs 1, 2, 3, 4 could not be driven low after "
                         f"{node.nodeid}: {why}")
    if lines:
        request.config.stash[_RUN].summary.extend(lines)
        pytest.fail("\n".join(lines), pytrace=False)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    outcome = yield
    interrupt = outcome.excinfo[1] if outcome.excinfo else None
    if isinstance(interrupt, KeyboardInterrupt) and _uses_fixtures(item):
        with _signals_held():
            _report_interrupted(item, interrupt)


def _report_interrupted(item, interrupt):
    """Drives the outputs low now and reports the test as an error that says it was
    interrupted and how the outputs were left (the run then ends as interrupted)."""
    how = f"by {interrupt.name}" if isinstance(interrupt, Terminated) else "by Ctrl+C (KeyboardInterrupt)"
    after = item.stash.get(_AFTER, None)
    if after is None:
        state_text = "the test had not reached its modules"
    else:
        try:
            state_text = _outputs_text(after.finish())
        except KestrumError as error:
            state_text = _outputs_text(after.state or {}) + f"; {error}"
        after.reported = True
    line = f"{item.nodeid} interrupted {how} while it ran; {state_text}"
    item.user_properties.append(("kestrum_outputs", state_text))
    item.config.stash[_RUN].summary.append(line)
    report = pytest.TestReport(item.nodeid, item.location, {name: 1 for name in item.keywords}, "failed",
                               line, "teardown", user_properties=item.user_properties)
    item.ihook.pytest_runtest_logreport(report=report)


def pytest_terminal_summary(terminalreporter, config):
    lines = config.stash[_RUN].summary
    if lines:
        terminalreporter.section("kestrum: outputs", sep="-")
        for line in lines:
            terminalreporter.write_line(f"kestrum: {line}")


def _unit_under_test(request, options, unit):
    """Notes the unit under test for the results database; with the system's modules and
    none of them the unit under test when the run's first test begins, stops the run
    there, saying so once (there is nothing to test, and every test would fail)."""
    run = request.config.stash[_RUN]
    nodeid = request.node.nodeid
    if unit is not None and run.unit_serial is None:
        run.unit_serial = unit.serial
    # A unit gone halfway through the run is still the one under test.
    _recording.note_unit(request.config, nodeid, options.module,
                         unit.serial if unit else run.unit_serial if run.unit_serial is not None else options.serial)
    if unit is not None or run.unit_serial is not None or options.simulated is not None:
        return
    which = f"module {label(options.module)}" + (f" with serial {options.serial}" if options.serial else "")
    line = f"kestrum: no {which} found: nothing to test (plug the unit in; kestrumctl list shows the modules)"
    _recording.note_stopped(request.config, nodeid, line)
    pytest.exit(line, returncode=pytest.ExitCode.TESTS_FAILED)


@pytest.fixture
def kestrum_measure(request):
    """kestrum_measure(name, value, unit=None, low=None, high=None): records a measured
    value with its unit and limits (either may be None) for the test, in the JUnit
    properties (kestrum_measurement) and the results database; a value outside its limits
    (or not a number) fails the test, naming the value and the limit it broke. Returns the
    value."""
    return _recording.measurer(request)


@pytest.fixture
def kestrum_module(kestrum_bench, request):
    """The module under test on kestrum_bench (a kestrum.Module): --kestrum-module, else the
    first simulated module, else 261; with --kestrum-serial, that unit."""
    options = request.config.stash[_OPTIONS]
    return kestrum_bench.module(options.module, serial=options.serial)
