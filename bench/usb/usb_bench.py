#!/usr/bin/python3
"""Input reports on a real USB and HID stack: kestrumctl, the library and Python against a
raw read() loop on the same hidraw node (the floor); then an output pattern's step timing
as the module received it.

Runs inside the guest of scripts/usb-vm.sh --bench. kestrum-gadget is module 261 and sends
COUNT input reports back to back, each as soon as the host took the one before (`burst`);
four receivers listen on the module's node at once, each printing one line per report as it
gets it: `kestrumctl monitor --json`, a C program on libkestrum, a Python program on the
kestrum package, and a C program that read()s the node (the floor). This driver stamps every
line on arrival with the monotonic clock the gadget's log uses too, so a report's latency is
the time from the gadget's write() of it to the line of each receiver. The figures are
ratios to the floor of the same run; the lines a receiver printed are checked against what
the gadget sent (in order, none lost).

The pattern part plays STEPS steps on output 1 (levels alternating, held 20, 50 and 100 ms
in turn, as bench/pattern_timing.cpp plays them on a virtual module) through
`kestrumctl pattern --json` and through Python's Module.play with a trace, and takes the
steps' duration and schedule errors from the gadget's log (when the module received each
output report) and from the player's own times, and how far the player's times stray from
the module's.

Usage: usb_bench.py REPOSITORY BUILD_DIR [COUNT] [ROUNDS] [STEPS]   (COUNT or STEPS 0: part left out)
"""

import itertools
import json
import math
import os
import selectors
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT, BUILD = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
COUNT = int(sys.argv[3]) if len(sys.argv) > 3 else 10000
ROUNDS = int(sys.argv[4]) if len(sys.argv) > 4 else 1
STEPS = int(sys.argv[5]) if len(sys.argv) > 5 else 150
sys.path.insert(0, os.path.join(ROOT, "tests", "usb"))
sys.argv[1:] = [ROOT, BUILD]  # usb_cases reads them
from usb_cases import CTL, HIGH_1, LOW_1, Gadget, holds, node_of, wait_until  # noqa: E402

ENV = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"),
           KESTRUM_LIBRARY=os.path.join(BUILD, "lib", "libkestrum.so"), PYTHONDONTWRITEBYTECODE="1")


def rank(ordered, q):
    """The q-quantile of sorted values by nearest rank (as bench/pattern_timing.cpp takes it)."""
    return ordered[max(0, math.ceil(q * len(ordered)) - 1)]


def receivers(node):
    timeout_ms = 20000
    return {
        "floor (read)": [os.path.join(BUILD, "bench", "usb", "kestrum_usb_floor"), node, str(COUNT), str(timeout_ms)],
        # Without asking the module for its state: its answer would be one more report, which
        # every receiver on the node would read before the burst.
        "kestrumctl": [os.path.join(BUILD, "tools", "kestrumctl", "kestrumctl"), "monitor", "--json",
                       "--no-initial-state", "--count", str(COUNT), "--timeout", str(timeout_ms * 3)],
        "library (C)": [os.path.join(BUILD, "bench", "usb", "kestrum_usb_library_receiver"), "261", str(COUNT),
                        str(timeout_ms)],
        "Python": [sys.executable, os.path.join(ROOT, "bench", "usb", "python_receiver.py"), "261", str(COUNT),
                   str(timeout_ms / 1000)],
    }


def lines_of(name, text):
    """The input lines a receiver's output line names."""
    if name == "kestrumctl":
        event = json.loads(text)
        return event["button"] if event.get("event") == "input" else None
    return int(text)


def one_round(work):
    g = Gadget(work, [0x261])
    try:
        node = node_of(0x261)
        procs = {name: subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=ENV)
                 for name, cmd in receivers(node).items()}
        for name, p in procs.items():
            wait_until(lambda p=p: p.poll() is None and holds(p, node), "%s to open %s" % (name, node), 30)
        time.sleep(0.5)
        arrivals = {name: [] for name in procs}
        selector = selectors.DefaultSelector()
        buffers = {}
        for name, p in procs.items():
            os.set_blocking(p.stdout.fileno(), False)
            selector.register(p.stdout, selectors.EVENT_READ, name)
            buffers[name] = b""
        g.send("burst %d" % COUNT)
        open_streams = len(procs)
        while open_streams:
            for key, _ in selector.select(timeout=30):
                now = time.monotonic_ns() // 1000
                name = key.data
                chunk = os.read(key.fileobj.fileno(), 65536)
                if not chunk:
                    selector.unregister(key.fileobj)
                    open_streams -= 1
                    continue
                buffers[name] += chunk
                *complete, buffers[name] = buffers[name].split(b"\n")
                for line in complete:
                    value = lines_of(name, line.decode())
                    if value is not None:
                        arrivals[name].append((now, value))
            if not selector.get_map():
                break
        for p in procs.values():
            p.wait(timeout=30)
        sent = [(e["t_us"], int(e["report"].split()[3], 16)) for e in g.log("sent", 0x261) if e["why"] == "burst"]
    finally:
        g.stop()
    return sent, arrivals


def figures(sent, got):
    """reports/s, reports lost, latencies (median, 99th percentile) in microseconds.

    A receiver's reports are matched to the gadget's in order by their input lines (which
    count up by one a report): a report a receiver never printed is lost, and is passed over.
    """
    pairs, at = [], 0
    for t, value in got:
        while at < len(sent) and sent[at][1] != value:
            at += 1
        if at == len(sent):
            raise SystemExit("usb-bench: a receiver printed a report the gadget did not send")
        pairs.append((sent[at][0], t))
        at += 1
    lost = len(sent) - len(pairs)
    span = (got[-1][0] - got[0][0]) / 1e6 if len(got) > 1 else float("nan")
    latencies = sorted(t - s for s, t in pairs)
    return (len(got) - 1) / span, lost, statistics.median(latencies), rank(latencies, 0.99)


def input_part():
    """The input reports' table; the number of reports lost."""
    print("usb-bench: %d input reports from kestrum-gadget, %d round(s)" % (COUNT, ROUNDS), flush=True)
    rows = {}
    for round_number in range(ROUNDS):
        work = tempfile.mkdtemp(prefix="usb-bench-")
        try:
            sent, arrivals = one_round(work)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        floor = figures(sent, arrivals["floor (read)"])
        print("round %d: the gadget sent %d reports in %.2f s (%.0f a second)" % (
            round_number + 1, len(sent), (sent[-1][0] - sent[0][0]) / 1e6,
            (len(sent) - 1) / ((sent[-1][0] - sent[0][0]) / 1e6)), flush=True)
        for name, got in arrivals.items():
            rate, lost, median, p99 = figures(sent, got)
            rows.setdefault(name, []).append((rate / floor[0], lost, median / floor[2], p99 / floor[3],
                                              rate, median, p99))
    print()
    print("| Receiver | reports/s (ratio to the floor) | lost | latency median (ratio) | latency p99 (ratio) |")
    print("|---|---|---|---|---|")
    for name, results in rows.items():
        med = lambda i: statistics.median(r[i] for r in results)  # noqa: E731
        print("| %s | %.0f (%.2f) | %d | %.2f ms (%.2f) | %.2f ms (%.2f) |" % (
            name, med(4), med(0), max(r[1] for r in results), med(5) / 1000, med(2), med(6) / 1000, med(3)))
    lost = sum(r[1] for results in rows.values() for r in results)
    print()
    print("usb-bench: %s" % ("no report lost" if lost == 0 else "%d reports LOST" % lost), flush=True)
    return lost


# ---- An output pattern's step timing ----------------------------------------------------------
PATTERN_PID, PATTERN_OUTPUT = 0x261, 1


def pattern_steps(count):
    """(level, ms) of every step: levels alternating from high, held 20, 50 and 100 ms in turn."""
    return [(1 - k % 2, (20, 50, 100)[k % 3]) for k in range(count)]


def spread(errors):
    """Median, 99th percentile and maximum of the errors' absolute values."""
    ordered = sorted(abs(e) for e in errors)
    return rank(ordered, 0.5), rank(ordered, 0.99), ordered[-1]


def step_errors(times, steps):
    """The duration errors (each level held from its report to the next, against its step's
    time) and the schedule errors (each report's time against its step's due time, the first
    report's lateness the reference) of reports at `times` (us), one per step."""
    held = [later - t - ms * 1000 for (_, ms), t, later in zip(steps, times, times[1:])]
    due = itertools.accumulate((ms * 1000 for _, ms in steps), initial=0)
    return held, [t - times[0] - d for t, d in zip(times, due)]


def played_reports(g, mark, steps, who):
    """The receive times (us, the gadget's clock) of the first len(steps) output reports since
    the gadget's log had `mark` lines: each must set output 1 to its step's level."""
    received = [e for e in g.log()[mark:] if e["event"] == "received" and e["report"].split()[2] == "45"]
    got = [e["report"] for e in received[:len(steps)]]
    expected = [HIGH_1 if level else LOW_1 for level, _ in steps]
    if got != expected:
        wrong = next((k for k, (r, x) in enumerate(zip(got, expected)) if r != x), len(got))
        raise SystemExit("usb-bench: %s: the module received %d output reports for %d steps; report %d: %s, not %s"
                         % (who, len(got), len(steps), wrong, got[wrong] if wrong < len(got) else "none",
                            expected[wrong] if wrong < len(expected) else "none"))
    return [e["t_us"] for e in received[:len(steps)]]


def play_kestrumctl(work, text):
    """kestrumctl pattern --json: each step's time (us from the start of its play, taken when
    the write returned) and its due time."""
    result = subprocess.run([CTL, "--json", "pattern", "%X" % PATTERN_PID, str(PATTERN_OUTPUT), text],
                            capture_output=True, text=True, timeout=120, env=ENV, cwd=work)
    events = [json.loads(line) for line in result.stdout.splitlines()]
    if result.returncode != 0:
        raise SystemExit("usb-bench: kestrumctl pattern exited %d: %s" % (result.returncode, result.stderr))
    return [(e["t_us"], e["due_us"]) for e in events if "step" in e]


def play_python(work, text):
    """Python's Module.play with a trace: each output report's time (us from the start of the
    trace, taken before the write)."""
    trace = os.path.join(work, "python-play.jsonl")
    result = subprocess.run([sys.executable, os.path.join(ROOT, "bench", "usb", "python_player.py"),
                             "%X" % PATTERN_PID, str(PATTERN_OUTPUT), text, trace],
                            capture_output=True, text=True, timeout=120, env=ENV, cwd=work)
    if result.returncode != 0:
        raise SystemExit("usb-bench: python_player.py exited %d: %s" % (result.returncode, result.stderr))
    with open(trace) as f:
        return [(e["t_us"], None) for e in map(json.loads, f) if e["event"] == "output"]


def pattern_part():
    """The pattern's table. Every step must reach the module, in order."""
    steps = pattern_steps(STEPS)
    text = ",".join("%d@%dms" % step for step in steps)
    print("usb-bench: a pattern of %d steps (20, 50, 100 ms in turn) on output %d of module %X, played twice"
          % (STEPS, PATTERN_OUTPUT, PATTERN_PID), flush=True)
    players = (("kestrumctl pattern", play_kestrumctl, "its --json steps (after the write)"),
               ("Python Module.play (opened first)", play_python, "its trace (before the write)"))
    rows, offsets = [], []
    work = tempfile.mkdtemp(prefix="usb-bench-")
    g = Gadget(work, [PATTERN_PID])
    try:
        for name, play, host_times in players:
            mark = len(g.log())
            host = play(work, text)[:len(steps)]
            device = played_reports(g, mark, steps, name)
            if len(host) != len(steps):
                raise SystemExit("usb-bench: %s: %d steps in its own times, %d played" % (name, len(host), len(steps)))
            late = host[0][0] - host[0][1] if host[0][1] is not None else None
            for source, times in (("the gadget's log (received)", device), (host_times, [t for t, _ in host])):
                held, scheduled = step_errors(times, steps)
                rows.append((name, source, spread(held), spread(scheduled)))
            # The player's clock and the gadget's have different origins: what tells is how the
            # difference between them varies from report to report, around its median.
            delays = [d - h for d, (h, _) in zip(device, host)]
            usual = rank(sorted(delays), 0.5)
            offsets.append((name, host_times, spread(d - usual for d in delays), delays[0] - usual, late))
    finally:
        g.stop()
        shutil.rmtree(work, ignore_errors=True)
    print()
    print("| Player | Times from | Duration error: median / p99 / max | Schedule error: median / p99 / max |")
    print("|---|---|---|---|")
    for name, source, held, scheduled in rows:
        print("| %s | %s | %.0f / %.0f / %.0f us | %.0f / %.0f / %.0f us |" % ((name, source) + held + scheduled))
    print()
    print("| Player | Its times | Module's receive time minus the player's, around its median: "
          "median / p99 / max | The first report's | First report after its due time (player) |")
    print("|---|---|---|---|---|")
    for name, host_times, around, first, late in offsets:
        print("| %s | %s | %.0f / %.0f / %.0f us | %+.0f us | %s |" % ((name, host_times) + around + (
            first, "%.1f ms" % (late / 1000) if late is not None else "not recorded")))
    print()
    print("usb-bench: every step of both plays reached the module, in order", flush=True)


def main():
    lost = input_part() if COUNT > 0 else 0
    if STEPS > 0:
        if COUNT > 0:
            print()
        pattern_part()
    return 0 if lost == 0 else 1


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main())
