"""The Python package's side of the USB benchmark: kestrum.Bench() on the system's modules,
one line per input report of the module ("<input lines>"), flushed as soon as the package
returns them. "ready" on stderr once the bench is open, then how it reads ("batch" or "one
at a time").

It reads as a program that wants every report would: with the package's batch read
(Module.read_inputs, many reports per call) where the package has it, else one
Module.read_input per report.

    python_receiver.py PRODUCT_ID COUNT TIMEOUT_S
"""

import sys

import kestrum


def batches(module, count, timeout):
    """Lists of reports as the package hands them over, until `count` or a time-out."""
    read_inputs = getattr(module, "read_inputs", None)
    print("ready", file=sys.stderr)
    print("reading %s" % ("one at a time" if read_inputs is None else "in batches"), file=sys.stderr, flush=True)
    left = count
    while left > 0:
        try:
            got = read_inputs(timeout, left) if read_inputs is not None else [module.read_input(timeout)]
        except kestrum.InputTimeoutError:
            return
        if not got:
            return
        left -= len(got)
        yield got


def main(pid, count, timeout):
    with kestrum.Bench() as bench:
        module = bench.module(pid)
        for got in batches(module, count, timeout):
            sys.stdout.write("".join("%d\n" % report.button for report in got))
            sys.stdout.flush()


if __name__ == "__main__":
    main(int(sys.argv[1], 16), int(sys.argv[2]), float(sys.argv[3]))
