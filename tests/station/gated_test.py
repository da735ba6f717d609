"""The station's test file in the browser cases: four tests on the unit under test, each
held until its gate file ($KESTRUM_GATES/gate-N) is there; a gate that holds text fails its
test with that text as the message. Each test drives one output of the unit high and low
again, so the run reaches the module (virtual, or emulated by umockdev) as a real one does.
"""

import os
import time
from pathlib import Path

import pytest

GATE_WAIT_S = 60


def wait_for_gate(n):
    gate = Path(os.environ["KESTRUM_GATES"]) / f"gate-{n}"
    give_up = time.monotonic() + GATE_WAIT_S
    while not gate.exists():
        if time.monotonic() > give_up:
            pytest.fail(f"gate {n} was not opened within {GATE_WAIT_S} s")
        time.sleep(0.02)
    return gate.read_text()


@pytest.mark.parametrize("n", range(4))
def test_output(kestrum_module, n):
    failure = wait_for_gate(n)
    kestrum_module.high(n + 1)
    kestrum_module.low(n + 1)
    if failure:
        pytest.fail(failure)
