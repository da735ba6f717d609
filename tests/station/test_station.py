"""kestrum-station's queries and server, against results databases written by hand
(results_db.py, laid out as the plugin's)."""

import datetime
import http.client
import json
import os
import re
import subprocess
import sys
import threading
from pathlib import Path

import pytest

from kestrum.station import queries
from kestrum.station.server import StationServer
from results_db import ResultsDb

UTC = datetime.timezone.utc


@pytest.fixture
def db(tmp_path):
    return ResultsDb(str(tmp_path / "results.db"))


def snapshot(db, station="line-1", now=None):
    reader = queries.connect(db.path)
    try:
        return queries.snapshot(reader, station, now)
    finally:
        reader.close()


@pytest.mark.parametrize("outcome, interrupted, verdict, shown", [
    (None, False, None, "TESTING"),             # no end yet: still running
    ("passed", False, "pass", "PASS"),
    ("failed", False, "fail", "FAIL"),
    ("passed", False, "fail", "FAIL"),          # the unit's verdict decides
    ("failed", False, None, "FAIL"),            # a run that ended without one: its outcome
    ("passed", False, None, "PASS"),
    ("interrupted", True, "fail", "INTERRUPTED"),
])
def test_the_verdict_shown_is_the_latest_runs(db, outcome, interrupted, verdict, shown):
    older = db.run("line-1", 2)
    db.end(older, "passed", db.unit(older, 0x261, "M0261A"), "pass")
    run = db.run("line-1", 2)
    unit = db.unit(run, 0x261, "M0261B")
    if outcome is not None:
        db.end(run, outcome, unit, verdict, interrupted)
    state = snapshot(db)
    assert (state["verdict"], state["unit"]["serial"], state["run"]["running"]) == (shown, "M0261B", outcome is None)


def test_progress_counts_the_cases_of_the_stations_latest_run_only(db):
    old = db.run("line-1", 3)
    for name in "abc":
        db.case(old, None, f"t.py::test_{name}", "passed")
    run = db.run("line-1", 5)
    unit = db.unit(run, 0x289, "M0289A")
    db.case(run, unit, "t.py::test_a", "passed")
    db.case(run, unit, "t.py::test_b", "skipped")
    other = db.run("line-2", 4)  # another station, started later
    db.case(other, None, "t.py::test_a", "passed")
    state = snapshot(db)
    assert (state["run"]["tests_done"], state["run"]["tests_total"]) == (2, 5)
    assert state["unit"] == {"serial": "M0289A", "product_id": 0x289, "verdict": None}
    assert snapshot(db, "line-2")["run"]["tests_done"] == 1


def test_failures_carry_their_messages_and_measurements(db):
    run = db.run("line-1", 3)
    unit = db.unit(run, 0x261, "M0261A")
    passed = db.case(run, unit, "t.py::test_a", "passed")
    db.measurement(passed, "supply", 5.0, "V", 4.5, 5.5)
    failed = db.case(run, unit, "t.py::test_b", "failed", "loop-back delay 12.5 ms is above 10 ms")
    db.measurement(failed, "loop-back delay", 12.5, "ms", None, 10.0, "fail")
    db.case(run, unit, "t.py::test_c", "error", "module 261 not found")
    db.end(run, "failed", unit, "fail")
    assert snapshot(db)["failures"] == [
        {"node_id": "t.py::test_b", "outcome": "failed", "message": "loop-back delay 12.5 ms is above 10 ms",
         "measurements": [{"name": "loop-back delay", "value": 12.5, "unit": "ms", "low": None, "high": 10.0,
                           "verdict": "fail"}]},
        {"node_id": "t.py::test_c", "outcome": "error", "message": "module 261 not found", "measurements": []},
    ]


def test_the_yield_counts_todays_units_with_a_verdict(db):
    now = datetime.datetime(2027, 1, 4, 18, 30, tzinfo=UTC)
    yesterday = now - datetime.timedelta(days=1)
    for serial, verdict, when, station in [("A", "pass", now, "line-1"), ("B", "fail", now, "line-1"),
                                           ("C", "pass", now, "line-1"), ("D", "pass", yesterday, "line-1"),
                                           ("E", "fail", now, "line-2")]:
        run = db.run(station, 1, started_at=when)
        db.end(run, "passed" if verdict == "pass" else "failed", db.unit(run, 0x261, serial), verdict)
    db.unit(db.run("line-1", 1, started_at=now), 0x261, "F")  # still running: no verdict yet
    state = snapshot(db, now=now)
    assert state["day"] == {"tested": 3, "passed": 2}
    assert [u["serial"] for u in state["last"]] == ["F", "C", "B", "A", "D"]


def test_day_start_is_local_midnight_in_utc():
    tz = datetime.timezone(datetime.timedelta(hours=2))
    assert queries.day_start_utc(datetime.datetime(2027, 1, 4, 1, 0, tzinfo=tz)) == "2027-01-03T22:00:00+00:00"


def test_history_lists_every_run_of_a_serial_on_every_station(db):
    first = db.run("line-1", 1, started_at=datetime.datetime(2027, 1, 3, 9, tzinfo=UTC))
    unit = db.unit(first, 0x261, "M0261A")
    db.case(first, unit, "t.py::test_a", "failed", "input 1 reads low")
    db.end(first, "failed", unit, "fail")
    other = db.run("line-1", 1)
    db.end(other, "passed", db.unit(other, 0x261, "M0261B"), "pass")
    again = db.run("line-2", 1)
    db.end(again, "passed", db.unit(again, 0x261, "M0261A"), "pass")
    reader = queries.connect(db.path)
    runs = queries.history(reader, "M0261A")
    reader.close()
    assert [(r["station"], r["verdict"], [f["message"] for f in r["failures"]]) for r in runs] == [
        ("line-2", "pass", []), ("line-1", "fail", ["input 1 reads low"])]


def test_a_database_not_there_yet_shows_an_empty_station(tmp_path):
    assert queries.connect(str(tmp_path / "not-yet.db")) is None
    (tmp_path / "empty.db").write_bytes(b"")  # created, its first run has not made the tables yet
    assert queries.connect(str(tmp_path / "empty.db")) is None
    assert queries.snapshot(None, "line-1")["run"] is None


# -- the server ---------------------------------------------------------------------------

class FakeRunner:
    start_button = True

    def __init__(self, waiting):
        self.waiting = waiting
        self.pressed = 0

    def status(self):
        return {"step": "start" if self.waiting else "testing"}

    def press_start(self):
        self.pressed += self.waiting
        return self.waiting


@pytest.fixture
def serve(db):
    servers = []

    def start(runner=None):
        server = StationServer(("127.0.0.1", 0), db.path, "line-1", runner)
        threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.shutdown()
        server.server_close()


def request(server, method, path, headers=None):
    host, port = server.server_address[:2]
    conn = http.client.HTTPConnection(host, port, timeout=10)
    headers = {"Host": f"{host}:{port}", **(headers or {})}
    conn.request(method, path, headers={k: v for k, v in headers.items() if v is not None})
    answer = conn.getresponse()
    body = answer.read()
    conn.close()
    return answer.status, body


def test_the_server_listens_on_the_address_given_only(serve):
    server = serve()
    assert server.socket.getsockname()[0] == "127.0.0.1"
    assert server.url == f"http://127.0.0.1:{server.server_address[1]}/"


@pytest.mark.parametrize("origin, host, status", [
    ("same", "same", 200),
    ("localhost", "localhost", 200),
    (None, "same", 403),                          # no Origin: not known to be the page's own
    ("http://evil.example", "same", 403),         # another site's form or script
    ("null", "same", 403),
    ("same", "evil.example:80", 421),             # a name that was made to point here
])
def test_start_is_taken_only_from_the_page_itself(serve, origin, host, status):
    runner = FakeRunner(waiting=True)
    server = serve(runner)
    port = server.server_address[1]
    names = {"same": f"127.0.0.1:{port}", "localhost": f"localhost:{port}"}
    host = names.get(host, host)
    origin = "http://" + names[origin] if origin in names else origin
    got, _ = request(server, "POST", "/api/start", {"Origin": origin, "Host": host})
    assert (got, runner.pressed) == (status, 1 if status == 200 else 0)


def test_start_changes_nothing_by_get_nor_when_no_unit_waits(serve):
    runner = FakeRunner(waiting=False)
    server = serve(runner)
    own = {"Origin": f"http://127.0.0.1:{server.server_address[1]}"}
    assert request(server, "GET", "/api/start", own)[0] == 404
    assert request(server, "POST", "/api/start", own)[0] == 409
    assert request(serve(None), "POST", "/api/start", {"Origin": None})[0] == 403


def test_the_page_is_served_with_a_policy_that_runs_only_its_own_script(serve):
    server = serve()
    host, port = server.server_address[:2]
    conn = http.client.HTTPConnection(host, port, timeout=10)
    conn.request("GET", "/")
    answer = conn.getresponse()
    body = answer.read().decode()
    assert answer.status == 200 and '<script src="/page.js"' in body
    assert "script-src 'self'" in answer.getheader("Content-Security-Policy")
    assert "default-src 'none'" in answer.getheader("Content-Security-Policy")


def test_events_follow_the_database_live(serve, db):
    server = serve()
    host, port = server.server_address[:2]
    conn = http.client.HTTPConnection(host, port, timeout=10)
    conn.request("GET", "/api/events")
    answer = conn.getresponse()
    assert answer.getheader("Content-Type") == "text/event-stream"

    def next_state():
        lines = []
        while not lines or lines[-1] != b"\n":
            lines.append(answer.fp.readline())
        data = [line for line in lines if line.startswith(b"data: ")]
        return json.loads(data[0][6:])

    assert next_state()["run"] is None
    run = db.run("line-1", 2)
    unit = db.unit(run, 0x261, "M0261A")
    assert next_state()["run"]["tests_done"] == 0
    db.case(run, unit, "t.py::test_a", "passed")
    assert next_state()["run"]["tests_done"] == 1
    db.case(run, unit, "t.py::test_b", "passed")
    db.end(run, "passed", unit, "pass")
    state = next_state()
    while state["verdict"] != "PASS":  # the case and the end may come as two events
        state = next_state()
    assert state["run"]["tests_done"] == 2
    conn.close()


def test_the_command_prints_the_address_it_got_and_refuses_a_bad_listen(tmp_path):
    env = dict(os.environ)
    proc = subprocess.Popen([sys.executable, "-m", "kestrum.station", "--db", str(tmp_path / "r.db"), "--listen",
                             "127.0.0.1:0", "--station", "line-1"], stdout=subprocess.PIPE, text=True, env=env)
    try:
        line = proc.stdout.readline()
        found = re.fullmatch(r"kestrum-station: station line-1 on http://127\.0\.0\.1:(\d+)/\n", line)
        assert found, line
        conn = http.client.HTTPConnection("127.0.0.1", int(found.group(1)), timeout=10)
        conn.request("GET", "/api/state")
        assert json.loads(conn.getresponse().read())["station"] == "line-1"
        conn.close()
    finally:
        proc.terminate()
        assert proc.wait(timeout=10) == 0
    for listen in ("8080", "127.0.0.1:http", ":8080", "127.0.0.1:70000", "0.0.0.0:8080", "[::]:0"):
        bad = subprocess.run([sys.executable, "-m", "kestrum.station", "--db", "r.db", "--listen", listen],
                             capture_output=True, text=True, env=env)
        assert (bad.returncode, "--listen" in bad.stderr) == (4, True), (listen, bad.stderr)


def test_the_manual_page_names_every_option_and_no_other():
    import kestrum.station
    options = {o for action in kestrum.station._parser()._actions for o in action.option_strings}
    page = (Path(__file__).resolve().parents[2] / "docs" / "kestrum-station.1.in").read_text().replace("\\-", "-")
    named = set(re.findall(r"(?<![\w-])(--?[a-z][a-z-]*)", page)) - {"--kestrum-module", "--kestrum-serial",
                                                                     "--kestrum-db", "--kestrum-station", "--junitxml",
                                                                     "-k", "-m", "-p"}
    assert options - named == set(), "options the page does not describe"
    assert named - options == set(), "the page names options the command does not have"


EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "test_module.py"


@pytest.fixture(params=["sqlite", "postgresql"])
def plugin_db(request, tmp_path):
    """A database the plugin writes: an SQLite file, or a PostgreSQL server of the test's own."""
    if request.param == "sqlite":
        yield str(tmp_path / "results.db")
        return
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))
    import pg_server
    why = pg_server.missing()
    if why:
        pytest.skip(why)
    with pg_server.server() as server:
        yield server.create("station")


def test_the_page_reads_what_the_plugin_wrote(plugin_db, tmp_path):
    def production_run(*faults):
        return subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p",
                               "kestrum.pytest_plugin", str(EXAMPLE), "--kestrum-simulate=261",
                               "--kestrum-wiring=loopback", f"--kestrum-db={plugin_db}", "--kestrum-station=line-1",
                               *faults], cwd=tmp_path, capture_output=True, text=True)
    assert production_run().returncode == 0
    failed = production_run("--kestrum-fault=stuck-input=1:0")
    assert failed.returncode == 1, failed.stdout
    reader = queries.connect(plugin_db)
    try:
        state = queries.snapshot(reader, "line-1")
        runs = queries.history(reader, "V0261A")
    finally:
        reader.close()
    assert (state["verdict"], state["unit"]["serial"], state["unit"]["product_id"]) == ("FAIL", "V0261A", 0x261)
    assert state["run"]["tests_done"] == state["run"]["tests_total"] == 7
    assert [f["node_id"].split("::")[1] for f in state["failures"]] == ["test_output_reads_back_on_its_input[2]"]
    assert "input 1 reads low" in state["failures"][0]["message"]
    assert state["day"] == {"tested": 2, "passed": 1}
    assert [(r["verdict"], r["station"]) for r in runs] == [("fail", "line-1"), ("pass", "line-1")]
