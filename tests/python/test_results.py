"""The results database (kestrum.results) and the plugin's --kestrum-db, --kestrum-station
and kestrum_measure, in SQLite and in a PostgreSQL server of the tests' own."""

import os
import re
import secrets
import signal
import sqlite3
import subprocess
import sys
import threading
import time
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

import pg_server
from kestrum import results

pytest_plugins = ["pytester"]

PLUGIN = ["-p", "kestrum.pytest_plugin", "-p", "no:cacheprovider"]
EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


@pytest.fixture(scope="session")
def postgresql():
    why = pg_server.missing()
    if why:
        pytest.skip(f"PostgreSQL tests need a server of their own: {why}")
    with pg_server.server() as server:
        yield server


@pytest.fixture(params=["sqlite", "postgresql", "postgresql-psycopg2"])
def database(request, tmp_path, monkeypatch):
    """A new, empty results database of each kind; PostgreSQL also through psycopg2, with
    psycopg hidden here and in the runs the test starts."""
    if request.param == "sqlite":
        return str(tmp_path / "results.db")
    if request.param.endswith("psycopg2"):
        pytest.importorskip("psycopg2", reason="the fallback needs psycopg2 (Debian: python3-psycopg2)")
        hidden = tmp_path / "hide-psycopg"
        (hidden / "psycopg").mkdir(parents=True)
        (hidden / "psycopg" / "__init__.py").write_text("raise ImportError('psycopg hidden by the test')\n")
        monkeypatch.setenv("PYTHONPATH", os.pathsep.join([str(hidden)] + os.environ.get("PYTHONPATH", "").split(os.pathsep)))
        monkeypatch.setitem(sys.modules, "psycopg", None)
    return request.getfixturevalue("postgresql").create(f"t{secrets.token_hex(6)}")


def rows(target, sql, params=()):
    conn = results.connect(target, write=False)
    try:
        return results.query(conn, sql, params)
    finally:
        conn.close()


def raw(target):
    """A connection that leaves the schema as it is."""
    if results.is_url(target):
        try:
            import psycopg
            return psycopg.connect(target, autocommit=True)
        except ImportError:
            import psycopg2
            conn = psycopg2.connect(target)
            conn.autocommit = True
            return conn
    return sqlite3.connect(target, isolation_level=None)


def run_id_of(result):
    return re.search(r"kestrum: run (\S+)", result.stdout.str()).group(1)


def cases(target, run_id):
    """{test name: (outcome, message)} of a run."""
    return {node.split("::")[-1]: (outcome, message) for node, outcome, message in rows(
        target, "SELECT node_id, outcome, message FROM test_case WHERE run_id = (SELECT id FROM run WHERE run_id = ?)",
        (run_id,))}


MEASURED = """
    import pytest
    def test_pass(kestrum_measure):
        kestrum_measure("volts", 3.3, "V", low=3.0, high=3.6)
    def test_high(kestrum_measure):
        kestrum_measure("current", 0.25, "A", high=0.2)
        raise AssertionError("not reached")
    def test_low(kestrum_measure):
        kestrum_measure("gain", -1, low=0)
    def test_nan(kestrum_measure):
        kestrum_measure("noise", float("nan"), "dB", high=1)
    @pytest.fixture
    def broken():
        raise RuntimeError("no such fixture today")
    def test_error(broken):
        pass
    def test_skip():
        pytest.skip("not on this station")
    def test_plain():
        assert 1 + 1 == 3, "arithmetic"
    """


def test_every_case_and_measurement_is_recorded_with_its_verdict(pytester, database):
    pytester.makepyfile(test_measured=MEASURED)
    result = pytester.runpytest_subprocess(*PLUGIN, f"--kestrum-db={database}", "--kestrum-station=bench-7",
                                           "--junitxml=report.xml")
    assert result.ret == 1
    run_id = run_id_of(result)
    assert rows(database, "SELECT s.name, r.outcome, r.interrupted, r.tests_total, r.ended_at IS NOT NULL"
                          " FROM run r JOIN station s ON s.id = r.station_id WHERE r.run_id = ?",
                (run_id,)) == [("bench-7", "failed", 0, 7, True)]
    recorded = cases(database, run_id)
    expected = {
        "test_pass": ("passed", None),
        "test_high": ("failed", "current = 0.25 A is above its high limit 0.2 A"),
        "test_low": ("failed", "gain = -1 is below its low limit 0"),
        "test_nan": ("failed", "noise = nan dB is not a number"),
        "test_error": ("error", "RuntimeError: no such fixture today"),
        "test_skip": ("skipped", "not on this station"),
        "test_plain": ("failed", "arithmetic"),
    }
    assert sorted(recorded) == sorted(expected)
    for name, (outcome, words) in expected.items():
        assert recorded[name][0] == outcome, name
        assert (recorded[name][1] is None) if words is None else (words in recorded[name][1]), recorded[name]
    assert "not reached" not in recorded["test_high"][1]
    assert sorted(rows(database, "SELECT t.node_id, m.name, m.value, m.unit, m.low, m.high, m.verdict"
                                 " FROM measurement m JOIN test_case t ON t.id = m.test_case_id")) == [
        ("test_measured.py::test_high", "current", 0.25, "A", None, 0.2, "fail"),
        ("test_measured.py::test_low", "gain", -1.0, None, 0.0, None, "fail"),
        ("test_measured.py::test_pass", "volts", 3.3, "V", 3.0, 3.6, "pass"),
    ]
    junit = {case.get("name"): [p.get("value") for p in case.iter("property") if p.get("name") == "kestrum_measurement"]
             for case in ET.parse(pytester.path / "report.xml").getroot().iter("testcase")}
    assert junit["test_pass"] == ["volts = 3.3 V [3 V, 3.6 V]: pass"]
    assert junit["test_high"] == ["current = 0.25 A [-, 0.2 A]: fail"]


def test_a_measurement_with_limits_that_cannot_be_checked_is_refused(pytester):
    # A NaN limit would pass every value: refused, as are limits the wrong way round.
    pytester.makepyfile(test_limits="""
        import pytest
        @pytest.mark.parametrize("args, error, words", [
            (dict(value=1.0, high=float("nan")), ValueError, "a limit is not a number"),
            (dict(value=1.0, low=float("nan")), ValueError, "a limit is not a number"),
            (dict(value=1.0, low=2, high=1), ValueError, "the low limit 2 is above the high limit 1"),
            (dict(value="1.0", high=2), TypeError, "the value must be a number"),
            (dict(value=True, high=2), TypeError, "the value must be a number"),
        ])
        def test_refused(kestrum_measure, args, error, words):
            with pytest.raises(error, match=words):
                kestrum_measure("x", **args)
        """)
    pytester.runpytest_subprocess(*PLUGIN).assert_outcomes(passed=5)


@pytest.mark.parametrize("kind", ["version 0", "version 2", "foreign"])
def test_the_schema_version_is_migrated_or_refused(database, kind):
    conn = raw(database)
    if kind == "foreign":
        results.execute(conn, "CREATE TABLE run (x INTEGER)")
    else:
        results.execute(conn, "CREATE TABLE schema_version (version INTEGER NOT NULL)")
        results.execute(conn, "INSERT INTO schema_version (version) VALUES (?)", (int(kind[-1]),))
    conn.close()
    refusal = {"version 0": "its schema is version 0, older than this kestrum's (1)",
               "version 2": "its schema is version 2, newer than this kestrum's (1): use a newer kestrum",
               "foreign": "not a kestrum results database"}[kind]
    with pytest.raises(results.ResultsError, match=re.escape(refusal)):
        results.connect(database, write=False)
    if kind != "version 0":
        with pytest.raises(results.ResultsError, match=re.escape(refusal)):
            results.connect(database)
        return
    results.connect(database).close()  # migrated to version 1
    assert rows(database, "SELECT version FROM schema_version") == [(1,)]
    assert rows(database, "SELECT COUNT(*) FROM measurement") == [(0,)]


@pytest.mark.parametrize("make, line", [
    (lambda tmp: str(tmp / "no" / "folder" / "r.db"), r"r\.db: its folder .*/no/folder does not exist"),
    (lambda tmp: (tmp / "junk.db").write_bytes(b"not a database at all" * 100) and str(tmp / "junk.db"),
     r"junk\.db cannot be opened: file is not a database"),
    (lambda tmp: "postgresql:///kestrum?host=/nonexistent-kestrum-socket-dir", r"kestrum\?host=.* cannot be opened: "),
])
def test_a_database_that_cannot_be_used_stops_the_run_before_the_first_test(pytester, tmp_path, make, line):
    if make(tmp_path).startswith("postgresql") and pg_server.missing():
        pytest.skip(pg_server.missing())
    pytester.makepyfile(test_one="""
        def test_one(tmp_path_factory):
            open("ran", "w").close()
        """)
    result = pytester.runpytest_subprocess(*PLUGIN, f"--kestrum-db={make(tmp_path)}")
    assert result.ret == 4
    said = [text for text in result.stderr.lines + result.stdout.lines if "kestrum: --kestrum-db:" in text]
    assert len(said) == 1 and re.search(line, said[0]), said
    assert not (pytester.path / "ran").exists()


def test_a_run_killed_halfway_keeps_its_cases_and_the_next_run_marks_it_interrupted(pytester, database):
    pytester.makepyfile(test_slow="""
        import time
        def test_1(kestrum_measure):
            kestrum_measure("t", 1.5, "s", high=2)
        def test_2():
            pass
        def test_3():
            open("started", "w").close()
            time.sleep(60)
        def test_4():
            pass
        """)
    command = [sys.executable, "-m", "pytest", *PLUGIN, f"--kestrum-db={database}", "--kestrum-station=s1"]
    proc = subprocess.Popen(command, cwd=pytester.path, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 60
        while not (pytester.path / "started").exists():
            assert proc.poll() is None and time.monotonic() < deadline, proc.stdout.read()
            time.sleep(0.05)
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.communicate()
    (run_id, ended), = rows(database, "SELECT run_id, ended_at FROM run")
    assert ended is None
    assert cases(database, run_id) == {"test_1": ("passed", None), "test_2": ("passed", None)}
    assert rows(database, "SELECT name, value, verdict FROM measurement") == [("t", 1.5, "pass")]

    pytester.makepyfile(test_slow="def test_next():\n    pass\n")
    again = pytester.runpytest_subprocess(*PLUGIN, f"--kestrum-db={database}", "--kestrum-station=s1")
    assert again.ret == 0
    last_case = rows(database, "SELECT MAX(ended_at) FROM test_case WHERE node_id LIKE '%test_2'")[0][0]
    assert rows(database, "SELECT run_id, interrupted, outcome, ended_at FROM run ORDER BY id") == [
        (run_id, 1, "interrupted", last_case), (run_id_of(again), 0, "passed", rows(
            database, "SELECT ended_at FROM run WHERE run_id = ?", (run_id_of(again),))[0][0])]


@pytest.mark.parametrize("ending, how", [
    ("raise KeyboardInterrupt", "by Ctrl+C"),
    ("os.kill(os.getpid(), signal.SIGTERM); time.sleep(5)", "by SIGTERM"),
])
def test_an_interrupted_run_is_marked_so_at_once(pytester, tmp_path, ending, how):
    database = str(tmp_path / "r.db")
    pytester.makepyfile(test_it=f"""
        import os, signal, time
        def test_first(kestrum_module):
            pass
        def test_cut(kestrum_module):
            kestrum_module.high(1)
            {ending}
        """)
    result = pytester.runpytest_subprocess(*PLUGIN, "--kestrum-simulate=261", f"--kestrum-db={database}")
    assert result.ret == 2
    assert rows(database, "SELECT interrupted, outcome, ended_at IS NOT NULL FROM run") == [(1, "interrupted", True)]
    recorded = cases(database, run_id_of(result))
    assert recorded["test_first"] == ("passed", None)
    assert recorded["test_cut"][0] == "error" and f"interrupted {how}" in recorded["test_cut"][1]
    assert rows(database, "SELECT outputs_left FROM test_case WHERE node_id LIKE '%test_cut'") == [
        ("module 261: outputs 1-4 low",)]
    assert rows(database, "SELECT product_id, serial, verdict FROM unit") == [(0x261, "V0261A", "fail")]


def test_a_write_that_fails_mid_run_stops_and_fails_the_run_loudly(pytester, tmp_path):
    database = str(tmp_path / "r.db")
    pytester.makepyfile(test_it=f"""
        import sqlite3
        def test_1():
            pass
        def test_2():
            sqlite3.connect({database!r}).execute("DROP TABLE test_case")
        def test_3():
            pass
        """)
    result = pytester.runpytest_subprocess(*PLUGIN, f"--kestrum-db={database}")
    assert result.ret == 1
    line = "the result of test_it.py::test_2 could not be written: no such table: test_case; the run is stopped"
    # at once, in the summary and as why the run stopped
    assert len([text for text in result.stdout.lines if line in text]) == 3, result.stdout.str()
    assert result.parseoutcomes() == {"passed": 2}  # test_3 did not run
    assert rows(database, "SELECT outcome FROM run") == [("failed",)]


def test_a_station_opening_a_new_sqlite_file_another_one_holds_waits_for_it(tmp_path):
    # A second station switching the file to WAL while the first holds its lock (creating the
    # schema) is refused at once by SQLite, whatever the busy timeout: it must wait instead.
    path = tmp_path / "results.db"
    holder = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    holder.execute("BEGIN IMMEDIATE")
    holder.execute("CREATE TABLE held (x)")
    release = threading.Timer(0.5, lambda: holder.execute("COMMIT"))
    release.start()
    try:
        conn = results.connect(path)
    finally:
        release.join()
    try:
        assert results.query(conn, "PRAGMA journal_mode")[0][0] == "wal"
    finally:
        conn.close()
        holder.close()


def test_two_stations_writing_to_one_database_at_once_lose_nothing(database, tmp_path):
    total = 40
    (tmp_path / "test_many.py").write_text(
        "import pytest\n"
        f"@pytest.mark.parametrize('n', range({total}))\n"
        "def test_case(kestrum_measure, n):\n"
        "    kestrum_measure('n', n)\n")
    procs = []
    for station in ("line-a", "line-b"):
        procs.append(subprocess.Popen([sys.executable, "-m", "pytest", *PLUGIN, "-q", str(tmp_path / "test_many.py"),
                                       f"--kestrum-db={database}", f"--kestrum-station={station}"],
                                      cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.STDOUT))
    outputs = [proc.communicate(timeout=120)[0].decode() for proc in procs]
    assert [proc.returncode for proc in procs] == [0, 0], outputs
    got = rows(database, "SELECT s.name, t.node_id, m.value FROM test_case t JOIN run r ON r.id = t.run_id"
                         " JOIN station s ON s.id = r.station_id JOIN measurement m ON m.test_case_id = t.id")
    assert sorted(got) == sorted((station, f"test_many.py::test_case[{n}]", float(n))
                                 for station in ("line-a", "line-b") for n in range(total))
    assert rows(database, "SELECT COUNT(*), MIN(tests_total), MIN(outcome) FROM run") == [(2, total, "passed")]


def test_with_no_module_a_production_run_says_so_once_and_stops(pytester, tmp_path):
    database = str(tmp_path / "r.db")
    serial = f"NO-SUCH-UNIT-{secrets.token_hex(3)}"
    result = pytester.runpytest_subprocess(*PLUGIN, str(EXAMPLES / "test_module.py"), f"--kestrum-serial={serial}",
                                           f"--kestrum-db={database}")
    text = result.stdout.str() + result.stderr.str()
    assert result.ret == 1
    said = f"kestrum: no module 261 with serial {serial} found: nothing to test"
    assert text.count(said) == 1, text
    assert "could not be driven low" not in text and " failed" not in text, text
    (only,) = cases(database, run_id_of(result)).values()
    assert only[0] == "error" and said in only[1]
    assert rows(database, "SELECT outcome FROM run") == [("failed",)]
    assert rows(database, "SELECT product_id, serial, verdict FROM unit") == [(0x261, serial, "fail")]


def test_the_station_runs_unit_after_unit_without_hardware(tmp_path):
    database = str(tmp_path / "r.db")
    env = dict(os.environ, STATION_SIMULATE="1", STATION_FAULT="stuck-input=1:0", STATION_DB=database,
               STATION_NAME="try-out",
               # The node IDs are relative to pytest's root, which would otherwise be the common
               # ancestor of the working directory (tmp_path) and the test file.
               STATION_TEST=f"{sys.executable} -m pytest -p kestrum.pytest_plugin -p no:cacheprovider -q "
                            f"--rootdir={EXAMPLES} {EXAMPLES / 'test_module.py'}")
    run = subprocess.run(["sh", str(EXAMPLES / "station.sh"), "261", "2"], cwd=tmp_path, env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120)
    assert run.returncode == 1 and "station: 2 units tested, 2 failed" in run.stdout, run.stdout
    assert rows(database, "SELECT s.name, u.product_id, u.verdict, r.tests_total FROM run r"
                          " JOIN station s ON s.id = r.station_id JOIN unit u ON u.run_id = r.id") == [
        ("try-out", 0x261, "fail", 7)] * 2
    assert rows(database, "SELECT node_id FROM test_case WHERE outcome <> 'passed'") == [
        ("test_module.py::test_output_reads_back_on_its_input[2]",)] * 2


