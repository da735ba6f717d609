"""A Kestrum module through labgrid: its outputs as labgrid digital outputs, read back on
the input lines they are wired to (output N to input line N-1).

    LG_KESTRUM_SIMULATE=true LG_KESTRUM_PRODUCT_ID=261 LG_KESTRUM_SERIAL= \\
        pytest --lg-env env.yaml test_labgrid.py

with the kestrum package importable (installed, or PYTHONPATH=python in a checkout).
"""

import time

import pytest
from labgrid.protocol import DigitalOutputProtocol

OUTPUTS = [1, 2, 3, 4]
SETTLE = 0.5  # seconds a wired line may take to follow its output (USB latency)
BLINK_WATCH = 3.0  # seconds to watch a blinking line for both levels


def line_of(output):
    return output - 1


def reads(driver, expected, within=SETTLE):
    """driver.get() once it reads `expected`, or its last reading after `within` seconds."""
    deadline = time.monotonic() + within
    value = driver.get()
    while value != expected and time.monotonic() < deadline:
        value = driver.get()
    return value


@pytest.fixture
def outputs(target):
    return {n: target.get_driver(DigitalOutputProtocol, name=f"out{n}") for n in OUTPUTS}


@pytest.fixture
def lines(target):
    return {line_of(n): target.get_driver("KestrumInputDriver", name=f"in{line_of(n)}") for n in OUTPUTS}


@pytest.fixture(autouse=True)
def all_low(outputs):
    for driver in outputs.values():
        driver.set(False)
    yield
    for driver in outputs.values():
        driver.set(False)


@pytest.mark.parametrize("output", OUTPUTS)
def test_an_output_set_high_reads_high_on_itself_and_its_line_only(outputs, lines, output):
    outputs[output].set(True)
    assert outputs[output].get() is True
    assert reads(lines[line_of(output)], True) is True
    for other in OUTPUTS:
        if other != output:
            assert outputs[other].get() is False, f"output {other} reads high"
            assert lines[line_of(other)].get() is False, f"line {line_of(other)} reads high"
    outputs[output].set(False)
    assert outputs[output].get() is False
    assert reads(lines[line_of(output)], False) is False


def test_the_outputs_are_labgrid_digital_outputs(target):
    for n in OUTPUTS:
        driver = target.get_driver(DigitalOutputProtocol, name=f"out{n}")
        assert isinstance(driver, DigitalOutputProtocol) and driver.output == n


def test_a_blinking_output_toggles_its_line_until_it_is_set(outputs, lines):
    outputs[2].blink(0.1, 0.1)
    seen = set()
    deadline = time.monotonic() + BLINK_WATCH
    while seen != {True, False} and time.monotonic() < deadline:
        seen.add(lines[line_of(2)].get())
    assert seen == {True, False}, f"line {line_of(2)} read only {seen} while output 2 blinked"
    outputs[2].set(False)
    assert reads(lines[line_of(2)], False) is False
    readings = {lines[line_of(2)].get() for _ in range(5)}  # five answers: longer than a blink period
    assert readings == {False}, "output 2 still blinks after set(False)"
    assert lines[line_of(1)].get() is False and lines[line_of(3)].get() is False
