"""What the package does with a bench that is closed, dropped or left open at exit, with
numbers that do not fit the library's, with paths of every kind, and with failures that
every front end reports alike."""

import gc
import json
import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

import kestrum

ROOT = Path(__file__).resolve().parents[2]


def events(path):
    return [json.loads(line) for line in Path(path).read_text().splitlines()]


def outputs_commanded(path, output):
    """The modes output `output` (1..4) was commanded, in order, from a JSON Lines trace."""
    return [e["outputs"][output - 1]["mode"] for e in events(path)
            if e["event"] == "output" and e["outputs"][output - 1]["mode"] != "unknown"]


@pytest.mark.parametrize("call", [
    lambda m, v, b: m.high(2),
    lambda m, v, b: m.search(),
    lambda m, v, b: m.reset(),
    lambda m, v, b: m.request_input(timeout=0.1),
    lambda m, v, b: m.discard_input(),
    lambda m, v, b: v.set_inputs(1),
    lambda m, v, b: v.outputs(),
    lambda m, v, b: b.time(),
    lambda m, v, b: b.read_input(timeout=0),
])
def test_a_module_kept_from_a_closed_bench_drives_nothing(call):
    with kestrum.Bench(simulate=[0x261]) as old:
        module, controls = old.module(0x261), old.virtual(0x261)
    with kestrum.Bench(simulate=[0x261]) as bench:
        with pytest.raises(kestrum.StateError, match="the bench is closed"):
            call(module, controls, old)
        assert bench.virtual(0x261).outputs() == 0, "nothing reached the open bench's module"


def test_a_dropped_bench_is_closed_with_its_outputs_low(tmp_path):
    trace = tmp_path / "dropped.jsonl"

    def use_and_drop():
        bench = kestrum.Bench(simulate=[0x261])
        bench.start_trace(jsonl=trace)
        bench.module(0x261).high(1)

    use_and_drop()
    gc.collect()
    with kestrum.Bench(simulate=[0x261]):  # "a bench is open already" if the first was not closed
        pass
    assert outputs_commanded(trace, 1) == ["high", "low"]


def test_a_bench_open_at_exit_is_closed_with_its_outputs_low(tmp_path):
    trace = tmp_path / "exit.jsonl"
    code = textwrap.dedent(f"""
        import kestrum
        bench = kestrum.Bench(simulate=[0x261])
        bench.start_trace(jsonl={str(trace)!r})
        module = bench.module(0x261)  # the module and the bench keep each other in reach
        module.high(3)
    """)
    ran = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    assert ran.returncode == 0, ran.stdout
    assert outputs_commanded(trace, 3) == ["high", "low"]


def test_a_trace_that_fails_fails_the_close(tmp_path):
    bench = kestrum.Bench(simulate=[0x261])
    bench.start_trace(jsonl="/dev/full", replace=True)
    bench.module(0x261).high(1)
    with pytest.raises(kestrum.TraceError, match="/dev/full"):
        bench.close()
    assert not bench.is_open
    with kestrum.Bench(simulate=[0x261]):
        pass


@pytest.mark.parametrize("call, words", [
    (lambda b: b.virtual(0x261).wire(1, 2**32), "line is 0 to 7, not 4294967296"),
    (lambda b: b.virtual(0x261).wire(2**32 + 1, 0), "output is 1 to 4"),
    (lambda b: b.virtual(0x261).unplug_after(2**64 + 1), "reports is 0 to 18446744073709551615"),
    (lambda b: b.virtual(0x261).set_inputs(256), "the input lines is 0 to 255"),
    (lambda b: b.virtual(0x261).stick_input(-2**32, 1), "line is 0 to 7"),
    (lambda b: b.apply_fault("unplug-after=18446744073709551617"), "is not a fault"),
    (lambda b: b.read_input(timeout=float("nan")), "the timeout is a number of seconds"),
])
def test_numbers_that_do_not_fit_are_refused_with_their_range(call, words):
    with kestrum.Bench(simulate=[0x261]) as bench:
        with pytest.raises(kestrum.ArgumentError, match=words.replace("(", r"\(")):
            call(bench)
        assert bench.virtual(0x261).outputs() == 0


@pytest.mark.parametrize("level", ["0", "1", -1, 2, 1.0, None])
def test_a_stuck_line_takes_only_the_levels_0_and_1(level):
    with kestrum.Bench(simulate=[0x261]) as bench:
        with pytest.raises(kestrum.ArgumentError, match="a stuck line's level is 0 or 1"):
            bench.virtual(0x261).stick_input(3, level)
        assert bench.module(0x261).request_input().button == 0x00, "line 3 is not stuck"
        bench.virtual(0x261).stick_input(3, True)
        assert bench.module(0x261).request_input().button == 0x08
        bench.virtual(0x261).stick_input(3, False)
        bench.virtual(0x261).set_inputs(0x08)
        assert bench.module(0x261).request_input().button == 0x00


def test_a_long_timeout_is_a_long_timeout():
    with kestrum.Bench(simulate=[0x261]) as bench:
        bench.virtual(0x261).set_inputs(0x05)
        assert bench.read_input(timeout=4294967.6).button == 0x05, "a waiting report comes at once"


def test_ctrl_c_ends_a_long_read():
    code = textwrap.dedent("""
        import kestrum
        with kestrum.Bench(simulate=[0x261]) as bench:
            try:
                print("reading", flush=True)  # inside: Ctrl+C may come at once
                bench.read_input(timeout=60)
            except KeyboardInterrupt:
                print("interrupted", flush=True)
    """)
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline().strip() == "reading"
    child.send_signal(signal.SIGINT)
    out, _ = child.communicate(timeout=20)  # far less than the read's 60 s
    assert out.strip() == "interrupted"


@pytest.mark.parametrize("name", [b"bytes.jsonl", "text.jsonl", os.fsdecode(b"not-utf8-\xff.jsonl")])
def test_trace_paths_of_every_kind_name_the_file(tmp_path, name):
    path = os.path.join(os.fsencode(tmp_path), os.fsencode(name))
    with kestrum.Bench(simulate=[0x261]) as bench:
        bench.start_trace(jsonl=os.path.join(os.fsdecode(tmp_path), os.fsdecode(name)) if isinstance(name, str)
                          else path)
        bench.module(0x261).high(1)
        bench.stop_trace()
    assert os.listdir(os.fsencode(tmp_path)) == [os.fsencode(name)]
    assert outputs_commanded(os.fsdecode(path), 1) == ["high"]


def failure_cases():
    rows = (ROOT / "tests" / "data" / "failures.tsv").read_text().splitlines()
    return [row.split("\t") for row in rows if row and not row.startswith("#")]


@pytest.mark.parametrize("name, fault, pid, message", failure_cases(), ids=lambda v: v if "\t" not in v else None)
def test_failures_read_as_the_shared_table_says(name, fault, pid, message):
    with kestrum.Bench(simulate=[0x261]) as bench:
        if fault == "deny-open":
            bench.virtual(0x261).deny_open()
        elif fault == "fail-writes":
            bench.virtual(0x261).fail_writes()
        with pytest.raises(kestrum.KestrumError) as failed:
            bench.module(pid).high(1)
        assert message in str(failed.value), name
        if fault == "deny-open":
            assert isinstance(failed.value, kestrum.AccessDeniedError)


def test_modules_with_their_serials_and_a_unit_picked_by_serial():
    with kestrum.Bench(simulate="261,289") as bench:
        bench.virtual(0x289).set_serial("UNIT-7")
        assert [(m.pid, m.serial) for m in bench.modules()] == [(0x261, "V0261A"), (0x289, "UNIT-7")]
        assert "pid_0289" in bench.modules()[1].path
        with pytest.raises(kestrum.DeviceNotFoundError, match="module 289 with serial UNIT-8 not found"):
            bench.module(0x289, serial="UNIT-8").high(1)
        bench.module(0x289, serial="UNIT-7").high(1)
        assert bench.virtual(0x289).outputs() == 0x01


def test_waiting_for_the_next_unit():
    with kestrum.Bench(simulate="261,289") as bench:
        bench.virtual(0x289).unplug()
        assert bench.wait_for_module(0x289, timeout=0.2) is False
        assert bench.wait_for_module("289", gone=True, timeout=0) is True
        bench.virtual(0x289).plug()
        assert bench.wait_for_module(0x289, serial="V0289A", timeout=5) is True
        assert bench.wait_for_module(0x289, serial="ANOTHER", timeout=0) is False


HELD_HIGH = """
import sys, time, kestrum
with kestrum.Bench(simulate=[0x261]) as bench:
    bench.start_trace(jsonl=sys.argv[1])
    bench.module(0x261).high(1)
    print("high", flush=True)
    time.sleep(60)
"""


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT],
                         ids=lambda s: signal.Signals(s).name)
def test_a_signal_that_ends_a_script_leaves_the_outputs_low(tmp_path, signum):
    trace = tmp_path / "ended.jsonl"
    child = subprocess.Popen([sys.executable, "-c", HELD_HIGH, str(trace)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    assert child.stdout.readline().strip() == "high"
    child.send_signal(signum)
    _, err = child.communicate(timeout=20)  # far less than the 60 s it sleeps
    assert child.returncode != 0
    assert "KeyboardInterrupt" in err or "Terminated" in err, err
    assert outputs_commanded(trace, 1) == ["high", "low"]


# 15 modules with output 1 high: closing takes 15 x 4 reports, 20 ms each.
CLOSED_TWICE = """
import sys, time, kestrum
ids = ",".join("%X" % pid for pid in range(0x261, 0x270))
try:
    with kestrum.Bench(simulate=ids) as bench:
        bench.start_trace(jsonl=sys.argv[1])
        for pid in bench.simulated:
            bench.module(pid).high(1)
        try:
            print("high", flush=True)
            time.sleep(60)
        except KeyboardInterrupt:
            print("closing", flush=True)
    print("closed without an interrupt", flush=True)
except KeyboardInterrupt:
    print("interrupted after the close", flush=True)
with kestrum.Bench(simulate="261") as bench:
    print("opened again", bench.virtual(0x261).outputs(), flush=True)
"""


def test_ctrl_c_during_the_close_lets_it_finish_then_interrupts(tmp_path):
    trace = tmp_path / "closed.jsonl"
    child = subprocess.Popen([sys.executable, "-c", CLOSED_TWICE, str(trace)], stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline().strip() == "high"
    child.send_signal(signal.SIGINT)
    assert child.stdout.readline().strip() == "closing"
    while "output 1 low" not in trace.read_text() and child.poll() is None:  # the close drives them low now
        time.sleep(0.002)
    child.send_signal(signal.SIGINT)
    out, _ = child.communicate(timeout=30)
    assert out.splitlines() == ["interrupted after the close", "opened again 0"]
    commanded = [(e["pid"], e["command"]) for e in events(trace) if e["event"] == "output"]
    assert commanded == [(pid, "output 1 high") for pid in range(0x261, 0x270)] + \
        [(pid, f"output {n} low") for pid in range(0x261, 0x270) for n in (1, 2, 3, 4)], "every module driven low"


def test_leaving_with_raises_when_outputs_could_not_be_driven_low():
    with pytest.raises(kestrum.OutputsNotLowError, match="all_low\\(\\) on module 261: module 261 not found"):
        with kestrum.Bench(simulate="261,289") as bench:
            bench.module(0x289).high(1)
            bench.module(0x261).high(1)
            bench.virtual(0x261).unplug()
    with kestrum.Bench(simulate="261") as bench:  # closed all the same
        pass
