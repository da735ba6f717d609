"""The Python package's player in the pattern part of the USB benchmark: kestrum.Bench() on
the system's modules, the module opened first (so the first step pays no search), then
Module.play of STEPS on OUTPUT with a JSON Lines trace in TRACE (no input request at its
start: the module receives the pattern's reports only).

    python_player.py PRODUCT_ID OUTPUT STEPS TRACE
"""

import sys

import kestrum


def main(pid, output, steps, trace):
    with kestrum.Bench() as bench:
        module = bench.module(pid)
        module.search()
        bench.start_trace(jsonl=trace, modules=[pid], initial_state=False)
        module.play(output, steps)
        bench.stop_trace()


if __name__ == "__main__":
    main(int(sys.argv[1], 16), int(sys.argv[2]), sys.argv[3], sys.argv[4])
