"""The pytest plugin's results database and measurements (--kestrum-db, --kestrum-station,
kestrum_measure); kestrum.pytest_plugin registers it. The run's row is written before the
first test (a database that cannot be opened or written refuses the run, exit code 4), each
case with its measurements as its teardown ends, the run's end and the unit's verdict last.
A write that fails mid-run says so at once and in the summary, stops the run after the test
that is running, and fails it."""

import math
import socket

import pytest

from . import results

_PLUGIN_NAME = "kestrum-results"


def add_options(group):
    group.addoption("--kestrum-db", metavar="PATH_OR_URL", default=None,
                    help="record every run, case and measurement in this results database: an SQLite file "
                         "or a postgresql:// URL")
    group.addoption("--kestrum-station", metavar="NAME", default=None,
                    help="the station's name in the results database (default: the host name)")


def _tool_version():
    import kestrum
    try:
        return kestrum.__version__
    except Exception:  # noqa: BLE001 - a version the library cannot tell is left unknown
        return None


def configure(config, run_id, trace_dir):
    """Opens the results database and writes the run's row, or refuses the run; registers
    the recorder. Returns whether the options were given."""
    target = config.getoption("--kestrum-db")
    station = config.getoption("--kestrum-station")
    if target is None:
        if station is not None:
            raise pytest.UsageError("kestrum: --kestrum-station needs --kestrum-db")
        config.pluginmanager.register(_Measurements(), _PLUGIN_NAME)
        return False
    if station is not None and not station.strip():
        raise pytest.UsageError("kestrum: --kestrum-station: the name is empty")
    if not target.strip():
        raise pytest.UsageError("kestrum: --kestrum-db: the database is empty")
    if not results.is_url(target):
        target = str((config.invocation_params.dir / target).resolve())
    if config.getoption("collectonly", False):  # runs nothing: nothing to record
        config.pluginmanager.register(_Measurements(), _PLUGIN_NAME)
        return True
    try:
        recorder = results.Recorder(target, station or socket.gethostname(), run_id, _tool_version())
        recorder.open()
    except results.ResultsError as error:
        raise pytest.UsageError(f"kestrum: --kestrum-db: {' '.join(str(error).split())}") from None
    config.pluginmanager.register(_Recording(recorder, trace_dir), _PLUGIN_NAME)
    return True


def _plugin(config):
    return config.pluginmanager.get_plugin(_PLUGIN_NAME)


def note_unit(config, nodeid, product_id, serial):
    """The unit under test of the test `nodeid` (its case is recorded with it)."""
    plugin = _plugin(config)
    if plugin is not None:
        plugin.units[nodeid] = (product_id, serial)


def note_stopped(config, nodeid, message):
    """The run stops before `nodeid` could run, for `message`: recorded as its case, an error."""
    plugin = _plugin(config)
    if plugin is not None:
        plugin.stopped = (nodeid, message)


def _number(what, value):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"kestrum_measure: {what} must be a number, not {value!r}")
    return float(value)


def _text(value, unit):
    return f"{value:.6g}" + (f" {unit}" if unit else "")


def measurer(request):
    """The function kestrum_measure gives a test."""
    plugin = _plugin(request.config)
    node = request.node

    def measure(name, value, unit=None, low=None, high=None):
        if not isinstance(name, str) or not name.strip():
            raise TypeError(f"kestrum_measure: the name must be a non-empty string, not {name!r}")
        value = _number("the value", value)
        low = None if low is None else _number("the low limit", low)
        high = None if high is None else _number("the high limit", high)
        if any(limit is not None and math.isnan(limit) for limit in (low, high)):
            raise ValueError(f"kestrum_measure: {name}: a limit is not a number (no value would break it)")
        if low is not None and high is not None and low > high:
            raise ValueError(f"kestrum_measure: {name}: the low limit {low:g} is above the high limit {high:g}")
        verdict = results.limit_verdict(value, low, high)
        limits = f"[{'-' if low is None else _text(low, unit)}, {'-' if high is None else _text(high, unit)}]"
        node.user_properties.append(("kestrum_measurement", f"{name} = {_text(value, unit)} {limits}: {verdict}"))
        if plugin.keeps and not math.isnan(value):  # the case's message says so; the table holds numbers
            plugin.measured.setdefault(node.nodeid, []).append(
                dict(name=name, value=value, unit=unit, low=low, high=high, verdict=verdict))
        if verdict == "pass":
            return value
        if math.isnan(value):
            broke = "is not a number"
        elif low is not None and value < low:
            broke = f"is below its low limit {_text(low, unit)}"
        else:
            broke = f"is above its high limit {_text(high, unit)}"
        raise pytest.fail.Exception(f"{name} = {_text(value, unit)} {broke}", pytrace=False)
    return measure


class _Measurements:
    """Without a database: measurements go to the JUnit properties only."""

    keeps = False  # measurements are kept for the database

    def __init__(self):
        self.measured = {}  # node ID -> its measurements not yet written
        self.units = {}  # node ID -> (product ID, serial)
        self.stopped = None  # (node ID, why) of a run that stopped before that test


def _message(report):
    if report.outcome == "skipped" and hasattr(report, "wasxfail"):
        return f"expected to fail: {report.wasxfail}" if report.wasxfail else "expected to fail"
    longrepr = report.longrepr
    if longrepr is None:
        return None
    if isinstance(longrepr, tuple):  # a skip: (file, line, reason)
        return str(longrepr[2])
    crash = getattr(longrepr, "reprcrash", None)
    return crash.message if crash is not None else str(longrepr)


def _case(reports):
    """(outcome, message) of a case from its reports: setup, call, teardown."""
    by_when = {report.when: report for report in reports}
    setup, call, teardown = by_when.get("setup"), by_when.get("call"), by_when.get("teardown")
    messages = [m for m in (_message(r) for r in reports if r.outcome != "passed") if m]
    message = "\n".join(messages) or None
    if setup is not None and setup.failed:
        return "error", message
    if call is not None and call.failed:
        return "failed", message
    if any(r.skipped for r in reports):
        return "skipped", message
    if teardown is not None and teardown.failed:
        return "error", message
    if call is None:  # stopped before it could run
        return "error", message or "the test did not run"
    return "passed", message


class _Recording(_Measurements):
    """Writes the run as it goes (the recorder's every write is committed)."""

    keeps = True

    def __init__(self, recorder, trace_dir):
        super().__init__()
        self.recorder = recorder
        self.trace_dir = trace_dir
        self.reports = {}  # node ID -> its reports so far
        self.broken = None  # the line that says a write failed
        self.session = None

    def _failed(self, error):
        self.broken = f"kestrum: results database: {' '.join(str(error).split())}; the run is stopped"
        reporter = self.session.config.pluginmanager.get_plugin("terminalreporter") if self.session else None
        if reporter is not None:
            reporter.write_line("")
            reporter.write_line(self.broken, red=True, bold=True)
        if self.session is not None:
            self.session.shouldfail = self.broken

    @pytest.hookimpl(tryfirst=True)
    def pytest_sessionstart(self, session):
        self.session = session

    @pytest.hookimpl(trylast=True)
    def pytest_collection_modifyitems(self, session, config, items):
        try:
            self.recorder.set_total(len(items))
        except results.ResultsError as error:
            raise pytest.UsageError(f"kestrum: --kestrum-db: {' '.join(str(error).split())}") from None
        _terminal_line(config, f"kestrum: results in {results.describe(self.recorder.target)}, "
                               f"station {self.recorder.station_name}")

    def pytest_runtest_logreport(self, report):
        self.reports.setdefault(report.nodeid, []).append(report)
        if report.when == "teardown":
            self._write(report.nodeid, report.user_properties)

    def _write(self, nodeid, properties):
        reports = self.reports.pop(nodeid, [])
        if self.broken:
            return
        outcome, message = _case(reports)
        props = dict(properties)
        traces = [str(self.trace_dir / props[key]) if self.trace_dir else props[key]
                  for key in ("kestrum_trace", "kestrum_trace_jsonl") if key in props]
        try:
            unit = self.units.get(nodeid)
            unit_id = self.recorder.unit(*unit) if unit else None
            self.recorder.case(nodeid, outcome, message=message, duration_s=sum(r.duration for r in reports),
                               trace_files=traces, outputs_left=props.get("kestrum_outputs"), unit=unit_id,
                               measurements=self.measured.pop(nodeid, []))
        except results.ResultsError as error:
            self._failed(error)

    @pytest.hookimpl(trylast=True)
    def pytest_sessionfinish(self, session, exitstatus):
        if self.stopped and not self.broken:
            nodeid, why = self.stopped
            try:
                unit = self.units.get(nodeid)
                self.recorder.case(nodeid, "error", message=why,
                                   unit=self.recorder.unit(*unit) if unit else None)
            except results.ResultsError as error:
                self._failed(error)
        interrupted = exitstatus == pytest.ExitCode.INTERRUPTED and not self.stopped
        outcome = "interrupted" if interrupted else "passed" if exitstatus == 0 and not self.broken else "failed"
        try:
            self.recorder.end(outcome, interrupted=interrupted)
        except results.ResultsError as error:
            self._failed(error)
        finally:
            self.recorder.close()
        if self.broken and session.exitstatus == 0:
            session.exitstatus = pytest.ExitCode.TESTS_FAILED

    def pytest_terminal_summary(self, terminalreporter):
        if self.broken:
            terminalreporter.section("kestrum: results database", sep="-", red=True)
            terminalreporter.write_line(self.broken, red=True, bold=True)


def _terminal_line(config, line):
    reporter = config.pluginmanager.get_plugin("terminalreporter")
    if reporter is not None:
        reporter.write_line(line)

