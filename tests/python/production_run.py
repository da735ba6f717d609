#!/usr/bin/python3
"""Runs examples/test_module.py on a virtual module with loop-back wiring, with one fault
of the table or none, and checks its JUnit report: exactly the tests the fault breaks
fail, each with a message that names what broke, and every test has its trace.

    production_run.py CASE --python-dir DIR --library FILE --work-dir DIR
"""

import argparse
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

# case: (faults, {failing test: words its failure message holds}); all other tests pass.
CASES = {
    "loopback": ([], {}),
    "stuck_low_input": (["stuck-input=1:0"], {OUTPUT.format(2): ["output 2 high", "input 1 reads low"]}),
    "stuck_high_input": (["stuck-input=3:1"], {
        OUTPUT.format(4): ["output 4 low", "input 3 reads high"],
        RESET: ["after the reset, output 4", "input 3 reads high"],
    }),
    "broken_wire": (["broken-wire=3"], {OUTPUT.format(3): ["output 3 high", "input 2 reads low"]}),
    # Output 1's test takes eight reports (two commands, two requests, four lows after it):
    # the ninth, output 2 high, is the last the module takes.
    "unplugged": (["unplug-after=9"], {
        OUTPUT.format(2): ["output 2 -> input 1", WRITE_FAILED],
        OUTPUT.format(3): ["output 3 -> input 2", "module 261 not found"],
        OUTPUT.format(4): ["output 4 -> input 3", "module 261 not found"],
        BLINK: ["output 1 -> input 0", "module 261 not found"],
        REQUEST: ["input request", "module 261 not found"],
        RESET: ["reset", "module 261 not found"],
    }),
    "failing_writes": (["fail-writes"], {
        **{OUTPUT.format(n): [f"output {n} -> input {n - 1}", WRITE_FAILED] for n in (1, 2, 3, 4)},
        BLINK: ["output 1 -> input 0", WRITE_FAILED],
        REQUEST: ["input request", WRITE_FAILED],
        RESET: ["reset", WRITE_FAILED],
    }),
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--python-dir", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--example", required=True)
    args = parser.parse_args()

    faults, failing = CASES[args.case]
    work = Path(args.work_dir) / args.case
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    junit, traces = work / "report.xml", work / "traces"
    env = dict(os.environ, PYTHONPATH=str(Path(args.python_dir).resolve()), KESTRUM_LIBRARY=str(Path(args.library).resolve()),
               PYTHONDONTWRITEBYTECODE="1")
    command = [sys.executable, "-m", "pytest", "-p", "kestrum.pytest_plugin", "-p", "no:cacheprovider",
               str(Path(args.example).resolve()), f"--junitxml={junit}", f"--kestrum-trace-dir={traces}",
               "--kestrum-simulate=261", "--kestrum-wiring=loopback"] + [f"--kestrum-fault={f}" for f in faults]
    print(" ".join(command), flush=True)
    run = subprocess.run(command, env=env, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    print(run.stdout)

    problems = []
    expected_exit = 1 if failing else 0
    if run.returncode != expected_exit:
        problems.append(f"pytest exited {run.returncode}, expected {expected_exit}")
    if not junit.exists():
        problems.append(f"no JUnit report at {junit}")
        return report(problems)

    cases = {case.get("name"): case for case in ET.parse(junit).getroot().iter("testcase")}
    if sorted(cases) != sorted(ALL):
        problems.append(f"the report has the tests {sorted(cases)}, expected {sorted(ALL)}")
    for name, case in cases.items():
        failure = case.find("failure")
        error = case.find("error")
        if error is not None:
            problems.append(f"{name}: an error, not a test failure: {error.get('message')}")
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

        properties = {p.get("name"): p.get("value") for p in case.iter("property")}
        for key, start in (("kestrum_trace", "$date"), ("kestrum_trace_jsonl", '{"event":')):
            path = properties.get(key)
            if path is None:
                problems.append(f"{name}: no property {key} in the report")
            elif Path(path).name.split(".", 1)[1] not in (f"{name}.vcd", f"{name}.jsonl"):
                problems.append(f"{name}: the trace {path} is not named after the test")
            elif not Path(path).is_file():
                problems.append(f"{name}: the trace {path} is missing")
            elif key == "kestrum_trace_jsonl" and "module 261 not found" in failing.get(name, []):
                if Path(path).read_text():  # the module is gone before the test: nothing goes to it
                    problems.append(f"{name}: the trace {path} has events of a module that is not there")
            elif not Path(path).read_text().startswith(start):
                problems.append(f"{name}: the trace {path} does not start with {start}")
            elif key == "kestrum_trace_jsonl" and not any(json.loads(line).get("pid") == 0x261
                                                          for line in Path(path).read_text().splitlines()):
                problems.append(f"{name}: the trace {path} has no event of module 261")
        vcd = properties.get("kestrum_trace")
        if vcd and Path(vcd).is_file() and "$scope module m261 $end" not in Path(vcd).read_text():
            problems.append(f"{name}: the trace {vcd} has no scope m261")
    return report(problems)


def report(problems):
    for problem in problems:
        print("PROBLEM:", problem)
    print("production test report as expected" if not problems else f"{len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
