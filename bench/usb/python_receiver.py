"""The Python package's side of the USB benchmark: kestrum.Bench() on the system's modules,
one line per input report of the module ("<input lines>"), flushed as soon as read_input
returns it. "ready" on stderr once the bench is open, then how the package reads.

Where the library has the batch read (kestrum_read_inputs), the package takes every report
waiting in one call and read_input hands them out one by one; with a library without it,
read_input is one call into the library per report.

    python_receiver.py PRODUCT_ID COUNT TIMEOUT_S
"""

import ctypes
import sys

import kestrum


def main(pid, count, timeout):
    with kestrum.Bench() as bench:
        module = bench.module(pid)
        batched = hasattr(ctypes.CDLL(bench.library_path), "kestrum_read_inputs")
        print("ready", file=sys.stderr)
        print("reading %s" % ("in batches (kestrum_read_inputs)" if batched else "one report a call"),
              file=sys.stderr, flush=True)
        for _ in range(count):
            try:
                report = module.read_input(timeout)
            except kestrum.InputTimeoutError:
                break
            sys.stdout.write("%d\n" % report.button)
            sys.stdout.flush()


if __name__ == "__main__":
    main(int(sys.argv[1], 16), int(sys.argv[2]), float(sys.argv[3]))
