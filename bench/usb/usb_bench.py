#!/usr/bin/python3
"""Input reports on a real USB and HID stack: kestrumctl, the library and Python against a
raw read() loop on the same hidraw node (the floor); then an output pattern's step timing
as the module received it.

Runs inside the guest of scripts/usb-vm.sh --bench. kestrum-gadget is module 261 and sends
input reports, the input lines counting up by one a report: BURST of them back to back,
each as soon as the host took the one before (`burst N`), and PACED of them one every 5 ms
(`burst N 5`). Each receiver (`kestrumctl monitor --json`, a C program on libkestrum, a
Python program on the kestrum package) gets every kind of report once alone beside the
floor (a C program that read()s the node) and once with the other two, all printing one
line per report as they get it; with the guest's CPUs idle ("quiet") and with `stress-ng`
running one CPU worker on each of them ("loaded"). This driver stamps every line on arrival
with the monotonic clock the gadget's log uses too, so a report's latency is the time from
the gadget's write() of it to the line of each receiver.

Every figure of a receiver is a ratio to the floor of the same run: the median and the 99th
percentile of the latency, the reports a second from its first line to its last, and the
CPU time (user and system, the whole process) the receiver took from just before the
reports were sent to its exit, per report received. A receiver's lines are matched to the
gadget's reports in order: one it never printed is lost. The goals, checked for each
receiver in each run (PASS or MISS): median and p99 at most 1.2 times the floor's,
throughput at least 0.95 times the floor's, none lost. The exit status says only whether
the benchmark ran (0) or could not (1): a goal missed is in the table, not the exit status.

The pattern part plays STEPS steps on output 1 (levels alternating, held 20, 50 and 100 ms
in turn, as bench/pattern_timing.cpp plays them on a virtual module) through
`kestrumctl pattern --json` and through Python's Module.play with a trace, and takes the
steps' duration and schedule errors from the gadget's log (when the module received each
output report) and from the player's own times, and how far the player's times stray from
the module's.

Usage: usb_bench.py REPOSITORY BUILD_DIR [BURST [ROUNDS [STEPS [PACED [LOADS]]]]]
  BURST 10000, ROUNDS 1, STEPS 150, PACED 2000 (BURST, STEPS or PACED 0: that part left
  out); LOADS quiet, loaded or both (the default)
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
ARGS = sys.argv[3:]
BURST = int(ARGS[0]) if len(ARGS) > 0 else 10000
ROUNDS = int(ARGS[1]) if len(ARGS) > 1 else 1
STEPS = int(ARGS[2]) if len(ARGS) > 2 else 150
PACED = int(ARGS[3]) if len(ARGS) > 3 else 2000
LOADS = {"both": ("quiet", "loaded"), "quiet": ("quiet",), "loaded": ("loaded",)}[ARGS[4] if len(ARGS) > 4 else "both"]
PACED_EVERY_MS = 5
sys.path.insert(0, os.path.join(ROOT, "tests", "usb"))
sys.argv[1:] = [ROOT, BUILD]  # usb_cases reads them
from usb_cases import CTL, HIGH_1, LOW_1, Gadget, holds, node_of, wait_until  # noqa: E402

ENV = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"),
           KESTRUM_LIBRARY=os.path.join(BUILD, "lib", "libkestrum.so"), PYTHONDONTWRITEBYTECODE="1")

FLOOR = "floor (read)"
RECEIVERS = ("kestrumctl", "library (C)", "Python")
GOAL_LATENCY, GOAL_THROUGHPUT = 1.2, 0.95
QUIET_AFTER_S = 3.0     # a run ends this long after the gadget sent its last report and no line came
GIVE_UP_S = 120.0       # or this long after the last line, whatever the gadget says


class CannotRun(Exception):
    """The benchmark could not run (as opposed to a goal missed)."""


def rank(ordered, q):
    """The q-quantile of sorted values by nearest rank (as bench/pattern_timing.cpp takes it)."""
    return ordered[max(0, math.ceil(q * len(ordered)) - 1)]


def command_of(name, node, count):
    """A receiver's command line. Its own time-outs are a last resort: the driver ends a run."""
    timeout_ms = int(GIVE_UP_S * 1000) * 2
    return {
        FLOOR: [os.path.join(BUILD, "bench", "usb", "kestrum_usb_floor"), node, str(count), str(timeout_ms)],
        # Without asking the module for its state: its answer would be one more report, which
        # every receiver on the node would read before the first.
        "kestrumctl": [CTL, "monitor", "--json", "--no-initial-state", "--count", str(count),
                       "--timeout", str(timeout_ms)],
        "library (C)": [os.path.join(BUILD, "bench", "usb", "kestrum_usb_library_receiver"), "261", str(count),
                        str(timeout_ms)],
        "Python": [sys.executable, os.path.join(ROOT, "bench", "usb", "python_receiver.py"), "261", str(count),
                   str(timeout_ms / 1000)],
    }[name]


def lines_of(name, text):
    """The input lines a receiver's output line names (None: a line about something else)."""
    if name == "kestrumctl":
        event = json.loads(text)
        return event["button"] if event.get("event") == "input" else None
    return int(text)


def cpu_ns(pid):
    """The CPU time of process `pid` so far (all its threads, user and system), in ns."""
    return time.clock_gettime_ns(((~pid) << 3) | 2)  # the process's CPU clock (CPUCLOCK_SCHED)


class Load:
    """stress-ng with one CPU worker per online CPU of the guest, while it is entered."""

    def __init__(self, name):
        self.name, self.process = name, None

    def __enter__(self):
        if self.name == "loaded":
            stress = shutil.which("stress-ng")
            if stress is None:
                raise CannotRun("stress-ng is missing (scripts/install-deps.sh installs it)")
            self.process = subprocess.Popen([stress, "--cpu", "0", "--quiet"], stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL,
                                            start_new_session=True)
            time.sleep(2)
            if self.process.poll() is not None:
                raise CannotRun("stress-ng exited %d at once" % self.process.returncode)
        return self

    def __exit__(self, *_):
        if self.process is not None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()


def one_run(work, names, count, every_ms):
    """One run: the gadget sends `count` reports (every_ms 0: back to back) to the floor and
    the receivers `names`. The gadget's (t_us, input lines) of each report sent, and per
    receiver its (arrival t_us, input lines) of each line, its CPU ns over the run and how
    it ended."""
    g = Gadget(work, [0x261])
    procs = {}
    try:
        node = node_of(0x261)
        for name in (FLOOR,) + names:
            err = open(os.path.join(work, "%s.err" % name.split()[0]), "w+")
            procs[name] = (subprocess.Popen(command_of(name, node, count), stdout=subprocess.PIPE, stderr=err,
                                            env=ENV), err)
        for name, (p, err) in procs.items():
            try:
                wait_until(lambda p=p: not exited(p) and holds(p, node), "%s to open %s" % (name, node), 60)
            except Exception as e:
                err.seek(0)
                raise CannotRun("%s: %s; it said: %s" % (name, e, err.read().strip()))
        time.sleep(1.0)
        arrivals = {name: [] for name in procs}
        buffers = {name: b"" for name in procs}
        selector = selectors.DefaultSelector()
        for name, (p, _) in procs.items():
            os.set_blocking(p.stdout.fileno(), False)
            selector.register(p.stdout, selectors.EVENT_READ, name)
        cpu_start = {name: cpu_ns(p.pid) for name, (p, _) in procs.items()}
        g.send("burst %d" % count + (" %d" % every_ms if every_ms else ""))
        last_line = time.monotonic()
        while selector.get_map():
            events = selector.select(timeout=1.0)
            for key, _ in events:
                now = time.monotonic_ns() // 1000
                name = key.data
                chunk = os.read(key.fileobj.fileno(), 65536)
                if not chunk:
                    selector.unregister(key.fileobj)
                    continue
                last_line = time.monotonic()
                buffers[name] += chunk
                *complete, buffers[name] = buffers[name].split(b"\n")
                for line in complete:
                    value = lines_of(name, line.decode())
                    if value is not None:
                        arrivals[name].append((now, value))
            idle = time.monotonic() - last_line
            if not events and idle > QUIET_AFTER_S and (idle > GIVE_UP_S or gadget_sent(g) >= count):
                break  # what is still running has lost reports: it would wait for them
        still_open = {key.data for key in selector.get_map().values()}
        ended, cpu = {}, {}
        for name, (p, _) in procs.items():
            ended[name] = "stopped" if name in still_open else "done"
            if name in still_open:
                p.send_signal(signal.SIGTERM)
            cpu[name] = reap(p)
        sent = [(e["t_us"], int(e["report"].split()[3], 16)) for e in g.log("sent", 0x261) if e["why"] == "burst"]
        cpu = {name: cpu[name] - cpu_start[name] for name in procs}
    finally:
        for p, err in procs.values():
            if p.poll() is None:
                p.kill()
                p.wait()
            err.close()
        g.stop()
    if len(sent) != count:
        raise CannotRun("the gadget sent %d reports of %d" % (len(sent), count))
    return sent, arrivals, cpu, ended


def gadget_sent(g):
    """How many reports the gadget has sent so far."""
    return int(g.send("status").split(" sent=")[1].split()[0])


def exited(p):
    """Whether a receiver has exited, leaving it to be reaped by reap()."""
    return os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None


def reap(p):
    """Waits for a receiver; the CPU time it took in all (ns)."""
    try:
        _, status, usage = os.wait4(p.pid, 0)
    except ChildProcessError:
        raise CannotRun("a receiver was reaped before its CPU time was read")
    p.returncode = os.waitstatus_to_exitcode(status)
    return round((usage.ru_utime + usage.ru_stime) * 1e9)


def figures(sent, got, cpu):
    """A receiver's figures: latency median and p99 (us), reports/s, lost, out of order, CPU
    us per report.

    Its lines are matched to the gadget's reports in order by their input lines (which count
    up by one a report): a report a receiver never printed is lost, and is passed over; a
    line that matches no report after the one matched before is out of order.
    """
    pairs, at, wrong = [], 0, 0
    for t, value in got:
        k = next((k for k in range(at, len(sent)) if sent[k][1] == value), None)
        if k is None:
            wrong += 1
            continue
        pairs.append((sent[k][0], t))
        at = k + 1
    lost = len(sent) - len(pairs)
    latencies = sorted(t - s for s, t in pairs)
    span = (got[-1][0] - got[0][0]) / 1e6 if len(got) > 1 else 0
    nan = float("nan")
    return {"median": statistics.median(latencies) if latencies else nan,
            "p99": rank(latencies, 0.99) if latencies else nan,
            "rate": (len(got) - 1) / span if span > 0 else nan,
            "lost": lost, "wrong": wrong,
            "cpu": cpu / 1000 / len(got) if got else nan}


def misses(r, f):
    """The goals receiver figures `r` miss against the floor's `f` (empty: all met)."""
    missed = []
    if not r["median"] <= GOAL_LATENCY * f["median"]:
        missed.append("median")
    if not r["p99"] <= GOAL_LATENCY * f["p99"]:
        missed.append("p99")
    if not r["rate"] >= GOAL_THROUGHPUT * f["rate"]:
        missed.append("throughput")
    if r["lost"] or r["wrong"]:
        missed.append("lost")
    return missed


def runs():
    """(load, kind, count, every_ms, receivers) of every run, in the order they are made."""
    kinds = [k for k in (("burst", BURST, 0), ("paced", PACED, PACED_EVERY_MS)) if k[1] > 0]
    sets = [(name,) for name in RECEIVERS] + [RECEIVERS]
    return [(load, kind, count, every, names) for load in LOADS for kind, count, every in kinds for names in sets]


def reports_text(kind, count, every_ms):
    return "%d, burst" % count if kind == "burst" else "%d, 1 per %d ms" % (count, every_ms)


def spread_text(values, digits=2):
    """One value, or the range of a round's values: "1.08" or "1.08–1.37"."""
    low, high = min(values), max(values)
    return "%.*f" % (digits, low) if "%.*f" % (digits, low) == "%.*f" % (digits, high) else \
        "%.*f–%.*f" % (digits, low, digits, high)


def ratio_cell(results, key, scale, digits, unit):
    """The ratios to the floor over the rounds, then the receiver's and the floor's own
    figures (medians over the rounds)."""
    return "%s (%.*f / %.*f%s)" % (spread_text([r[key] / f[key] for r, f in results]),
                                   digits, statistics.median(r[key] for r, _ in results) / scale,
                                   digits, statistics.median(f[key] for _, f in results) / scale, unit)


def table(rows):
    """The input reports' table: one row per load, reports, run and receiver, over the rounds."""
    groups = {}
    for load, reports, together, name, r, f in rows:
        groups.setdefault((load, reports, together, name), []).append((r, f))
    print("| Load | Reports | Run | Receiver | Median latency ÷ floor's (ms) | p99 ÷ floor's (ms) "
          "| Reports/s ÷ floor's | Lost (floor's) | CPU per report, us (floor's) | Goals |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for (load, reports, together, name), results in groups.items():
        lost = ", ".join("%d%s" % (r["lost"], " +%d out of order" % r["wrong"] if r["wrong"] else "")
                         for r, _ in results)
        missed = [misses(r, f) for r, f in results]
        failed = sum(1 for m in missed if m)
        goals = "PASS" if not failed else "MISS%s: %s" % (
            " in %d of %d" % (failed, len(results)) if len(results) > 1 else "",
            ", ".join(g for g in ("median", "p99", "throughput", "lost") if any(g in m for m in missed)))
        print("| %s | %s | %s | %s | %s | %s | %s | %s (%s) | %.0f (%.0f) | %s |" % (
            load, reports, together, name, ratio_cell(results, "median", 1000, 2, " ms"),
            ratio_cell(results, "p99", 1000, 2, " ms"), ratio_cell(results, "rate", 1, 0, ""), lost,
            ", ".join("%d" % f["lost"] for _, f in results), statistics.median(r["cpu"] for r, _ in results),
            statistics.median(f["cpu"] for _, f in results), goals))


def input_part():
    """The input reports' table; the rows whose goals were missed."""
    plan = runs()
    print("usb-bench: input reports from kestrum-gadget: %d runs (%s; %s), %d round(s), %d CPUs" % (
        len(plan), " and ".join(LOADS), ", ".join(reports_text(k, c, e) for k, c, e in
                                                  dict.fromkeys((k, c, e) for _, k, c, e, _ in plan)),
        ROUNDS, os.cpu_count()), flush=True)
    rows, floor_lost, number = [], [], 0
    for load in LOADS:
        with Load(load):
            for _ in range(ROUNDS):
                for _, kind, count, every, names in (r for r in plan if r[0] == load):
                    number += 1
                    work = tempfile.mkdtemp(prefix="usb-bench-")
                    started = time.monotonic()
                    try:
                        sent, arrivals, cpu, ended = one_run(work, names, count, every)
                    finally:
                        shutil.rmtree(work, ignore_errors=True)
                    took = (sent[-1][0] - sent[0][0]) / 1e6
                    f = figures(sent, arrivals[FLOOR], cpu[FLOOR])
                    if f["lost"] or f["wrong"]:
                        floor_lost.append((number, f["lost"]))
                    together = "all three" if len(names) > 1 else "alone"
                    print("usb-bench: run %d/%d (%s, %s, %s): the gadget sent %d reports in %.2f s (%.0f a second); "
                          "%.0f s in all%s" % (number, len(plan) * ROUNDS, load, reports_text(kind, count, every),
                                               names[0] if len(names) == 1 else together, len(sent), took,
                                               (len(sent) - 1) / took if took > 0 else 0, time.monotonic() - started,
                                               "".join("; %s stopped (waiting for lost reports)" % n
                                                       for n, e in ended.items() if e != "done")), flush=True)
                    for name in names:
                        r = figures(sent, arrivals[name], cpu[name])
                        rows.append((load, reports_text(kind, count, every), together, name, r, f))
    print()
    table(rows)
    print()
    missed = [row + (misses(row[4], row[5]),) for row in rows if misses(row[4], row[5])]
    for goal, text in (("median", "median latency > %.1f x the floor's" % GOAL_LATENCY),
                       ("p99", "p99 latency > %.1f x the floor's" % GOAL_LATENCY),
                       ("throughput", "throughput < %.2f x the floor's" % GOAL_THROUGHPUT),
                       ("lost", "reports lost")):
        by = [row for row in missed if goal in row[6]]
        if by:
            print("usb-bench: %s in %d of %d receiver runs (%s)" % (text, len(by), len(rows), ", ".join(sorted(
                {"%s %s" % (row[3], row[0]) for row in by}))), flush=True)
    if floor_lost:
        print("usb-bench: the floor itself lost reports in %d run(s): %s" % (
            len(floor_lost), ", ".join("run %d: %d" % x for x in floor_lost)), flush=True)
    print("usb-bench: %s" % ("every goal met in all %d receiver runs" % len(rows) if not missed else
                             "goals MISSED in %d of %d receiver runs, met in %d" % (
                                 len(missed), len(rows), len(rows) - len(missed))), flush=True)
    return missed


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
    try:
        if BURST > 0 or PACED > 0:
            input_part()
        if STEPS > 0:
            if BURST > 0 or PACED > 0:
                print()
            pattern_part()
    except CannotRun as e:
        print("usb-bench: could not run: %s" % e, flush=True)
        return 1
    return 0


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main())
