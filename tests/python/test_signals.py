"""Edges and output patterns from Python: the shared table of edges (tests/data/edges.tsv)
as kestrumctl and the library find them, and patterns played through the library."""

import _thread
import threading
import time
from pathlib import Path

import pytest

import kestrum

TABLE = Path(__file__).resolve().parents[1] / "data" / "edges.tsv"


def table_rows():
    rows = []
    for line in TABLE.read_text().split("\n"):
        if not line or line.startswith("#"):
            continue
        name, steps, edges, lines, debounce, events, counts = line.split("\t")
        rows.append(pytest.param(steps, edges, [int(n) for n in lines.split(",")], int(debounce), events, counts,
                                 id=name))
    return rows


@pytest.mark.parametrize("steps, edges, lines, debounce, events, counts", table_rows())
def test_every_row_of_the_shared_edges_table(steps, edges, lines, debounce, events, counts):
    with kestrum.Bench(simulate="261") as bench:
        module, virtual = bench.module(0x261), bench.virtual(0x261)
        module.watch_edges(debounce=debounce / 1000)
        for step in steps.split(","):
            value, delay = step.split("@")
            time.sleep(int(delay) / 1000)
            virtual.set_inputs(int(value, 0))
        found = []
        while len(found) < len(events.split()):
            edge = module.wait_edge(edge=edges, timeout=20)
            assert edge.pid == 0x261 and edge.level == (1 if edge.edge == "rising" else 0)
            if edge.line in lines:
                found.append(f"{edge.line}:{edge.edge}")
        assert " ".join(found) == events
        got = [module.edge_counts(line) for line in lines]
        assert " ".join(f"{line}:{c.rising}/{c.falling}/{c.glitches}" for line, c in zip(lines, got)) == counts


def test_wait_edge_of_one_line_and_its_timeout():
    with kestrum.Bench(simulate="261", wiring="loopback") as bench:
        module = bench.module(0x261)
        module.watch_edges()
        module.high(2)  # loop-back: output 2 drives input line 1
        edge = module.wait_edge(1, "rising", timeout=5)
        assert (edge.line, edge.edge, edge.level) == (1, "rising", 1)
        assert 0 < edge.t <= bench.time()
        with pytest.raises(kestrum.InputTimeoutError, match="module 261: no falling edge on line 1 within 0.05 s"):
            module.wait_edge(1, "falling", timeout=0.05)


@pytest.mark.parametrize("call, message", [
    (lambda m: m.wait_edge(8), "line is 0 to 7"),
    (lambda m: m.wait_edge(0, "up"), "edge is 'rising', 'falling' or 'both'"),
    (lambda m: m.wait_edge(0, timeout=-1), "the timeout is a number of seconds"),
    (lambda m: m.watch_edges(debounce=-0.1), "the debounce time is a number of seconds"),
    (lambda m: m.play(5, "1@10"), "outputs are 1 to 4"),
    (lambda m: m.play(1, "1@10", repeat=0), "repeat is 1 to 999999999"),
    (lambda m: m.play(1, "1@10,1@"), "pattern step '1@': the time is 1 to 999999999 milliseconds"),
    (lambda m: m.play(1, [(2, 0.1)]), "a step is (level 0 or 1, seconds)"),
])
def test_refused_arguments(call, message):
    with kestrum.Bench(simulate="261") as bench:
        with pytest.raises(kestrum.ArgumentError) as raised:
            call(bench.module(0x261))
        assert message in str(raised.value)


def test_edges_not_watched_are_a_state_error():
    with kestrum.Bench(simulate="261") as bench:
        with pytest.raises(kestrum.StateError, match="watch_edges"):
            bench.module(0x261).wait_edge(0, timeout=0)


def test_play_steps_given_as_pairs_into_the_trace(tmp_path):
    with kestrum.Bench(simulate="261") as bench:
        module = bench.module(0x261)
        bench.start_trace(jsonl=tmp_path / "play.jsonl")
        module.play(4, [(1, 0.03), (0, 0.02), (1, 0.01)], repeat=2)
        bench.stop_trace()
        assert bench.virtual(0x261).outputs() == 0x08, "the last step's level stays"
    commands = [line for line in (tmp_path / "play.jsonl").read_text().splitlines() if '"output 4 ' in line]
    assert [('"output 4 high"' in c) for c in commands] == [True, False, True, True, False, True]


def test_a_play_interrupted_by_ctrl_c_leaves_the_output_low():
    with kestrum.Bench(simulate="261") as bench:
        module, virtual = bench.module(0x261), bench.virtual(0x261)

        def interrupt_once_high():
            while not virtual.outputs() & 0x01:
                time.sleep(0.005)
            _thread.interrupt_main()

        threading.Thread(target=interrupt_once_high, daemon=True).start()
        with pytest.raises(KeyboardInterrupt):
            module.play(1, "1@60000")
        assert virtual.outputs() == 0x00


def test_a_failed_write_stops_the_play_with_the_modules_error():
    with kestrum.Bench(simulate="261") as bench:
        bench.virtual(0x261).fail_writes()
        with pytest.raises(kestrum.WriteError, match="the pattern stopped after 1 of 2 steps"):
            bench.module(0x261).play(1, "1@10,0@10")
        bench.virtual(0x261).fail_writes(False)
