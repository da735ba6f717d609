"""The pytest plugin, run on small test files of its own."""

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
        assert output_commands(pytester.path / "out" / f"test_two.test_output[{n}].jsonl")[0] == f"output {n} high"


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


@pytest.mark.parametrize("options, message", [
    (["--kestrum-fault=fail-writes"], "need --kestrum-simulate"),
    (["--kestrum-simulate=261", "--kestrum-fault=stuck-input=8:0"], "'stuck-input=8:0' is not a fault"),
    (["--kestrum-simulate=2610"], "'2610' is not a product ID"),
    (["--kestrum-simulate=261", "--kestrum-wiring=crossed"], "invalid choice: 'crossed'"),
])
def test_bad_options_are_usage_errors(pytester, options, message):
    pytester.makepyfile(test_nothing="def test_nothing(): pass")
    result = pytester.runpytest_subprocess(*PLUGIN, *options)
    assert result.ret == pytest.ExitCode.USAGE_ERROR
    assert message in result.stderr.str()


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
