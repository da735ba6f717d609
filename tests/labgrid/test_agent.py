"""The exporter's agent of a NetworkKestrumModule, run by labgrid's agent wrapper on this
computer (the lab test bed, scripts/lab.sh, runs it on an exporter over SSH): the client's
operations and the package's exceptions through it, and the outputs driven low when the
session ends, however it ends."""

import json
from types import SimpleNamespace

import pytest

import kestrum
from kestrum.labgrid import _Agent, _RemoteModule


def trace_outputs(path):
    """Outputs 1..4 as the trace's output events left them ("high", "low", ... or None)."""
    state = [None] * 4
    for line in path.read_text().splitlines():
        event = json.loads(line)
        if event["event"] == "output":
            for n, output in enumerate(event["outputs"]):
                if output["mode"] != "unknown":
                    state[n] = output["mode"]
    return state


@pytest.fixture
def session(tmp_path):
    """An agent holding a virtual module 261 (serial LAB-7, wired loop-back) that records to
    trace.jsonl, as a NetworkKestrumModule's drivers start it (host None: here)."""
    resource = SimpleNamespace(host=None, product_id=0x261, serial="LAB-7", simulate=True, wiring="loopback",
                               trace=str(tmp_path / "trace.jsonl"), describe=lambda: "virtual module 261 here")
    agent = _Agent(resource)
    yield agent, _RemoteModule(agent), tmp_path / "trace.jsonl"
    if agent.wrapper.agent is not None:
        agent.close()


def test_operations_reach_the_module_held_by_the_agent(session):
    agent, module, _ = session
    assert module.name == "261 (serial LAB-7)"
    module.watch_edges(debounce=0.01)
    module.high(3)
    report = module.request_input()
    assert (report.pid, report.status & 0x0F, report.button & 0x0F) == (0x261, 0b0100, 0b0100)
    edge = module.wait_edge(2, "rising", timeout=2)
    assert (edge.line, edge.edge, edge.level) == (2, "rising", 1)
    module.low(3)
    module.wait_edge(2, "falling", timeout=2)
    assert module.edge_counts(2) == kestrum.LineCounts(rising=1, falling=1, glitches=0)
    module.blink(1, 1, 1)
    seen = {module.request_input().status & 1 for _ in range(30)}
    assert seen == {0, 1}


@pytest.mark.parametrize("call, kind, message", [
    (lambda m: m.edge_counts(9), kestrum.ArgumentError, "line is 0 to 7, not 9"),
    (lambda m: m.high(5), kestrum.ArgumentError, "outputs are 1 to 4, not 5"),
    (lambda m: m.wait_edge(0, timeout=0.1), kestrum.StateError, "the edges of module 261 are not watched"),
    (lambda m: (m.watch_edges(), m.wait_edge(0, timeout=0.1)), kestrum.InputTimeoutError,
     "module 261: no edge on line 0 within 0.1 s"),
])
def test_failures_are_the_packages_exceptions(session, call, kind, message):
    _, module, _ = session
    with pytest.raises(kind, match=message):
        call(module)


@pytest.mark.parametrize("ending", ["closed", "client gone"])
def test_the_outputs_are_driven_low_when_the_session_ends(session, ending):
    agent, module, trace = session
    module.high(1)
    module.high(4)
    assert trace_outputs(trace) == ["high", None, None, "high"]
    if ending == "closed":  # the last driver deactivated: low before the agent is asked to end
        agent.call("close")
    else:  # what the agent sees of a client killed: the end of its input
        agent.wrapper.agent.stdin.close()
        agent.wrapper.agent.wait(10)
        agent.wrapper.agent = None
    assert trace_outputs(trace)[0] == "low" and trace_outputs(trace)[3] == "low"


def test_an_exporter_that_cannot_be_reached_is_a_package_exception():
    resource = SimpleNamespace(host="kestrum-lab.invalid", product_id=0x261, serial=None, simulate=True,
                               wiring=None, trace="", describe=lambda: "virtual module 261 on kestrum-lab.invalid")
    with pytest.raises(kestrum.KestrumError, match="^virtual module 261 on kestrum-lab.invalid: labgrid's agent "
                                                   "cannot be started on kestrum-lab.invalid over SSH: "):
        _Agent(resource)
