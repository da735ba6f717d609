"""The lab test bed's cases (scripts/lab.sh runs them in its chroot, as clients of the
coordinator it started): the exporter's virtual module 261 (serial LAB-1, wired loop-back)
through a RemotePlace, over labgrid's SSH connection and the agent on the exporter."""

import json
import os
import re
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

PLACE = "kestrum-bench-1"
MATCH = f"lab/{PLACE}/NetworkKestrumModule"
EXAMPLES = Path("/lab/examples")
RUN = Path("/lab/run")
TRACE = RUN / "bench-1.jsonl"  # what the agent records on the exporter, per session
UNPLUGGED = RUN / "bench-1.unplugged"
ENV = {**os.environ, "LG_KESTRUM_PLACE": PLACE}


def client(*args, user=None, check=True):
    env = dict(ENV, LG_USERNAME=user) if user else ENV
    done = subprocess.run(["labgrid-client", *args], env=env, capture_output=True, text=True, timeout=60)
    if check and done.returncode != 0:
        raise AssertionError(f"labgrid-client {' '.join(args)}: {done.returncode}\n{done.stdout}{done.stderr}")
    return done


def python(code, **kwargs):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=ENV, capture_output=True, text=True,
                          timeout=90, **kwargs)


def resource_available(available):
    """Waits until the place's NetworkKestrumModule is (or is not) available; True if so."""
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        shown = client("-p", PLACE, "show").stdout
        entry = re.search(r"Acquired resource 'KestrumModule' \(lab/kestrum-bench-1/NetworkKestrumModule"
                          r"/KestrumModule\):\n.*?'avail': (True|False)", shown, re.S)
        if entry and (entry.group(1) == "True") == available:
            return True
        time.sleep(0.3)
    return False


@pytest.fixture(scope="module", autouse=True)
def place():
    """The place, matching the exporter's module, acquired by this user."""
    deadline = time.monotonic() + 30
    while MATCH not in client("resources").stdout:
        assert time.monotonic() < deadline, "the exporter did not announce its module"
        time.sleep(0.3)
    client("-p", PLACE, "create")
    client("-p", PLACE, "add-match", MATCH)
    client("-p", PLACE, "acquire")
    yield
    client("-p", PLACE, "release", check=False)
    client("-p", PLACE, "delete", check=False)


def trace_outputs(path=TRACE):
    """Outputs 1..4 as the trace's output events left them ("high", "low", "blink", or None)."""
    state = [None] * 4
    for line in path.read_text().splitlines():
        event = json.loads(line)
        if event.get("event") == "output":
            for n, output in enumerate(event["outputs"]):
                if output["mode"] != "unknown":
                    state[n] = output["mode"]
    return state


def test_the_example_runs_unchanged_through_the_remote_place():
    done = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-v",
                           "--lg-env", str(EXAMPLES / "remote.yaml"), str(EXAMPLES / "test_labgrid.py")],
                          env=ENV, capture_output=True, text=True, timeout=180, cwd=RUN)
    summary = done.stdout.strip().splitlines()[-1] if done.stdout.strip() else ""
    assert done.returncode == 0 and re.fullmatch(r"=+ [1-9][0-9]* passed in [0-9.]+s( \([0-9:]+\))? =+", summary), \
        done.stdout[-4000:] + done.stderr[-2000:]


def test_a_second_user_is_refused_the_place():
    done = client("-p", PLACE, "acquire", user="second", check=False)
    assert done.returncode != 0
    assert f"Place {PLACE} is already acquired by" in done.stdout + done.stderr, done.stdout + done.stderr


def test_a_killed_client_leaves_the_outputs_low_on_the_exporter():
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import time
        from labgrid import Environment
        target = Environment("/lab/examples/remote.yaml").get_target()
        for n in (1, 3):
            target.get_driver("DigitalOutputProtocol", name=f"out{n}").set(True)
        print("high", flush=True)
        time.sleep(120)
        """)], env=ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "high\n", child.stderr.read() if child.poll() is not None else ""
        assert trace_outputs() == ["high", None, "high", None]
        child.send_signal(signal.SIGKILL)
        child.wait(10)
        deadline = time.monotonic() + 15
        while trace_outputs() != ["low"] * 4 and time.monotonic() < deadline:
            time.sleep(0.2)
        assert trace_outputs() == ["low"] * 4, TRACE.read_text()[-3000:]
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


def test_edges_counts_and_failures_come_through_the_agent_as_locally():
    done = python("""
        import kestrum
        from labgrid import Environment
        target = Environment("/lab/examples/remote.yaml").get_target()
        out1 = target.get_driver("DigitalOutputProtocol", name="out1")
        device = target.get_driver("KestrumInputDriver", name="in0").device
        device.watch_edges(debounce=0.02)
        out1.set(True)
        edge = device.wait_edge(0, "rising", timeout=2)
        print("edge", edge.line, edge.edge, edge.level)
        out1.set(False)
        device.wait_edge(0, "falling", timeout=2)
        print("counts", device.edge_counts(0))
        print("report", device.request_input().button & 0x0F)
        for failing in (lambda: device.wait_edge(0, timeout=0.2), lambda: device.edge_counts(9)):
            try:
                failing()
            except kestrum.KestrumError as error:
                print(type(error).__name__, error)
        """)
    assert done.returncode == 0, done.stderr[-3000:]
    lines = done.stdout.splitlines()
    assert lines[:3] == ["edge 0 rising 1", "counts LineCounts(rising=1, falling=1, glitches=0)", "report 0"]
    assert lines[3:] == ["InputTimeoutError module 261: no edge on line 0 within 0.2 s",
                         "ArgumentError line is 0 to 7, not 9"], lines


def test_labgrid_client_io_gets_an_output():
    done = client("-c", str(EXAMPLES / "remote.yaml"), "-p", PLACE, "io", "get", "out1")
    assert f"digital IO out1 for place {PLACE} is low" in done.stdout, done.stdout + done.stderr


def test_an_unplugged_module_makes_the_resource_unavailable_until_it_returns():
    assert resource_available(True)
    UNPLUGGED.touch()
    try:
        assert resource_available(False), client("-p", PLACE, "show").stdout
        done = python("""
            from labgrid import Environment
            target = Environment("/lab/examples/remote.yaml").get_target()
            target.get_driver("DigitalOutputProtocol", name="out1")
            """)
        assert done.returncode != 0
        assert done.stderr.splitlines()[-1].startswith(
            "labgrid.exceptions.NoResourceFoundError: Not all resources are available: {NetworkKestrumModule("), \
            done.stderr[-1500:]
        assert "avail=False" in done.stderr.splitlines()[-1]
    finally:
        UNPLUGGED.unlink()
    assert resource_available(True), client("-p", PLACE, "show").stdout
    done = python("""
        from labgrid import Environment
        target = Environment("/lab/examples/remote.yaml").get_target()
        print(target.get_driver("KestrumInputDriver", name="in2").get())
        """)
    assert done.returncode == 0 and done.stdout == "False\n", done.stderr[-3000:]


def test_a_module_absent_from_the_exporter_is_exported_unavailable():
    """kestrum-bench-2 names the system's module 289, which this computer does not have."""
    deadline = time.monotonic() + 15
    listed = ""
    while time.monotonic() < deadline:
        listed = client("-v", "-v", "resources").stdout
        if "kestrum-bench-2" in listed:
            break
        time.sleep(0.3)
    entry = re.search(r"Resource 'KestrumModule' \(lab/kestrum-bench-2/NetworkKestrumModule\[/KestrumModule\]\):\n"
                      r".*?'avail': (True|False)", listed, re.S)
    assert entry and entry.group(1) == "False", listed
    assert "lab/kestrum-bench-2" not in client("resources").stdout  # which lists the available ones


def test_the_exporters_help_says_how_to_set_up_a_lab_and_its_manual_page_has_every_option():
    done = subprocess.run(["kestrum-labgrid-exporter", "--help"], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("usage: kestrum-labgrid-exporter [-h] [-c HOST:PORT]")
    for words in ("and also KestrumModule, as\nNetworkKestrumModule",
                  'product_id: "261"', "labgrid-coordinator -l HOST:20408",
                  "add-match", "pytest --lg-env remote.yaml", "--coordinator HOST:PORT", "RESOURCES"):
        assert words in done.stdout, words
    page = Path("/lab/kestrum-labgrid-exporter.1").read_text().replace("\\-", "-")
    options = re.findall(r"^  (?:-\w, )?(--[a-z-]+)", done.stdout, re.M)
    assert "--coordinator" in options and "--help" in options
    missing = [o for o in options if not re.search(rf"^\.B[IR]? .*{o}\b", page, re.M)]
    assert not missing, f"the manual page lacks {missing}"


def test_the_cost_of_an_operation_over_ssh():
    """Not a check: the figures for docs/labgrid.md, written to /lab/run/cost.txt."""
    done = python("""
        import time
        from labgrid import Environment
        start = time.monotonic()
        target = Environment("/lab/examples/remote.yaml").get_target()
        out1 = target.get_driver("DigitalOutputProtocol", name="out1")
        in0 = target.get_driver("KestrumInputDriver", name="in0")
        opened = time.monotonic() - start
        rounds = 100
        start = time.monotonic()
        for n in range(rounds):
            out1.set(n % 2 == 0)
        sets = (time.monotonic() - start) / rounds
        start = time.monotonic()
        for n in range(rounds):
            in0.get()
        gets = (time.monotonic() - start) / rounds
        print(f"first driver activated (SSH, agent, bench): {opened * 1000:.0f} ms; "
              f"set(): {sets * 1000:.2f} ms; input get(): {gets * 1000:.2f} ms (mean of {rounds})")
        import kestrum  # the same operations on a virtual module of this process
        with kestrum.Bench(simulate=[0x261], wiring="loopback") as bench:
            module = bench.module(0x261)
            start = time.monotonic()
            for n in range(rounds):
                (module.high if n % 2 == 0 else module.low)(1)
            sets = (time.monotonic() - start) / rounds
            start = time.monotonic()
            for n in range(rounds):
                module.request_input()
            gets = (time.monotonic() - start) / rounds
        print(f"locally: high()/low(): {sets * 1000:.2f} ms; request_input(): {gets * 1000:.2f} ms")
        """)
    assert done.returncode == 0, done.stderr[-3000:]
    (RUN / "cost.txt").write_text(done.stdout)
