"""What the operator page shows, read from the results database (never written here).

The database is the one the pytest plugin writes with ``--kestrum-db`` (kestrum.results):
tables station, run, unit, test_case and measurement. Times there are ISO 8601 UTC text of
one form ("2027-01-04T18:30:00.123456+00:00"), so they compare as text.

    >>> snapshot(connect("no-such-file.db"), "line-1")["run"] is None  # nothing run yet
    True
"""

import datetime
import os

from .. import results

LAST_UNITS = 10  # units in the page's list of the last ones


def connect(url):
    """A DB-API connection for reading the database at `url` (an SQLite file path, or a
    postgresql:// URL), or None while there is nothing to read yet (no file, or no schema:
    the plugin creates both with the first run). Raises results.ResultsError for a
    database that is not one of ours or of another schema version."""
    if not results.is_url(url) and not os.path.exists(url):
        return None
    try:
        return results.connect(url, write=False)
    except results.ResultsError as error:
        if "version 0," in str(error):  # created, but its first run has not made its tables yet
            return None
        raise


def _rows(db, sql, args=()):
    """The rows of one query (written with ? for its parameters) as dicts."""
    cursor = results.execute(db, sql, args)
    try:
        names = [d[0] for d in cursor.description]
        return [dict(zip(names, row)) for row in cursor.fetchall()]
    finally:
        cursor.close()


def _end_read(db):
    """Ends PostgreSQL's read transaction, if a driver opened one, so that the next poll
    sees what was committed since."""
    if results.kind(db) == "postgresql" and not getattr(db, "autocommit", True):
        db.rollback()


def day_start_utc(now=None):
    """Midnight of today in local time, as the database's UTC text: the yield counts the
    units whose run started since then."""
    now = now or datetime.datetime.now().astimezone()
    midnight = now.replace(hour=0, minute=0, second=0, microsecond=0)
    return midnight.astimezone(datetime.timezone.utc).isoformat(timespec="seconds")


def snapshot(db, station, now=None):
    """Everything the page shows for `station` (its name), as plain data for JSON:

    run       the station's latest run (run_id, started_at, ended_at, outcome, interrupted,
              tests_total, tests_done, running), or None
    unit      that run's unit under test (serial, product_id, verdict), or None
    verdict   "PASS", "FAIL", "INTERRUPTED" once the run ended, "TESTING" while it runs
    failures  that run's failed tests (node_id, outcome, message, measurements)
    last      the station's last units, newest first (run_id, serial, product_id, verdict,
              started_at)
    day       the yield of the day: tested (units with a verdict), passed
    """
    out = {"station": station, "run": None, "unit": None, "verdict": None, "failures": [], "last": [],
           "day": {"tested": 0, "passed": 0}}
    if db is None:
        return out
    try:
        runs = _rows(db, "SELECT r.id, r.run_id, r.started_at, r.ended_at, r.outcome, r.interrupted, r.tests_total"
                         " FROM run r JOIN station s ON s.id = r.station_id WHERE s.name = ?"
                         " ORDER BY r.started_at DESC, r.id DESC LIMIT 1", (station,))
        if runs:
            run = runs[0]
            key = run.pop("id")
            run["interrupted"] = bool(run["interrupted"])
            run["running"] = run["ended_at"] is None
            run["tests_done"] = _rows(db, "SELECT count(*) AS n FROM test_case WHERE run_id = ?", (key,))[0]["n"]
            out["run"] = run
            units = _rows(db, "SELECT serial, product_id, verdict FROM unit WHERE run_id = ? ORDER BY id", (key,))
            out["unit"] = units[0] if units else None
            out["verdict"] = _verdict(run, out["unit"])
            out["failures"] = _failures(db, key)
        out["last"] = _rows(db, "SELECT r.run_id, u.serial, u.product_id, u.verdict, r.started_at, r.outcome"
                                " FROM unit u JOIN run r ON r.id = u.run_id JOIN station s ON s.id = r.station_id"
                                " WHERE s.name = ? ORDER BY r.started_at DESC, u.id DESC LIMIT ?",
                            (station, LAST_UNITS))
        day = _rows(db, "SELECT u.verdict, count(*) AS n FROM unit u JOIN run r ON r.id = u.run_id"
                        " JOIN station s ON s.id = r.station_id"
                        " WHERE s.name = ? AND r.started_at >= ? AND u.verdict IS NOT NULL GROUP BY u.verdict",
                    (station, day_start_utc(now)))
        counts = {row["verdict"]: row["n"] for row in day}
        out["day"] = {"tested": sum(counts.values()), "passed": counts.get("pass", 0)}
    finally:
        _end_read(db)
    return out


def _verdict(run, unit):
    if run["running"]:
        return "TESTING"
    if run["interrupted"] or run["outcome"] == "interrupted":
        return "INTERRUPTED"
    verdict = unit["verdict"] if unit and unit["verdict"] else None
    if verdict is None:
        verdict = "pass" if run["outcome"] == "passed" else "fail"
    return "PASS" if verdict == "pass" else "FAIL"


def _failures(db, run_key):
    cases = _rows(db, "SELECT id, node_id, outcome, message FROM test_case"
                      " WHERE run_id = ? AND outcome IN ('failed', 'error') ORDER BY id", (run_key,))
    for case in cases:
        case["measurements"] = _rows(db, "SELECT name, value, unit, low, high, verdict FROM measurement"
                                         " WHERE test_case_id = ? ORDER BY id", (case.pop("id"),))
    return cases


def history(db, serial):
    """Every run of the unit with `serial`, newest first: run_id, station, started_at,
    ended_at, outcome, verdict, product_id, and its failed tests' node IDs and messages."""
    if db is None:
        return []
    try:
        runs = _rows(db, "SELECT r.id, r.run_id, s.name AS station, r.started_at, r.ended_at, r.outcome,"
                         " u.product_id, u.verdict FROM unit u JOIN run r ON r.id = u.run_id"
                         " JOIN station s ON s.id = r.station_id WHERE u.serial = ?"
                         " ORDER BY r.started_at DESC, r.id DESC", (serial,))
        for run in runs:
            run["failures"] = _failures(db, run.pop("id"))
    finally:
        _end_read(db)
    return runs
