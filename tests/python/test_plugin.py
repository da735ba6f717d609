"""The pytest plugin, run on small test files of its own."""

import fnmatch
import json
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
    commands = output_commands(pytester.path / "traces" / "test_it.test_drives.jsonl")
    assert commands == ["output 1 high", "output 2 blink 0.1 s/0.1 s"] + [f"output {n} low" for n in (1, 2, 3, 4)]


def test_the_first_simulated_module_is_under_test_and_every_module_used_ends_low(pytester):
    pytester.makepyfile(test_two="""
        def test_both(kestrum_bench, kestrum_module):
            kestrum_module.high(1)
            kestrum_bench.module(0x289).high(2)
        """)
    result = pytester.runpytest_subprocess(*PLUGIN, "--kestrum-simulate=261,289", "--kestrum-trace-dir=traces")
    result.assert_outcomes(passed=1)
    trace = pytester.path / "traces" / "test_two.test_both.jsonl"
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
    for case in ET.parse(pytester.path / "report.xml").getroot().iter("testcase"):
        properties = {p.get("name"): p.get("value") for p in case.iter("property")}
        n = case.get("name")[-2]
        assert properties["kestrum_trace"] == str(pytester.path / "out" / f"test_two.test_output[{n}].vcd")
        vcd = (pytester.path / "out" / f"test_two.test_output[{n}].vcd").read_text()
        assert "$scope module m261 $end" in vcd and "$scope module m289 $end" in vcd
        jsonl = (pytester.path / "out" / f"test_two.test_output[{n}].jsonl").read_text().splitlines()
        first = next(e for e in map(json.loads, jsonl) if e["event"] == "output")
        assert (first["pid"], first["command"]) == (0x289, f"output {n} high")  # the module under test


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
