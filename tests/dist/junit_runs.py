"""junit_runs.py TRACE_DIR REPORT...

Checks that each pytest run of the production example kept its own traces: every JUnit
report has its own run ID, a directory of that name under TRACE_DIR, and test cases whose
trace properties are paths relative to TRACE_DIR, inside that run's directory, naming files
that are there and not empty, with the unit's product ID and serial beside them."""

import sys
import xml.etree.ElementTree as ET
from pathlib import Path


def properties(element):
    return {p.get("name"): p.get("value") for p in element.iter("property")}


def check(trace_dir, report):
    root = ET.parse(report).getroot()
    suite = root if root.tag == "testsuite" else root.find("testsuite")
    run_id = properties(suite.find("properties")).get("kestrum_run_id") if suite.find("properties") is not None else None
    cases = suite.findall("testcase")
    if not run_id or not (trace_dir / run_id).is_dir():
        return None, [f"{report}: run ID {run_id!r} has no directory in {trace_dir}"]
    problems = []
    if not cases:
        problems.append(f"{report}: no test cases")
    for case in cases:
        props = properties(case)
        name = case.get("name")
        if props.get("kestrum_serial") != "V0261A" or props.get("kestrum_product_id") != "261":
            problems.append(f"{report}: {name}: unit {props.get('kestrum_product_id')!r} {props.get('kestrum_serial')!r}")
        for key in ("kestrum_trace", "kestrum_trace_jsonl"):
            path = props.get(key)
            if not path or Path(path).is_absolute() or Path(path).parts[0] != run_id:
                problems.append(f"{report}: {name}: {key} {path!r} is not relative, in run {run_id}")
            elif not (trace_dir / path).is_file() or (trace_dir / path).stat().st_size == 0:
                problems.append(f"{report}: {name}: {key} {path} is missing or empty")
    return run_id, problems


def main(argv):
    trace_dir = Path(argv[1])
    runs, problems = [], []
    for report in argv[2:]:
        run_id, found = check(trace_dir, report)
        runs.append(run_id)
        problems += found
    if len(set(runs)) != len(runs):
        problems.append(f"runs share a run ID: {runs}")
    if problems:
        print("\n".join(problems))
        return 1
    print(f"runs {', '.join(runs)}, each with its traces")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
