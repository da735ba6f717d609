"""A results database written by hand, in the plugin's schema (kestrum.results creates it),
for the page's tests that need exact contents: a unit with a hostile serial, a run in the
middle, an old day's units.

    db = ResultsDb(path)
    run = db.run("line-1", tests_total=3)
    unit = db.unit(run, 0x261, "M0261A")
    case = db.case(run, unit, "test_x.py::test_a", "failed", "output 2 high, input 1 reads low")
    db.measurement(case, "delay", 12.5, "ms", high=10.0, verdict="fail")
    db.end(run, "failed", unit, "fail")
"""

import datetime
import itertools

from kestrum import results


def utc(when=None):
    when = when or datetime.datetime.now(datetime.timezone.utc)
    return when.astimezone(datetime.timezone.utc).isoformat(timespec="microseconds")


class ResultsDb:
    def __init__(self, path):
        self.path = path
        self.db = results.connect(path)  # autocommit: every write is there for the page at once
        self._runs = itertools.count(1)

    def _insert(self, sql, args):
        return self.db.execute(sql, args).lastrowid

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
