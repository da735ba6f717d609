"""A results database written by hand, laid out as the plugin's (kestrum.results, schema
version 1), for the page's tests that need exact contents: a unit with a hostile serial,
a run in the middle, an old day's units.

    db = ResultsDb(path)
    run = db.run("line-1", tests_total=3)
    unit = db.unit(run, 0x261, "M0261A")
    case = db.case(run, unit, "test_x.py::test_a", "failed", "output 2 high, input 1 reads low")
    db.measurement(case, "delay", 12.5, "ms", high=10.0, verdict="fail")
    db.end(run, "failed", unit, "fail")
"""

import datetime
import itertools
import sqlite3

SCHEMA = """
CREATE TABLE schema_version(version INTEGER NOT NULL);
INSERT INTO schema_version VALUES (1);
CREATE TABLE station(id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT NULL, host TEXT);
CREATE TABLE run(id INTEGER PRIMARY KEY, run_id TEXT UNIQUE NOT NULL, station_id INTEGER REFERENCES station(id),
                 tool_version TEXT, started_at TEXT NOT NULL, ended_at TEXT, interrupted INTEGER NOT NULL DEFAULT 0,
                 tests_total INTEGER, outcome TEXT);
CREATE TABLE unit(id INTEGER PRIMARY KEY, run_id INTEGER REFERENCES run(id), product_id INTEGER NOT NULL, serial TEXT,
                  verdict TEXT);
CREATE TABLE test_case(id INTEGER PRIMARY KEY, run_id INTEGER REFERENCES run(id), unit_id INTEGER REFERENCES unit(id),
                       node_id TEXT NOT NULL, outcome TEXT NOT NULL, message TEXT, duration_s REAL, trace_files TEXT,
                       outputs_left TEXT, ended_at TEXT NOT NULL);
CREATE TABLE measurement(id INTEGER PRIMARY KEY, test_case_id INTEGER REFERENCES test_case(id), name TEXT NOT NULL,
                         value REAL NOT NULL, unit TEXT, low REAL, high REAL, verdict TEXT NOT NULL);
"""


def utc(when=None):
    when = when or datetime.datetime.now(datetime.timezone.utc)
    return when.astimezone(datetime.timezone.utc).isoformat(timespec="microseconds")


class ResultsDb:
    def __init__(self, path):
        self.path = path
        self.db = sqlite3.connect(path)
        self.db.executescript(SCHEMA)
        self._runs = itertools.count(1)

    def _insert(self, sql, args):
        cur = self.db.execute(sql, args)
        self.db.commit()
        return cur.lastrowid

    def station(self, name):
        row = self.db.execute("SELECT id FROM station WHERE name = ?", (name,)).fetchone()
        return row[0] if row else self._insert("INSERT INTO station(name, host) VALUES (?, 'bench')", (name,))

    def run(self, station, tests_total=None, started_at=None):
        run_id = f"20270104T1830{next(self._runs):02d}Z-0000"
        return self._insert("INSERT INTO run(run_id, station_id, tool_version, started_at, tests_total)"
                            " VALUES (?, ?, '1.0.0.1', ?, ?)", (run_id, self.station(station), utc(started_at),
                                                                tests_total))

    def unit(self, run, product_id, serial):
        return self._insert("INSERT INTO unit(run_id, product_id, serial) VALUES (?, ?, ?)", (run, product_id, serial))

    def case(self, run, unit, node_id, outcome, message=None):
        return self._insert("INSERT INTO test_case(run_id, unit_id, node_id, outcome, message, duration_s, trace_files,"
                            " outputs_left, ended_at) VALUES (?, ?, ?, ?, ?, 0.1, '[]', 'low', ?)",
                            (run, unit, node_id, outcome, message, utc()))

    def measurement(self, case, name, value, unit=None, low=None, high=None, verdict="pass"):
        return self._insert("INSERT INTO measurement(test_case_id, name, value, unit, low, high, verdict)"
                            " VALUES (?, ?, ?, ?, ?, ?, ?)", (case, name, value, unit, low, high, verdict))

    def end(self, run, outcome, unit=None, verdict=None, interrupted=False):
        self.db.execute("UPDATE run SET ended_at = ?, outcome = ?, interrupted = ? WHERE id = ?",
                        (utc(), outcome, int(interrupted), run))
        if unit is not None:
            self.db.execute("UPDATE unit SET verdict = ? WHERE id = ?", (verdict, unit))
        self.db.commit()
