"""Production test of a USB I/O module whose output N is wired to its input line N-1.

    pytest -p kestrum.pytest_plugin examples/test_module.py --junitxml=report.xml \
        --kestrum-trace-dir=traces                       # the module 261 on this computer
    ... --kestrum-simulate=261 --kestrum-wiring=loopback # a virtual one, wired by the library
    ... --kestrum-db=results.db                          # every case and measurement kept

Each output, driven high and then low, must be read back on its input; a blink must be
seen toggling at its set period; the module must answer an input request with its own
product ID; a reset must leave every output low. The time each input takes to follow its
output (from the command to the report that shows it) and each phase of the blink are
measured against their limits with kestrum_measure.
"""

import contextlib

import pytest

import kestrum

OUTPUTS = [1, 2, 3, 4]
READ_BACK_TIMEOUT = 0.5     # seconds for an input to follow its output before the test gives up
READ_BACK_LIMIT = 0.25      # seconds it may take and pass (USB and host latency, a loaded host)
BLINK_HIGH, BLINK_LOW = 3, 7  # tenths of a second: unequal, so swapped times show
BLINK_TOLERANCE = 0.1         # seconds a measured phase may differ from the set one (USB and host latency)


def line_of(output):
    return output - 1


def level_name(level):
    return "high" if level else "low"


def fail(message):
    """Fails the test with `message` alone: called in an ``except`` block, without the
    exception being handled chained to it, so the report is one line an operator reads."""
    raise pytest.fail.Exception(message, pytrace=False) from None


@contextlib.contextmanager
def failing_as(what):
    """A module error in the block fails the test as "WHAT: the error"."""
    try:
        yield
    except kestrum.KestrumError as error:
        fail(f"{what}: {error}")


def expect_level(module, output, level, what=None):
    """Fails unless the input wired to `output` reads `level` within READ_BACK_TIMEOUT."""
    line = line_of(output)
    bit = 1 << line
    try:
        return module.wait_input(mask=bit, value=bit if level else 0, timeout=READ_BACK_TIMEOUT)
    except kestrum.InputTimeoutError as error:
        read = "nothing" if error.last is None else level_name(error.last.button & bit)
        fail(f"{what or f'output {output} {level_name(level)}'}: input {line} reads {read}, "
             f"expected {level_name(level)} (wired to output {output})")


@pytest.mark.parametrize("output", OUTPUTS)
def test_output_reads_back_on_its_input(kestrum_bench, kestrum_module, kestrum_measure, output):
    for level, command in ((1, kestrum_module.high), (0, kestrum_module.low)):
        with failing_as(f"output {output} -> input {line_of(output)}"):
            sent = kestrum_bench.time()
            command(output)
            report = expect_level(kestrum_module, output, level)
        kestrum_measure(f"output {output} {level_name(level)} -> input {line_of(output)}", report.t - sent, "s",
                        high=READ_BACK_LIMIT)


def test_blink_toggles_at_its_period(kestrum_module, kestrum_measure):
    output = 1
    bit = 1 << line_of(output)
    with failing_as(f"output {output} -> input {line_of(output)}"):
        kestrum_module.blink(output, BLINK_HIGH, BLINK_LOW)
        # The blink starts high; time four edges: falling, rising, falling, rising.
        edges = []
        for level in (0, 1, 0, 1):
            try:
                report = kestrum_module.wait_input(mask=bit, value=bit if level else 0, timeout=2.0, poll=0.02)
            except kestrum.InputTimeoutError as error:
                fail(f"output {output} blinking: input {line_of(output)} stopped toggling ({error})")
            edges.append(report.t)
    phases = [("low", BLINK_LOW), ("high", BLINK_HIGH), ("low", BLINK_LOW)]
    for n, ((name, tenths), start, end) in enumerate(zip(phases, edges, edges[1:]), 1):
        expected = tenths / 10
        kestrum_measure(f"output {output} blinking: input {line_of(output)} {name}, phase {n}", end - start, "s",
                        low=round(expected - BLINK_TOLERANCE, 6), high=round(expected + BLINK_TOLERANCE, 6))


def test_input_request_answered_with_the_product_id(kestrum_module):
    with failing_as("input request"):
        report = kestrum_module.request_input(timeout=1.0)
    assert report.pid == kestrum_module.pid, (
        f"input request: answered with product ID {report.pid:X}, expected {kestrum_module.pid:X}")


def test_reset_leaves_everything_low(kestrum_module):
    with failing_as("reset"):
        for output in OUTPUTS:
            kestrum_module.high(output)
        kestrum_module.blink(2, 1, 1)
        kestrum_module.reset()
        for output in OUTPUTS:
            expect_level(kestrum_module, output, 0, what=f"after the reset, output {output}")
