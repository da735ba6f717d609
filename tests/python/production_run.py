#!/usr/bin/python3
"""Runs examples/test_module.py on a virtual module with loop-back wiring, with one fault
of the table or none, and checks its JUnit report: exactly the tests the fault breaks
fail, each with a message that names what broke and no chained exception, exactly the
tests after which the outputs could not be driven low have that error in their teardown,
and every test has its trace, named after it in the run's folder. The run is recorded in a
results database (--db: an SQLite file, or a PostgreSQL server of its own; exit code 77
where none can be started) that must hold exactly the rows the report says: the run, its
unit with its verdict, one case per test with its outcome, message, traces and outputs, and
every measurement of a passing test within its limits.

    production_run.py CASE --python-dir DIR --library FILE --work-dir DIR --example FILE [--db KIND]
"""

import argparse
import contextlib
import json
import os
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

OUTPUT = "test_output_reads_back_on_its_input[{}]"
BLINK = "test_blink_toggles_at_its_period"
REQUEST = "test_input_request_answered_with_the_product_id"
RESET = "test_reset_leaves_everything_low"
ALL = [OUTPUT.format(n) for n in (1, 2, 3, 4)] + [BLINK, REQUEST, RESET]
WRITE_FAILED = "writing to module 261 at "
NOT_LOW = "module 261: outputs 1, 2, 3, 4 could not be driven low after "
CHAINED = "During handling of the above exception"
# The measurements each test takes when it passes (kestrum_measure in the example).
MEASURED = {**{OUTPUT.format(n): [f"output {n} high -> input {n - 1}", f"output {n} low -> input {n - 1}"]
               for n in (1, 2, 3, 4)},
            BLINK: [f"output 1 blinking: input 0 {phase}" for phase in ("low, phase 1", "high, phase 2", "low, phase 3")]}

# case: (faults, {failing test: words its failure message holds}, tests with outputs not
# driven low after them); all other tests pass.
CASES = {
    "loopback": ([], {}, []),
    "stuck_low_input": (["stuck-input=1:0"], {OUTPUT.format(2): ["output 2 high", "input 1 reads low"]}, []),
    "stuck_high_input": (["stuck-input=3:1"], {
        OUTPUT.format(4): ["output 4 low", "input 3 reads high"],
        RESET: ["after the reset, output 4", "input 3 reads high"],
    }, []),
    "broken_wire": (["broken-wire=3"], {OUTPUT.format(3): ["output 3 high", "input 2 reads low"]}, []),
    # Each test's trace first asks the module for its state (an input request); output 1's
    # test then takes eight reports (two commands, two requests, four lows after it): the
    # tenth, output 2's trace's request, is the last the module takes.
    "unplugged": (["unplug-after=10"], {
        OUTPUT.format(2): ["output 2 -> input 1", WRITE_FAILED],
        OUTPUT.format(3): ["output 3 -> input 2", "module 261 not found"],
        OUTPUT.format(4): ["output 4 -> input 3", "module 261 not found"],
        BLINK: ["output 1 -> input 0", "module 261 not found"],
        REQUEST: ["input request", "module 261 not found"],
        RESET: ["reset", "module 261 not found"],
    }, ALL[1:]),
    "failing_writes": (["fail-writes"], {
        **{OUTPUT.format(n): [f"output {n} -> input {n - 1}", WRITE_FAILED] for n in (1, 2, 3, 4)},
        BLINK: ["output 1 -> input 0", WRITE_FAILED],
        REQUEST: ["input request", WRITE_FAILED],
        RESET: ["reset", WRITE_FAILED],
    }, ALL),
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--python-dir", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--example", required=True)
    parser.add_argument("--system", action="store_true",
                        help="the module 261 on this computer, wired loop-back with the case's fault set in it "
                             "(kestrum-gadget: tests/usb/usb_cases.py)")
    parser.add_argument("--db", choices=["sqlite", "postgresql"], default="sqlite",
                        help="the kind of results database the run records into")
    args = parser.parse_args()
    sys.path.insert(0, str(Path(args.python_dir).resolve()))
    sys.path.insert(0, str(Path(__file__).resolve().parent))
    if args.db == "postgresql":
        import pg_server
        why = pg_server.missing()
        if why:
            print(f"production run in PostgreSQL: skipped: {why}")
            return 77
        with pg_server.server() as server:
            return run_case(args, server.create("production"))
    return run_case(args, None)


def run_case(args, database):
    faults, failing, not_low = CASES[args.case]
    work = Path(args.work_dir) / (args.case if database is None else f"{args.case}.postgresql")
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    junit, traces = work / "report.xml", work / "traces"
    env = dict(os.environ, PYTHONPATH=str(Path(args.python_dir).resolve()), KESTRUM_LIBRARY=str(Path(args.library).resolve()),
               PYTHONDONTWRITEBYTECODE="1")
    database = database or str(work / "results.db")
    command = [sys.executable, "-m", "pytest", "-p", "kestrum.pytest_plugin", "-p", "no:cacheprovider",
               str(Path(args.example).resolve()), f"--junitxml={junit}", f"--kestrum-trace-dir={traces}",
               f"--kestrum-db={database}"]
    if not args.system:
        command += ["--kestrum-simulate=261", "--kestrum-wiring=loopback"] + [f"--kestrum-fault={f}" for f in faults]
    print(" ".join(command), flush=True)
    run = subprocess.run(command, env=env, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    print(run.stdout)

    problems = []
    expected_exit = 1 if failing or not_low else 0
    if run.returncode != expected_exit:
        problems.append(f"pytest exited {run.returncode}, expected {expected_exit}")
    if CHAINED in run.stdout:
        problems.append(f"the output shows a chained exception ('{CHAINED}')")
    if not junit.exists():
        problems.append(f"no JUnit report at {junit}")
        return report(problems)

    # A test that fails and then cannot drive its outputs low has two testcases: the failure
    # and the error in its teardown (with the test's properties).
    cases = {}
    for case in ET.parse(junit).getroot().iter("testcase"):
        cases.setdefault(case.get("name"), []).append(case)
    problems += check_database(database, cases, traces, failing, not_low, args.system)
    if sorted(cases) != sorted(ALL):
        problems.append(f"the report has the tests {sorted(cases)}, expected {sorted(ALL)}")
    for name, elements in cases.items():
        failure = next((f for f in (e.find("failure") for e in elements) if f is not None), None)
        error = next((f for f in (e.find("error") for e in elements) if f is not None), None)
        if name in not_low:
            if error is None or NOT_LOW not in error.get("message", "") or \
                    not error.get("message", "").count(f"test_module.py::{name}:"):
                problems.append(f"{name}: no error in its teardown that says '{NOT_LOW}': "
                                f"{None if error is None else error.get('message')}")
        elif error is not None:
            problems.append(f"{name}: an error, not a test failure: {error.get('message')}")
        for element in (failure, error):
            if element is not None and CHAINED in (element.text or ""):
                problems.append(f"{name}: the report shows a chained exception: {element.text}")
        if name in failing:
            if failure is None:
                problems.append(f"{name} passed; the fault should make it fail")
                continue
            message = failure.get("message", "")
            for word in failing[name]:
                if word not in message:
                    problems.append(f"{name}: the failure message does not say '{word}': {message}")
        elif failure is not None:
            problems.append(f"{name} failed, and should not have: {failure.get('message')}")

        properties = {p.get("name"): p.get("value") for e in elements for p in e.iter("property")}
        run_id = properties.get("kestrum_run_id")
        for key, start in (("kestrum_trace", "$date"), ("kestrum_trace_jsonl", '{"event":"session"')):
            path = properties.get(key)
            if path is None:
                problems.append(f"{name}: no property {key} in the report")
            elif not (path.startswith(f"{run_id}/") and "/" not in path[len(run_id) + 1:] and
                      path.endswith((f"test_module.py__{name}.vcd", f"test_module.py__{name}.jsonl"))):
                # the node ID's folders depend on where pytest's root is
                problems.append(f"{name}: the trace {path} is not named after the test in the folder of run {run_id}")
            elif not (traces / path).is_file():
                problems.append(f"{name}: the trace {path} is missing in {traces}")
            elif key == "kestrum_trace_jsonl" and "module 261 not found" in failing.get(name, []):
                # The module is gone before the test: the trace says so, and nothing else.
                events = [json.loads(line) for line in (traces / path).read_text().splitlines()]
                said = [(e["event"], e.get("pid"), e.get("known"), e.get("why")) for e in events]
                if not events or events[0]["event"] != "session" or \
                        [(m["pid"], m["present"]) for m in events[0]["modules"]] != [(0x261, False)]:
                    problems.append(f"{name}: the trace {path} does not begin saying module 261 is absent: {events[:1]}")
                elif said[1:] != [("state", 0x261, False, "absent")]:
                    problems.append(f"{name}: the trace {path} has more than the absent module's header: {said}")
            elif not (traces / path).read_text().startswith(start):
                problems.append(f"{name}: the trace {path} does not start with {start}")
            elif key == "kestrum_trace_jsonl" and name not in failing and \
                    not any(e.get("event") == "state" and e.get("known") and e.get("pid") == 0x261
                            for e in map(json.loads, (traces / path).read_text().splitlines())):
                problems.append(f"{name}: the trace {path} does not begin with module 261's state")
            elif key == "kestrum_trace_jsonl" and not any(json.loads(line).get("pid") == 0x261
                                                          for line in (traces / path).read_text().splitlines()):
                problems.append(f"{name}: the trace {path} has no event of module 261")
        vcd = properties.get("kestrum_trace")
        if vcd and (traces / vcd).is_file() and "$scope module m261 $end" not in (traces / vcd).read_text():
            problems.append(f"{name}: the trace {vcd} has no scope m261")
    return report(problems)


def check_database(database, cases, traces, failing, not_low, system):
    """What the results database holds against what the JUnit report (`cases`) and the
    case's table say."""
    from kestrum import results
    try:
        conn = results.connect(database, write=False)
    except results.ResultsError as error:
        return [f"the results database cannot be read: {error}"]
    problems = []
    with contextlib.closing(conn):
        properties = {name: {p.get("name"): p.get("value") for e in elements for p in e.iter("property")}
                      for name, elements in cases.items()}
        run_id = next(iter(properties.values()), {}).get("kestrum_run_id")
        runs = results.query(conn, "SELECT id, run_id, tests_total, outcome, interrupted, ended_at IS NOT NULL FROM run")
        expected_outcome = "failed" if failing or not_low else "passed"
        if len(runs) != 1 or runs[0][1:] != (run_id, len(ALL), expected_outcome, 0, True):
            return problems + [f"the database's runs are {runs}, expected one: ({run_id!r}, {len(ALL)}, "
                               f"{expected_outcome!r}, not interrupted, ended)"]
        run = runs[0][0]
        units = results.query(conn, "SELECT id, product_id, serial, verdict FROM unit WHERE run_id = ?", (run,))
        verdict = "fail" if failing or not_low else "pass"
        if len(units) != 1 or units[0][1] != 0x261 or units[0][3] != verdict or \
                (not system and units[0][2] != "V0261A"):
            return problems + [f"the database's units are {units}, expected module 261 V0261A with verdict {verdict}"]
        rows = results.query(conn, "SELECT id, node_id, unit_id, outcome, message, trace_files, outputs_left"
                                   " FROM test_case WHERE run_id = ?", (run,))
        names = sorted(node.split("::")[-1] for _, node, *_ in rows)
        if names != sorted(ALL):
            problems.append(f"the database has the cases {names}, expected one of each of {sorted(ALL)}")
        for case, node, unit, outcome, message, trace_files, outputs_left in rows:
            name = node.split("::")[-1]
            want = "failed" if name in failing else "error" if name in not_low else "passed"
            words = failing.get(name, []) + ([NOT_LOW] if name in not_low else [])
            if outcome != want:
                problems.append(f"{name}: the database says {outcome}, expected {want}")
            if unit != units[0][0]:
                problems.append(f"{name}: the database's case is not the unit's")
            if (message is None) != (not words) or any(word not in (message or "") for word in words):
                problems.append(f"{name}: the database's message {message!r} does not say {words}")
            props = properties.get(name, {})
            paths = [str(traces.resolve() / props[key]) for key in ("kestrum_trace", "kestrum_trace_jsonl") if key in props]
            if json.loads(trace_files) != paths:
                problems.append(f"{name}: the database's trace files {trace_files}, expected {paths}")
            if outputs_left != props.get("kestrum_outputs"):
                problems.append(f"{name}: the database says the outputs were left '{outputs_left}', "
                                f"the report '{props.get('kestrum_outputs')}'")
            measured = results.query(conn, "SELECT name, unit, verdict FROM measurement WHERE test_case_id = ?",
                                     (case,))
            if any(m[1:] != ("s", "pass") for m in measured):
                problems.append(f"{name}: the database's measurements {measured} are not all within their limits")
            if want == "passed" and [m[0] for m in measured] != MEASURED.get(name, []):
                problems.append(f"{name}: the database's measurements are {measured}, expected {MEASURED.get(name, [])}")
    return problems


def report(problems):
    for problem in problems:
        print("PROBLEM:", problem)
    print("production test report as expected" if not problems else f"{len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
