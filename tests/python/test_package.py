"""The kestrum package over the library, on virtual modules."""

import json
import os
import re
import subprocess
import sys

import pytest

import kestrum


@pytest.fixture
def bench():
    with kestrum.Bench(simulate=[0x261, "289"], wiring="loopback") as b:
        yield b


def events(path):
    return [json.loads(line) for line in path.read_text().splitlines()]


def test_the_shape_users_find(bench):
    m = bench.module(0x261)
    m.search()
    m.high(1)
    assert m.wait_input(mask=0x01, value=0x01, timeout=0.5).button & 0x01
    m.low(1)
    m.blink(1, 5, 5)
    m.reset()
    r = m.request_input(timeout=1.0)
    assert (r.pid, r.mask) == (0x261, 0xFF)
    assert isinstance(r, kestrum.InputReport) and 0 < r.t <= bench.time()
    assert m.request_input().count == r.count + 1, "every report counts, one after the other"
    assert m.wait_input(mask=0x01, value=0x00, timeout=0.5).button & 0x01 == 0


class CountingLibrary:
    """The library, counting the calls that read input reports (kestrum_unit_read_inputs, the
    one the package reads with; kestrum_read_inputs)."""

    def __init__(self, library):
        self._library = library
        self.reads = 0

    def __getattr__(self, name):
        function = getattr(self._library, name)
        if name not in ("kestrum_read_inputs", "kestrum_unit_read_inputs"):
            return function

        def counted(*args):
            self.reads += 1
            return function(*args)
        return counted


def test_a_late_answer_is_waited_for_in_the_library_not_by_asking_it_over_and_over(bench):
    bench.virtual(0x261).set_inputs(0x50)
    bench.virtual(0x261).answer_delay(0.4)
    library = bench._lib = CountingLibrary(bench._lib)
    assert bench.module(0x261).request_input(timeout=30).button == 0x50
    assert bench.module(0x261).wait_input(mask=0xFF, value=0x50, timeout=30).button == 0x50
    assert library.reads < 100, "a read in slices of 0.1 s, not a loop of reads that do not wait"


def test_reports_are_read_in_batches_in_order_and_none_lost(monkeypatch):
    monkeypatch.setattr(kestrum.bench, "_BATCH", 4)  # room for 4 reports a call
    with kestrum.Bench(simulate="261,289") as bench:
        for value in range(1, 12):  # 261 and 289 in turn
            bench.virtual(0x261 if value % 2 else 0x289).set_inputs(value)
        library = bench._lib = CountingLibrary(bench._lib)
        first = bench.module(0x289).read_input(timeout=1)  # one call: 289's reports, 4 of its 5
        assert (first.pid, first.button) == (0x289, 2) and library.reads == 1
        got = [first] + [bench.read_input(timeout=1) for _ in range(10)]
        assert [r.button for r in got] == [2] + [1, 3, 4, 5, 6, 7, 8, 9, 10, 11], "oldest first, the taken ones kept"
        assert [r.count for r in got[1:]] == [0] + list(range(2, 11))
        assert library.reads <= 5, "a batch a call, not a call a report"
        with pytest.raises(kestrum.InputTimeoutError):
            bench.read_input(timeout=0)
        bench.virtual(0x261).set_inputs(0)
        assert bench.module(0x261).discard_input() == 1


def test_a_module_that_reports_only_when_asked_is_asked_again_while_waited_for(bench):
    m, v = bench.module(0x261), bench.virtual(0x261)
    v.report_changes(False)
    m.blink(1, 5, 5)  # input line 0 high for 0.5 s, then low
    assert m.wait_input(mask=0x01, value=0x00, timeout=30).button & 0x01 == 0


@pytest.mark.parametrize("lines, mask, value", [(0x10, 0x10, 0xFF), (0x90, 0x10, 0x1F), (0xE0, 0x10, 0x0F),
                                                (0x50, 0xF0, 0x5F)])
def test_wait_input_compares_only_the_lines_of_the_mask(bench, lines, mask, value):
    bench.virtual(0x289).set_inputs(lines)
    assert bench.module(0x289).wait_input(mask=mask, value=value, timeout=5).button == lines


@pytest.mark.parametrize("seconds", [-0.001, 4294967.296, float("nan"), True, "1"])
def test_answer_delays_out_of_range_are_refused(bench, seconds):
    with pytest.raises(kestrum.ArgumentError, match="the answer delay is 0 to 4294967.295 seconds"):
        bench.virtual(0x261).answer_delay(seconds)


@pytest.mark.parametrize("fault, call, error, words", [
    (None, lambda b: b.module(0x262).search(), kestrum.DeviceNotFoundError, "search on module 262: module 262 not found"),
    (None, lambda b: b.module(0x161).high(1), kestrum.ArgumentError, "high(1) on module 161: 0x161 is not a module's product ID"),
    (None, lambda b: b.module(0x161).search(), kestrum.ArgumentError, "0x161 is not a module's product ID"),
    (lambda b: b.virtual(0x261).fail_writes(), lambda b: b.module(0x261).high(2), kestrum.WriteError,
     "high(2) on module 261: writing to module 261 at "),
    (lambda b: b.virtual(0x261).unplug(), lambda b: b.module(0x261).request_input(), kestrum.DeviceNotFoundError,
     "module 261 not found"),
    (lambda b: b.virtual(0x261).stick_input(0, 0), lambda b: b.module(0x261).wait_input(1, 1, timeout=0.2),
     kestrum.InputTimeoutError, "inputs AND 0x01 did not read 0x01 within 0.2 s (last read 0x00)"),
    (None, lambda b: b.module(0x261).high(5), kestrum.ArgumentError, "outputs are 1 to 4"),
    (None, lambda b: b.module(0x261).blink(1, 16, 1), kestrum.ArgumentError,
     "high time '16' is out of range: 1 to 15 tenths of a second"),
    (None, lambda b: b.module(0x261).blink(1, 0, 5), kestrum.ArgumentError,
     "high time '0' is out of range: 1 to 15 tenths of a second"),
    (None, lambda b: b.module(0x261).blink(1, 5, 0), kestrum.ArgumentError,
     "low time '0' is out of range: 1 to 15 tenths of a second"),
    (None, lambda b: b.read_input(timeout=-1), kestrum.ArgumentError, "the timeout is a number of seconds, 0 or more, not -1"),
    (None, lambda b: b.read_input(timeout=0.05), kestrum.InputTimeoutError, "no input report from the bench within 0.05 s"),
    (None, lambda b: b.apply_fault("stuck-input=9:0"), kestrum.ArgumentError, "'stuck-input=9:0' is not a fault"),
    (None, lambda b: b.apply_fault("melt"), kestrum.ArgumentError, "is not a fault"),
    (None, lambda b: b.virtual(0x262), kestrum.ArgumentError, "0x262 is not one of the bench's virtual modules"),
])
def test_failures_are_exceptions_with_clear_messages(bench, fault, call, error, words):
    if fault:
        fault(bench)
    with pytest.raises(error) as raised:
        call(bench)
    assert words in str(raised.value)
    assert isinstance(raised.value, kestrum.KestrumError)


def test_an_unplugged_module_fails_on_its_write_then_on_its_search(bench):
    m = bench.module(0x261)
    m.high(1)
    bench.virtual(0x261).unplug()
    with pytest.raises(kestrum.WriteError):
        m.high(2)
    with pytest.raises(kestrum.DeviceNotFoundError):
        m.high(2)
    bench.virtual(0x261).plug()
    m.high(2)


def test_leaving_the_with_block_sets_every_output_low(tmp_path):
    trace = tmp_path / "t.jsonl"
    with pytest.raises(RuntimeError):
        with kestrum.Bench(simulate=[0x261, 0x289]) as bench:
            bench.start_trace(jsonl=trace)
            bench.module(0x261).high(1)
            bench.module(0x261).blink(3, 1, 1)
            raise RuntimeError("the test broke off")
    commands = [(e["pid"], e["command"]) for e in events(trace) if e["event"] == "output"]
    lows = [(pid, f"output {n} low") for pid in (0x261, 0x289) for n in (1, 2, 3, 4)]
    assert commands[2:] == lows
    # Closed: a new bench can open, and the old one refuses work.
    with kestrum.Bench(simulate=[0x261]):
        pass
    with pytest.raises(kestrum.StateError):
        bench.module(0x261)


def test_one_bench_at_a_time(bench):
    with pytest.raises(kestrum.StateError, match="a bench is open already"):
        kestrum.Bench(simulate=[0x261])


def test_trace_files_of_a_run(bench, tmp_path):
    m = bench.module(0x261)
    bench.start_trace(vcd=tmp_path / "run.vcd", jsonl=tmp_path / "run.jsonl")
    m.high(3)
    m.request_input()
    bench.stop_trace()
    vcd = (tmp_path / "run.vcd").read_text()
    assert "$scope module m261 $end" in vcd and "$scope module m289 $end" in vcd
    kinds = [(e["event"], e.get("command")) for e in events(tmp_path / "run.jsonl")]
    assert kinds == [("session", None), ("state", None), ("state", None),
                     ("output", "output 3 high"), ("input", None), ("output", "input request"), ("input", None)]
    session = events(tmp_path / "run.jsonl")[0]
    assert [(m["product_id"], m["serial"], m["present"]) for m in session["modules"]] == \
        [("261", "V0261A", True), ("289", "V0289A", True)]
    with pytest.raises(kestrum.StateError):
        bench.stop_trace()
    with pytest.raises(kestrum.TraceError, match="no-such-dir"):
        bench.start_trace(vcd=tmp_path / "no-such-dir" / "x.vcd")


def test_a_trace_starts_from_the_state_and_replaces_no_file_unless_told(bench, tmp_path):
    bench.virtual(0x261).set_inputs(0x80)  # line 7: no output wired to it
    bench.module(0x261).discard_input()
    kept = tmp_path / "kept.jsonl"
    kept.write_text("an earlier run")
    with pytest.raises(kestrum.TraceError, match=f"{kept} exists already.*replace=True"):
        bench.start_trace(vcd=tmp_path / "new.vcd", jsonl=kept)
    assert kept.read_text() == "an earlier run"
    assert not (tmp_path / "new.vcd").exists()

    bench.start_trace(vcd=tmp_path / "new.vcd", jsonl=kept, replace=True)
    with pytest.raises(kestrum.InputTimeoutError):
        bench.read_input(timeout=0)  # the state's answer is the trace's
    bench.stop_trace()
    states = [e for e in events(kept) if e["event"] == "state"]
    assert [(e["pid"], e["button"]) for e in states] == [(0x261, 0x80), (0x289, 0)]
    dumpvars = (tmp_path / "new.vcd").read_text().split("$dumpvars\n")[1].split("$end")[0].split()
    assert dumpvars[:8] == ["0!", '0"', "0#", "0$", "0%", "0&", "0'", "1("]  # m261_in0..7 from the start

    bench.start_trace(jsonl=tmp_path / "unasked.jsonl", initial_state=False)
    bench.stop_trace()
    assert [e["event"] for e in events(tmp_path / "unasked.jsonl")] == ["session"]


@pytest.mark.parametrize("fault, broken, sound, left_on", [
    ("fail-writes@289", lambda b: b.module(0x289).high(1), lambda b: b.module(0x261).high(1), None),
    ("fail-writes", lambda b: b.module(0x261).high(1), lambda b: b.module(0x289).high(1), None),
    # 289 took output 1 high, then went: closing cannot drive it low, and says so.
    ("unplug-after=1@0x289", lambda b: (b.module(0x289).high(1), b.module(0x289).high(2)),
     lambda b: (b.module(0x261).high(1), b.module(0x261).high(2)), "all_low() on module 289: module 289 not found"),
])
def test_a_fault_reaches_the_module_it_names_and_only_that_one(fault, broken, sound, left_on):
    bench = kestrum.Bench(simulate=[0x261, 0x289], faults=[fault])
    sound(bench)
    with pytest.raises(kestrum.KestrumError):
        broken(bench)
    if left_on is None:
        bench.close()
    else:
        with pytest.raises(kestrum.OutputsNotLowError, match=re.escape(left_on)) as raised:
            bench.close()
        assert "module 261" not in str(raised.value)
    assert not bench.is_open
    with kestrum.Bench(simulate=[0x261]):  # closed all the same
        pass


@pytest.mark.parametrize("fault, line", [("stuck-input=6:1@289", 0x40), ("stuck-input=5:1", 0x00)])
def test_a_stuck_line_is_on_the_module_it_names(fault, line):
    with kestrum.Bench(simulate=[0x261, 0x289], faults=[fault]) as bench:
        assert bench.module(0x289).request_input().button == line


@pytest.mark.parametrize("value, pid", [(0x261, 0x261), ("261", 0x261), ("0x28f", 0x28F), ("0X26A", 0x26A),
                                        ("26a", 0x26A), (0xFFFF, 0xFFFF)])
def test_product_ids_as_the_list_writes_them(value, pid):
    assert kestrum.parse_product_id(value) == pid


@pytest.mark.parametrize("value, message", [
    ("26", "'26' is not a product ID: write it as the list does (261, 26A) or in hexadecimal (0x261)"),
    ("2611", "'2611' is not a product ID"),
    ("x", "'x' is not a product ID"),
    (" 261", "' 261' is not a product ID"),
    ("261 ", "'261 ' is not a product ID"),
    ("0x00000261", "'0x00000261' is not a product ID"),
    ("0x10000", "'0x10000' is not a product ID"),
    ("261\0", "'261\\x00' is not a product ID"),
    (0, "'0x0' is not a product ID"),
    (0x10000, "'0x10000' is not a product ID"),
    (-0x261, "-609 is not a product ID"),
    (2.5, "2.5 is not a product ID"),
    (None, "None is not a product ID"),
    (True, "True is not a product ID"),
])
def test_product_ids_refused_with_the_librarys_message(value, message):
    with pytest.raises(kestrum.ArgumentError) as raised:
        kestrum.parse_product_id(value)
    assert str(raised.value).startswith(message)


def run_python(code, **env):
    return subprocess.run([sys.executable, "-c", code], env=dict(os.environ, **env), stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)


def test_the_library_is_found_where_the_variable_says():
    code = "import kestrum; print(kestrum.library_version())"
    assert run_python(code).stdout.strip() == os.environ["KESTRUM_PROJECT_VERSION"]
    missing = run_python(code, KESTRUM_LIBRARY="/nowhere/libkestrum.so")
    assert missing.returncode != 0
    assert "LibraryNotFoundError" in missing.stdout and "/nowhere/libkestrum.so" in missing.stdout
    assert "KESTRUM_LIBRARY" in missing.stdout


def test_the_library_is_found_in_the_build_tree_without_the_variable():
    env = {k: v for k, v in os.environ.items() if k != "KESTRUM_LIBRARY"}
    code = "import kestrum, kestrum._library as l; kestrum.library_version(); print(l.library().path)"
    found = subprocess.run([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE, text=True)
    assert found.stdout.strip().endswith(os.path.join("build", "native", "lib", "libkestrum.so.1"))
