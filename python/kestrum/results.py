"""The results database: every run of a station, its unit, each test case and measurement.

    conn = kestrum.results.connect("results.db")                  # SQLite, Python's own sqlite3
    conn = kestrum.results.connect("postgresql:///kestrum?host=/run/postgresql")
    rows = kestrum.results.query(conn, "SELECT run_id, outcome FROM run WHERE station_id = ?", (1,))

One schema for both kinds, versioned (SCHEMA_VERSION, one row in schema_version) and
brought up to date by MIGRATIONS when a database is opened for writing; a database of a
newer schema than this package knows is refused, and so is, for reading, an older one.
Times are ISO 8601 UTC text, booleans INTEGER 0/1. SQL here is written with "?" for its
parameters; execute() and query() pass it to PostgreSQL with its own placeholders. SQLite
runs in WAL mode with a busy timeout, so that a reader never blocks the writer. Every
connection is in autocommit mode: a write that belongs together is one transaction()
(BEGIN IMMEDIATE in SQLite, so that two writers queue instead of failing).

Recorder writes a run as the pytest plugin sees it: the run row when the session starts,
each case with its measurements in one transaction as it ends, the run's end and the
unit's verdict last. A run whose process was killed keeps its cases and has no end: the
next run of the same station marks it interrupted (mark_abandoned), and so may a reader.
"""

import contextlib
import json
import math
import socket
import time
from datetime import datetime, timezone
from pathlib import Path
from urllib.parse import parse_qsl, urlsplit

from .errors import KestrumError

SCHEMA_VERSION = 1
BUSY_TIMEOUT_S = 30.0       # SQLite: how long a writer waits for another one's transaction
CONNECT_TIMEOUT_S = 10      # PostgreSQL: how long a server that does not answer is waited for


class ResultsError(KestrumError):
    """The results database cannot be opened, is not one of ours, or a write failed."""


def now():
    """The time as the database keeps it: ISO 8601 UTC text."""
    return datetime.now(timezone.utc).isoformat()


# Each version's statements, from the one before it (version 0: schema_version alone, as
# a new database gets it before its first step); {id} is the dialect's auto-numbered
# primary key and {real} its double-precision number (PostgreSQL's REAL would be 4 bytes).
MIGRATIONS = {
    1: [
        "CREATE TABLE station (id {id}, name TEXT UNIQUE NOT NULL, host TEXT)",
        "CREATE TABLE run (id {id}, run_id TEXT UNIQUE NOT NULL, station_id INTEGER NOT NULL REFERENCES station(id),"
        " tool_version TEXT, started_at TEXT NOT NULL, ended_at TEXT, interrupted INTEGER NOT NULL DEFAULT 0,"
        " tests_total INTEGER, outcome TEXT)",
        "CREATE INDEX run_station ON run (station_id, started_at)",
        "CREATE TABLE unit (id {id}, run_id INTEGER NOT NULL REFERENCES run(id), product_id INTEGER NOT NULL,"
        " serial TEXT, verdict TEXT)",
        "CREATE INDEX unit_serial ON unit (serial)",
        "CREATE TABLE test_case (id {id}, run_id INTEGER NOT NULL REFERENCES run(id),"
        " unit_id INTEGER REFERENCES unit(id), node_id TEXT NOT NULL, outcome TEXT NOT NULL, message TEXT,"
        " duration_s {real}, trace_files TEXT, outputs_left TEXT, ended_at TEXT NOT NULL)",
        "CREATE INDEX test_case_run ON test_case (run_id)",
        "CREATE TABLE measurement (id {id}, test_case_id INTEGER NOT NULL REFERENCES test_case(id),"
        " name TEXT NOT NULL, value {real} NOT NULL, unit TEXT, low {real}, high {real}, verdict TEXT NOT NULL)",
        "CREATE INDEX measurement_case ON measurement (test_case_id)",
    ],
}
_DIALECT = {
    "sqlite": {"id": "INTEGER PRIMARY KEY", "real": "REAL"},
    "postgresql": {"id": "BIGSERIAL PRIMARY KEY", "real": "DOUBLE PRECISION"},
}
_TABLES = ("schema_version", "station", "run", "unit", "test_case", "measurement")
_MIGRATION_LOCK = 0x4B455354  # PostgreSQL: one advisory lock for every station's migration


def is_url(text):
    """Whether `text` names a PostgreSQL database rather than an SQLite file."""
    return text.startswith(("postgresql://", "postgres://"))


def describe(target):
    """`target` as messages name it: a URL without its password."""
    if not is_url(target):
        return str(target)
    parts = urlsplit(target)
    netloc = parts.netloc
    if "@" in netloc and ":" in netloc.rsplit("@", 1)[0]:
        user, host = netloc.rsplit("@", 1)
        netloc = f"{user.split(':', 1)[0]}:***@{host}"
    pairs = parse_qsl(parts.query, keep_blank_values=True)
    query = "&".join(f"{k}={'***' if k == 'password' else v}" for k, v in pairs)
    return f"{parts.scheme}://{netloc}{parts.path}" + (f"?{query}" if query else "")


def kind(conn):
    """"sqlite" or "postgresql"."""
    return "sqlite" if type(conn).__module__.startswith("sqlite3") else "postgresql"


def _sql(conn, text):
    return text if kind(conn) == "sqlite" else text.replace("%", "%%").replace("?", "%s")


def execute(conn, sql, params=()):
    """Runs one statement written with "?" placeholders; returns its cursor."""
    cursor = conn.cursor()
    cursor.execute(_sql(conn, sql), tuple(params))
    return cursor


def query(conn, sql, params=()):
    """The rows (tuples) of one query written with "?" placeholders."""
    return [tuple(row) for row in execute(conn, sql, params).fetchall()]


@contextlib.contextmanager
def transaction(conn):
    """One transaction: committed when the block ends, rolled back when it raises."""
    execute(conn, "BEGIN IMMEDIATE" if kind(conn) == "sqlite" else "BEGIN")
    try:
        yield conn
    except BaseException:
        with contextlib.suppress(Exception):
            execute(conn, "ROLLBACK")
        raise
    execute(conn, "COMMIT")


def _driver_errors():
    """The exception classes of the database drivers that are installed."""
    import sqlite3
    errors = [sqlite3.Error]
    for name in ("psycopg", "psycopg2"):
        with contextlib.suppress(ImportError):
            errors.append(__import__(name).Error)
    return tuple(errors)


def _open_sqlite(path, write):
    import sqlite3
    path = Path(path)
    if not write and not path.is_file():
        raise ResultsError("the file does not exist")
    if write and not path.parent.is_dir():
        raise ResultsError(f"its folder {path.parent} does not exist")
    uri = path.resolve().as_uri() + ("" if write else "?mode=ro")
    conn = sqlite3.connect(uri, uri=True, timeout=BUSY_TIMEOUT_S, isolation_level=None, check_same_thread=False)
    execute(conn, f"PRAGMA busy_timeout = {int(BUSY_TIMEOUT_S * 1000)}")
    execute(conn, "PRAGMA foreign_keys = ON")
    if write:
        mode = _into_wal(conn, sqlite3)
        if mode.lower() != "wal":
            raise ResultsError(f"cannot be put in WAL mode (journal mode {mode})")
    return conn


def _into_wal(conn, sqlite3):
    """Puts the database in WAL mode. Switching takes the database's lock and SQLite does not
    wait on its busy handler for it: when another station is creating or switching the same
    file at that moment the switch fails with "database is locked" at once, so it is tried
    again until the busy time-out."""
    deadline = time.monotonic() + BUSY_TIMEOUT_S
    while True:
        try:
            return query(conn, "PRAGMA journal_mode = WAL")[0][0]
        except sqlite3.OperationalError as error:
            if "locked" not in str(error) or time.monotonic() >= deadline:
                raise
            time.sleep(0.01)


def _open_postgresql(url):
    if "connect_timeout" not in url:
        url += ("&" if "?" in url else "?") + f"connect_timeout={CONNECT_TIMEOUT_S}"
    try:
        import psycopg
    except ImportError:
        psycopg = None
    if psycopg is not None:
        return psycopg.connect(url, autocommit=True)
    try:
        import psycopg2
    except ImportError:
        raise ResultsError("a postgresql:// database needs psycopg (Debian: python3-psycopg) "
                           "or psycopg2 (python3-psycopg2)") from None
    conn = psycopg2.connect(url)
    conn.autocommit = True
    return conn


def connect(target, write=True):
    """A DB-API connection to the results database `target`: an SQLite file's path, or a
    postgresql:// URL. For writing (the default) its schema is created or migrated to
    SCHEMA_VERSION; for reading (write=False) the database must be at that version already
    and nothing is changed. Raises ResultsError with a one-line reason."""
    target = str(target)
    try:
        conn = _open_postgresql(target) if is_url(target) else _open_sqlite(target, write)
    except ResultsError as error:
        raise ResultsError(f"{describe(target)}: {error}") from None
    except _driver_errors() as error:
        raise ResultsError(f"{describe(target)} cannot be opened: {_one_line(error)}") from None
    try:
        if write:
            _migrate(conn)
        else:
            _check_version(conn, _version(conn))
    except ResultsError as error:
        conn.close()
        raise ResultsError(f"{describe(target)}: {error}") from None
    except _driver_errors() as error:
        conn.close()
        raise ResultsError(f"{describe(target)} cannot be written to: {_one_line(error)}") from None
    return conn


def _one_line(error):
    return " ".join(str(error).split()) or type(error).__name__


def _existing_tables(conn):
    if kind(conn) == "sqlite":
        rows = query(conn, "SELECT name FROM sqlite_master WHERE type = 'table'")
    else:
        rows = query(conn, "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema()")
    return {row[0] for row in rows}


def _version(conn):
    """The schema's version: 0 for a database without tables; refused when it has tables
    but no schema_version, or not its one row."""
    tables = _existing_tables(conn)
    if "schema_version" not in tables:
        if tables & set(_TABLES):
            raise ResultsError(f"not a kestrum results database (tables {', '.join(sorted(tables))} "
                               "but no schema_version)")
        return 0
    rows = query(conn, "SELECT version FROM schema_version")
    if len(rows) != 1 or not isinstance(rows[0][0], int):
        raise ResultsError(f"its schema_version table holds {rows!r}, not one version")
    return rows[0][0]


def _check_version(conn, version):
    if version > SCHEMA_VERSION:
        raise ResultsError(f"its schema is version {version}, newer than this kestrum's ({SCHEMA_VERSION}): "
                           "use a newer kestrum")
    if version < SCHEMA_VERSION:
        raise ResultsError(f"its schema is version {version}, older than this kestrum's ({SCHEMA_VERSION}): "
                           "open it for writing (a run with --kestrum-db) to migrate it")


def _migrate(conn):
    """Brings the schema to SCHEMA_VERSION, one version a step, in one transaction that no
    other station's migration runs beside."""
    if _version(conn) == SCHEMA_VERSION:
        return
    with transaction(conn):
        if kind(conn) == "postgresql":
            execute(conn, "SELECT pg_advisory_xact_lock(?)", (_MIGRATION_LOCK,))
        version = _version(conn)  # again: another station may have migrated it meanwhile
        if version > SCHEMA_VERSION:
            _check_version(conn, version)
        if version == 0 and "schema_version" not in _existing_tables(conn):
            execute(conn, "CREATE TABLE schema_version (version INTEGER NOT NULL)")
            execute(conn, "INSERT INTO schema_version (version) VALUES (0)")
        words = _DIALECT[kind(conn)]
        for step in range(version + 1, SCHEMA_VERSION + 1):
            for statement in MIGRATIONS[step]:
                execute(conn, statement.format(**words))
        execute(conn, "UPDATE schema_version SET version = ?", (SCHEMA_VERSION,))


def _insert(conn, sql, params):
    """Runs an INSERT ... RETURNING id; its id."""
    return execute(conn, sql + " RETURNING id", params).fetchone()[0]


def mark_abandoned(conn, station_id, but=None):
    """Marks the station's runs that never ended (their process was killed) as interrupted,
    ended at their last case (or their start); `but` is a run's id left alone. Returns how
    many. A station runs one run at a time: a run without an end that is not the one now
    starting was cut short."""
    with transaction(conn):
        rows = query(conn, "SELECT id, started_at FROM run WHERE station_id = ? AND ended_at IS NULL AND id <> ?",
                     (station_id, -1 if but is None else but))
        for run, started in rows:
            last = query(conn, "SELECT MAX(ended_at) FROM test_case WHERE run_id = ?", (run,))[0][0]
            execute(conn, "UPDATE run SET ended_at = ?, interrupted = 1, outcome = 'interrupted' WHERE id = ?",
                    (last or started, run))
            execute(conn, "UPDATE unit SET verdict = 'fail' WHERE run_id = ? AND verdict IS NULL", (run,))
    return len(rows)


def limit_verdict(value, low=None, high=None):
    """'pass' when `value` is within [low, high] (either may be None), else 'fail'; a value
    that is not a number fails whatever the limits."""
    if math.isnan(value):
        return "fail"
    if low is not None and value < low:
        return "fail"
    if high is not None and value > high:
        return "fail"
    return "pass"


class Recorder:
    """Writes one run of a station: open() at the session's start, case() as each test
    ends, end() last. Every write is committed before it returns; a failed one raises
    ResultsError."""

    def __init__(self, target, station, run_id, tool_version=None, host=None):
        self.target = target
        self.conn = connect(target)
        self.station_name = station
        self.host = host if host is not None else socket.gethostname()
        self.run_key = run_id
        self.tool_version = tool_version
        self.station_id = None
        self.run = None  # the run row's id
        self.units = {}  # (product ID, serial) -> unit row id

    def _guarded(self, what, write):
        try:
            return write()
        except ResultsError:
            raise
        except _driver_errors() as error:
            raise ResultsError(f"{describe(self.target)}: {what}: {_one_line(error)}") from None

    def open(self):
        """Writes the station (once) and this run's row, started now; marks the station's
        abandoned runs interrupted."""
        def write():
            with transaction(self.conn):
                rows = query(self.conn, "SELECT id FROM station WHERE name = ?", (self.station_name,))
                if rows:
                    self.station_id = rows[0][0]
                    execute(self.conn, "UPDATE station SET host = ? WHERE id = ?", (self.host, self.station_id))
                else:
                    self.station_id = _insert(self.conn, "INSERT INTO station (name, host) VALUES (?, ?)",
                                              (self.station_name, self.host))
                self.run = _insert(self.conn, "INSERT INTO run (run_id, station_id, tool_version, started_at)"
                                              " VALUES (?, ?, ?, ?)",
                                   (self.run_key, self.station_id, self.tool_version, now()))
            mark_abandoned(self.conn, self.station_id, but=self.run)
        self._guarded("the run could not be written", write)

    def set_total(self, total):
        self._guarded("the number of tests could not be written", lambda: execute(
            self.conn, "UPDATE run SET tests_total = ? WHERE id = ?", (total, self.run)))

    def unit(self, product_id, serial):
        """The unit row of (product ID, serial) in this run, written the first time."""
        key = (product_id, serial)
        if key not in self.units:
            self.units[key] = self._guarded("the unit could not be written", lambda: _insert(
                self.conn, "INSERT INTO unit (run_id, product_id, serial) VALUES (?, ?, ?)",
                (self.run, product_id, serial)))
        return self.units[key]

    def case(self, node_id, outcome, message=None, duration_s=None, trace_files=(), outputs_left=None,
             unit=None, measurements=(), ended_at=None):
        """Writes one test case and its measurements (dicts of name, value, unit, low, high,
        verdict) in one transaction."""
        def write():
            with transaction(self.conn):
                case = _insert(self.conn, "INSERT INTO test_case (run_id, unit_id, node_id, outcome, message,"
                                          " duration_s, trace_files, outputs_left, ended_at)"
                                          " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                               (self.run, unit, node_id, outcome, message, duration_s,
                                json.dumps([str(p) for p in trace_files]), outputs_left, ended_at or now()))
                for m in measurements:
                    execute(self.conn, "INSERT INTO measurement (test_case_id, name, value, unit, low, high, verdict)"
                                       " VALUES (?, ?, ?, ?, ?, ?, ?)",
                            (case, m["name"], m["value"], m.get("unit"), m.get("low"), m.get("high"), m["verdict"]))
            return case
        return self._guarded(f"the result of {node_id} could not be written", write)

    def end(self, outcome, interrupted=False):
        """Writes the run's end and each unit's verdict: 'pass' when the run passed and none
        of the unit's cases failed or erred, else 'fail'."""
        def write():
            with transaction(self.conn):
                execute(self.conn, "UPDATE run SET ended_at = ?, interrupted = ?, outcome = ? WHERE id = ?",
                        (now(), 1 if interrupted else 0, outcome, self.run))
                for unit in self.units.values():
                    bad = query(self.conn, "SELECT COUNT(*) FROM test_case WHERE unit_id = ?"
                                           " AND outcome IN ('failed', 'error')", (unit,))[0][0]
                    verdict = "pass" if outcome == "passed" and not bad else "fail"
                    execute(self.conn, "UPDATE unit SET verdict = ? WHERE id = ?", (verdict, unit))
        self._guarded("the end of the run could not be written", write)

    def close(self):
        with contextlib.suppress(Exception):
            self.conn.close()

