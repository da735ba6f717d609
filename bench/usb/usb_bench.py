#!/usr/bin/python3
"""Input reports on a real USB and HID stack: kestrumctl, the library and Python against a
raw read() loop on the same hidraw node (the floor).

Runs inside the guest of scripts/usb-vm.sh --bench. kestrum-gadget is module 261 and sends
COUNT input reports back to back, each as soon as the host took the one before (`burst`);
four receivers listen on the module's node at once, each printing one line per report as it
gets it: `kestrumctl monitor --json`, a C program on libkestrum, a Python program on the
kestrum package, and a C program that read()s the node (the floor). This driver stamps every
line on arrival with the monotonic clock the gadget's log uses too, so a report's latency is
the time from the gadget's write() of it to the line of each receiver. The figures are
ratios to the floor of the same run; the lines a receiver printed are checked against what
the gadget sent (in order, none lost).

Usage: usb_bench.py REPOSITORY BUILD_DIR [COUNT] [ROUNDS]
"""

import json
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
sys.path.insert(0, os.path.join(ROOT, "tests", "usb"))
sys.argv[1:] = [ROOT, BUILD]  # usb_cases reads them
from usb_cases import Gadget, holds, node_of, wait_until  # noqa: E402

ENV = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"),
           KESTRUM_LIBRARY=os.path.join(BUILD, "lib", "libkestrum.so"), PYTHONDONTWRITEBYTECODE="1")


def receivers(node):
    timeout_ms = 20000
    return {
        "floor (read)": [os.path.join(BUILD, "bench", "usb", "kestrum_usb_floor"), node, str(COUNT), str(timeout_ms)],
        "kestrumctl": [os.path.join(BUILD, "tools", "kestrumctl", "kestrumctl"), "monitor", "--json",
                       "--count", str(COUNT), "--timeout", str(timeout_ms * 3)],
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
    p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]
    return (len(got) - 1) / span, lost, statistics.median(latencies), p99


def main():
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
    return 0 if lost == 0 else 1


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main())
