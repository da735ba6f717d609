"""The pytest plugin, run on small test files of its own."""

import fnmatch
import json
import signal
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

import pytest

pytest_plugins = ["pytester"]

PLUGIN = ["-p", "kestrum.pytest_plugin", "-p", "no:cacheprovider"]


def output_commands(path):
    return [e["command"] for e in map(json.loads, path.read_text().splitlines()) if e["event"] == "output"]


@pytest.mark.parametrize("ending", [
    "assert False, 'broken'",
    "raise KeyboardInterrupt",
    "os.kill(os.getpid(), signal.SIGTERM); time.sleep(5)",
])
def test_every_output_low_after_a_test_however_it_ends(pytester, ending):
    pytester.makepyfile(test_it=f"""
        import os, signal, time
        def test_drives(kestrum_module):
            kestrum_module.high(1)
            kestrum_module.blink(2, 1, 1)
            {ending}
        """)
    result = pytester.runpytest_subprocess(*PLUGIN, "--kestrum-simulate=261", "--kestrum-trace-dir=traces")
    assert result.ret != 0
    (trace,) = (pytester.path / "traces").glob("*/test_it.py__test_drives.jsonl")
    commands = output_commands(trace)
    assert commands == ["output 1 high", "output 2 blink 0.1 s/0.1 s"] + [f"output {n} low" for n in (1, 2, 3, 4)]


def test_the_first_simulated_module_is_under_test_and_every_module_used_ends_low(pytester):
    pytester.makepyfile(test_two="""
        def test_both(kestrum_bench, kestrum_module):
            kestrum_module.high(1)
            kestrum_bench.module(0x289).high(2)
        """)
    result = pytester.runpytest_subprocess(*PLUGIN, "--kestrum-simulate=261,289", "--kestrum-trace-dir=traces")
    result.assert_outcomes(passed=1)
    (run,) = (pytester.path / "traces").iterdir()
    trace = run / "test_two.py__test_both.jsonl"
    commands = [(e["pid"], e["command"]) for e in map(json.loads, trace.read_text().splitlines())
                if e["event"] == "output"]
    assert commands == [(0x261, "output 1 high"), (0x289, "output 2 high")] + [
        (pid, f"output {n} low") for pid in (0x261, 0x289) for n in (1, 2, 3, 4)]


def test_one_trace_per_test_named_after_it_in_the_junit_report(pytester):
    pytester.makepyfile(test_two="""
        import pytest
        @pytest.mark.parametrize("n", [1, 2])
        def test_output(kestrum_module, n):
            kestrum_module.high(n)
        """)
    result = pytester.runpytest_subprocess(*PLUGIN, "--kestrum-simulate=261,289", "--kestrum-module=289",
                                           "--kestrum-trace-dir=out", "--junitxml=report.xml")
    result.assert_outcomes(passed=2)
    (run,) = [path.name for path in (pytester.path / "out").iterdir()]
    for case in ET.parse(pytester.path / "report.xml").getroot().iter("testcase"):
        properties = {p.get("name"): p.get("value") for p in case.iter("property")}
        n = case.get("name")[-2]
        assert properties["kestrum_trace"] == f"{run}/test_two.py__test_output[{n}].vcd"
        assert properties["kestrum_trace_jsonl"] == f"{run}/test_two.py__test_output[{n}].jsonl"
        vcd = (pytester.path / "out" / properties["kestrum_trace"]).read_text()
        assert "$scope module m261 $end" in vcd and "$scope module m289 $end" in vcd
        jsonl = (pytester.path / "out" / properties["kestrum_trace_jsonl"]).read_text().splitlines()
        first = next(e for e in map(json.loads, jsonl) if e["event"] == "output")
        assert (first["pid"], first["command"]) == (0x289, f"output {n} high")  # the module under test


def junit_cases(report):
    """(testsuite properties, [(test name, its properties, its error message or None)])."""
    root = ET.parse(report).getroot()
    suite = {p.get("name"): p.get("value") for p in root.find("testsuite").find("properties").iter("property")}
    cases = [(case.get("name"), {p.get("name"): p.get("value") for p in case.iter("property")},
              None if case.find("error") is None else case.find("error").get("message")) for case in root.iter("testcase")]
    return suite, cases


def test_runs_keep_their_traces_apart_and_name_them_relative_to_the_trace_dir(pytester):
    """Two runs into one trace directory, each of two test files called test_x.py in two
    folders, parametrized: every trace of both runs is kept, named after its node ID."""
    for folder in ("a", "b"):
        pytester.mkpydir(folder)
        (pytester.path / folder / "test_x.py").write_text(
            "import pytest\n"
            "@pytest.mark.parametrize('n', [1, 2])\n"
            f"def test_y(kestrum_module, n):\n    kestrum_module.high(n + {2 if folder == 'b' else 0})\n")
    runs = {}
    for report in ("first.xml", "second.xml"):
        result = pytester.runpytest_subprocess(*PLUGIN, "--kestrum-simulate=261", "--kestrum-trace-dir=traces",
                                               f"--junitxml={report}")
        result.assert_outcomes(passed=4)
        suite, cases = junit_cases(pytester.path / report)
        run = suite["kestrum_run_id"]
        assert [line for line in result.outlines if "kestrum: run" in line] == \
            [f"kestrum: run {run}, traces in {pytester.path / 'traces' / run}"]
        traces = {}
        for name, properties, _ in cases:
            assert properties["kestrum_run_id"] == run
            for key in ("kestrum_trace", "kestrum_trace_jsonl"):
                assert properties[key].startswith(f"{run}/"), properties[key]
                traces[properties[key]] = (pytester.path / "traces" / properties[key]).read_text()
        runs[run] = traces
    assert len(runs) == 2
    first, second = runs.values()
    assert len(first) == len(second) == 8
    assert sorted(path.split("/", 1)[1] for path in first) == sorted(
        f"{folder}__test_x.py__test_y[{n}].{kind}" for folder in "ab" for n in (1, 2) for kind in ("vcd", "jsonl"))
    for path, text in {**first, **second}.items():  # nothing of the first run overwritten
        assert (pytester.path / "traces" / path).read_text() == text
    for path, text in first.items():
        if path.endswith(".jsonl"):
            name = path.rsplit("__test_y[", 1)
            n = int(name[1][0]) + (2 if name[0].endswith("b__test_x.py") else 0)
            assert output_commands(pytester.path / "traces" / path)[0] == f"output {n} high"


@pytest.mark.parametrize("nodeids", [
    ["tests/a/test_x.py::test_y[261-1]"],
    ["a/b.py::test_c", "a__b.py::test_c", "a/b.py__test_c", "a::b.py::test_c"],
    ["t.py::test[a b]", "t.py::test[a:b]", "t.py::test[a_b]", "t.py::test[a*b]"],
    ["t.py::test[" + "x" * 300 + "]", "t.py::test[" + "x" * 299 + "y]"],
])
def test_trace_names_are_file_names_and_one_per_node_id(nodeids):
    from kestrum.pytest_plugin import _trace_name
    taken = {}
    names = [_trace_name(nodeid, taken) for nodeid in nodeids]
    assert len(set(names)) == len(names), names
    assert [_trace_name(nodeid, taken) for nodeid in nodeids] == names  # the same test, the same name
    for name in names:
        assert len(name + ".jsonl") <= 255 and not set(name) & set("/\\:*?\"<>| "), name
    if nodeids == ["tests/a/test_x.py::test_y[261-1]"]:
        assert names == ["tests__a__test_x.py__test_y[261-1]"]


MODULE_TESTS = """
    def test_one(kestrum_module):
        kestrum_module.high(1)
    def test_two(kestrum_module):
        kestrum_module.high(2)
    def test_three(kestrum_module):
        pass
    def test_plain():
        pass
    """


@pytest.mark.parametrize("options, module, errors", [
    # test_one sends five reports (high, then four lows): the sixth, test_two's high, is the last taken.
    (["--kestrum-simulate=261", "--kestrum-fault=unplug-after=6"], "261", ["test_two", "test_three"]),
    (["--kestrum-simulate=261,289", "--kestrum-fault=fail-writes@289"], "289", ["test_one", "test_two", "test_three"]),
    (["--kestrum-simulate=261", "--kestrum-fault=fail-writes"], "261", ["test_one", "test_two", "test_three"]),
])
def test_outputs_left_undriven_fail_the_test_and_the_run(pytester, options, module, errors):
    pytester.makepyfile(test_faults=MODULE_TESTS)
    result = pytester.runpytest_subprocess(*PLUGIN, *options, "--junitxml=report.xml")
    assert result.ret == pytest.ExitCode.TESTS_FAILED
    _, cases = junit_cases(pytester.path / "report.xml")
    failed = [name for name, _, error in cases if error is not None]
    assert failed == errors
    for name, properties, error in cases:
        if error is not None:  # a test that also failed has its failure in a testcase of its own
            assert f"module {module}: outputs 1, 2, 3, 4 could not be driven low after test_faults.py::{name}" in error
            assert f"module {module}: outputs 1-4 not driven low" in properties["kestrum_outputs"]
    for name in errors:
        result.stdout.fnmatch_lines(
            [f"kestrum: module {module}: outputs 1, 2, 3, 4 could not be driven low after test_faults.py::{name}: *"])


@pytest.mark.parametrize("signum, how", [(signal.SIGTERM, "by SIGTERM"), (signal.SIGINT, "by Ctrl+C*"),
                                         (signal.SIGHUP, "by SIGHUP"), (signal.SIGQUIT, "by SIGQUIT")])
def test_an_interrupted_test_is_an_error_that_says_how_the_outputs_were_left(pytester, signum, how):
    pytester.makepyfile(test_sleeps="""
        import time
        def test_first(kestrum_module):
            kestrum_module.high(2)
        def test_sleeps(kestrum_module):
            kestrum_module.high(1)
            open("sleeping", "w").close()
            time.sleep(60)
        def test_after():
            pass
        """)
    command = [sys.executable, "-m", "pytest", *PLUGIN, "--kestrum-simulate=261", "--kestrum-trace-dir=traces",
               "--junitxml=report.xml"]
    run = subprocess.Popen(command, cwd=pytester.path, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    while not (pytester.path / "sleeping").exists() and run.poll() is None:
        time.sleep(0.05)
    run.send_signal(signum)
    out = run.communicate()[0]
    assert run.returncode == pytest.ExitCode.INTERRUPTED, out
    _, cases = junit_cases(pytester.path / "report.xml")
    assert [(name, error) for name, _, error in cases][0] == ("test_first", None)
    (name, properties, error), = cases[1:]
    assert name == "test_sleeps"
    assert fnmatch.fnmatchcase(error, f"*test_sleeps.py::test_sleeps interrupted {how} while it ran; "
                                      "module 261: outputs 1-4 low*"), error
    assert properties["kestrum_outputs"] == "module 261: outputs 1-4 low"
    trace = pytester.path / "traces" / properties["kestrum_trace_jsonl"]
    assert output_commands(trace) == ["output 1 high"] + [f"output {n} low" for n in (1, 2, 3, 4)]
    assert f"kestrum: test_sleeps.py::test_sleeps interrupted {how.rstrip('*')}" in out


def test_loopback_and_faults_reach_the_bench(pytester):
    pytester.makepyfile(test_faults="""
        def test_wiring(kestrum_bench, kestrum_module):
            kestrum_module.high(1)
            kestrum_module.high(3)
            assert kestrum_module.request_input().button == 0x01  # line 2 stuck low
        """)
    result = pytester.runpytest_subprocess(*PLUGIN, "--kestrum-simulate=261", "--kestrum-wiring=loopback",
                                           "--kestrum-fault=stuck-input=2:0")
    result.assert_outcomes(passed=1)


NOT_READ = "is not a product ID: write it as the list does (261, 26A) or in hexadecimal (0x261)"
NOT_A_FAULT = ("is not a fault; use stuck-input=LINE:LEVEL (line 0..7, level 0 or 1), broken-wire=OUTPUT (1..4), "
               "unplug-after=N (1 to 2**64-1) or fail-writes, optionally followed by @ID")
NOT_FOUND = ("libkestrum was not found. Build it (make native) or set KESTRUM_LIBRARY to the library's path. "
             "Tried: /nowhere/libkestrum.so ($KESTRUM_LIBRARY: no such file)")


@pytest.mark.parametrize("options, library, line", [
    (["--kestrum-fault=fail-writes"], None,
     "ERROR: kestrum: --kestrum-wiring and --kestrum-fault need --kestrum-simulate"),
    (["--kestrum-simulate=261", "--kestrum-fault=stuck-input=8:0"], None,
     f"ERROR: kestrum: --kestrum-fault: 'stuck-input=8:0' {NOT_A_FAULT}"),
    (["--kestrum-simulate=261", "--kestrum-fault=fail-writes@2610"], None,
     f"ERROR: kestrum: --kestrum-fault: 'fail-writes@2610' {NOT_A_FAULT}"),
    (["--kestrum-simulate=261", "--kestrum-fault=unplug-after=18446744073709551617"], None,
     f"ERROR: kestrum: --kestrum-fault: 'unplug-after=18446744073709551617' {NOT_A_FAULT}"),
    (["--kestrum-simulate=261", "--kestrum-fault=fail-writes@289"], None,
     "ERROR: kestrum: --kestrum-fault: 'fail-writes@289' names module 289, which is not on the simulated bench (261)"),
    (["--kestrum-simulate=2610"], None, f"ERROR: kestrum: --kestrum-simulate: '2610' {NOT_READ}"),
    (["--kestrum-simulate=261, 289"], None, f"ERROR: kestrum: --kestrum-simulate: ' 289' {NOT_READ}"),
    (["--kestrum-simulate=261,261"], None,
     "ERROR: kestrum: --kestrum-simulate: '261' is listed twice; each product ID names one module"),
    (["--kestrum-module=0x00261"], None, f"ERROR: kestrum: --kestrum-module: '0x00261' {NOT_READ}"),
    (["--kestrum-simulate=261,289", "--kestrum-module=28F"], None,
     "ERROR: kestrum: --kestrum-module: module 28F is not on the simulated bench (261,289)"),
    (["--kestrum-simulate=261", "--kestrum-wiring=crossed"], None,
     "*error: argument --kestrum-wiring: invalid choice: 'crossed' (choose from 'loopback')"),
    (["--kestrum-trace-dir=taken"], None, "ERROR: kestrum: --kestrum-trace-dir: 'taken' cannot be created: File exists"),
    (["--kestrum-trace-dir=taken/traces"], None,
     "ERROR: kestrum: --kestrum-trace-dir: 'taken/traces' cannot be created: Not a directory"),
    (["--kestrum-trace-dir=/sys"], None, "ERROR: kestrum: --kestrum-trace-dir: '/sys' cannot be written to: *"),
    (["--kestrum-simulate=261"], "/nowhere/libkestrum.so", f"ERROR: kestrum: --kestrum-simulate: {NOT_FOUND}"),
    (["--kestrum-module=261"], "/nowhere/libkestrum.so", f"ERROR: kestrum: --kestrum-module: {NOT_FOUND}"),
    ([], "/nowhere/libkestrum.so", f"ERROR: kestrum: test_nothing.py::test_module uses kestrum_module: {NOT_FOUND}"),
    (["--kestrum-serial= "], None, "ERROR: kestrum: --kestrum-serial: the serial is empty"),
])
def test_bad_options_are_refused_before_the_first_test(pytester, monkeypatch, options, library, line):
    pytester.makepyfile(test_nothing="""
        def test_plain():
            open("ran", "w").close()
        def test_module(kestrum_module):
            pass
        """)
    (pytester.path / "taken").write_text("a file")
    if library:
        monkeypatch.setenv("KESTRUM_LIBRARY", library)
    result = pytester.runpytest_subprocess(*PLUGIN, *options)
    assert result.ret == pytest.ExitCode.USAGE_ERROR
    lines = [text for text in result.stderr.lines if text.strip()]
    assert any(fnmatch.fnmatchcase(text, line) for text in lines), lines
    if line.startswith("ERROR: kestrum:"):
        assert len(lines) == 1, lines
    assert not (pytester.path / "ran").exists()


def test_without_the_library_tests_that_do_not_use_it_run(pytester, monkeypatch):
    """An installed plugin leaves a project whose tests use no module alone."""
    pytester.makepyfile(test_other="def test_other(): pass")
    monkeypatch.setenv("KESTRUM_LIBRARY", "/nowhere/libkestrum.so")
    result = pytester.runpytest_subprocess(*PLUGIN, "--kestrum-trace-dir=traces")
    result.assert_outcomes(passed=1)


def test_an_installed_package_registers_the_plugin(tmp_path, pytester, monkeypatch):
    """pip installs the package (offline, no build isolation); pytest then loads the plugin
    by itself, and -p kestrum.pytest_plugin on top does no harm."""
    import shutil
    import subprocess
    import sys
    from pathlib import Path

    source = tmp_path / "source"
    shutil.copytree(Path(__file__).resolve().parents[2] / "python", source,
                    ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
    target = tmp_path / "site"
    install = subprocess.run([sys.executable, "-m", "pip", "install", "--quiet", "--no-build-isolation", "--no-deps",
                              "--no-index", "--target", str(target), str(source)],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if "No module named pip" in install.stdout:
        pytest.skip("pip is not installed")
    assert install.returncode == 0, install.stdout
    pytester.makepyfile(test_it="def test_it(kestrum_module): kestrum_module.high(1)")
    monkeypatch.setenv("PYTHONPATH", str(target))
    for extra in ([], ["-p", "kestrum.pytest_plugin"]):
        result = pytester.runpytest_subprocess("-p", "no:cacheprovider", "--kestrum-simulate=261", *extra)
        result.assert_outcomes(passed=1)


def test_the_unit_under_test_is_picked_by_its_serial_and_named_in_every_report(pytester):
    pytester.makepyfile(test_unit="""
        def test_high(kestrum_bench, kestrum_module):
            kestrum_module.high(1)
            assert kestrum_bench.virtual(0x261).outputs() == 0x01
        """)
    result = pytester.runpytest_subprocess(*PLUGIN, "--kestrum-simulate=261", "--kestrum-serial=V0261A",
                                           "--junitxml=report.xml")
    result.assert_outcomes(passed=1)
    (case,) = ET.parse(pytester.path / "report.xml").getroot().iter("testcase")
    properties = {p.get("name"): p.get("value") for p in case.iter("property")}
    assert (properties["kestrum_product_id"], properties["kestrum_serial"]) == ("261", "V0261A")

    other = pytester.runpytest_subprocess(*PLUGIN, "--kestrum-simulate=261", "--kestrum-serial=ANOTHER")
    other.assert_outcomes(failed=1, errors=1)  # and its outputs could not be driven low
    other.stdout.fnmatch_lines(["*module 261 with serial ANOTHER not found*"])


def test_every_fixture_of_the_plugin_says_what_it_gives(pytester):
    # -v: pytest --fixtures lists the fixtures whose names begin with "_" too.
    result = pytester.runpytest_subprocess(*PLUGIN, "--fixtures", "-v")
    assert result.ret == 0
    import kestrum.pytest_plugin as plugin
    names = [name for name, value in vars(plugin).items() if hasattr(value, "_pytestfixturefunction")
             or type(value).__name__ == "FixtureFunctionDefinition"]
    assert "kestrum_bench" in names and "kestrum_module" in names
    lines = result.outlines
    for name in names:
        (at,) = [k for k, line in enumerate(lines) if line.split(" ")[0] == name]
        assert "no docstring available" not in lines[at + 1], f"{name} has no docstring"


def test_the_system_s_modules_are_named_only_for_a_run_that_uses_the_fixtures(pytester):
    # A run through other means (the labgrid example on virtual modules) is told nothing of them.
    pytester.makepyfile(test_other="def test_other():\n    pass\n",
                        test_fixture="def test_it(kestrum_module):\n    pass\n")
    other = pytester.runpytest_subprocess(*PLUGIN, "test_other.py")
    other.assert_outcomes(passed=1)
    assert not [line for line in other.outlines if "system's modules" in line]
    fixture = pytester.runpytest_subprocess(*PLUGIN, "--collect-only", "test_fixture.py")
    assert [line for line in fixture.outlines if line.startswith("kestrum: run ") and "the system's modules" in line]
