"""Kestrum modules in labgrid: a resource and two drivers, loaded by an environment file's
``imports: [kestrum.labgrid]``.

    targets:
      main:
        resources:
          KestrumModule: {product_id: "261", simulate: true, wiring: loopback}
        drivers:
          - KestrumOutputDriver: {name: out1, output: 1}
          - KestrumInputDriver: {name: in0, line: 0}
    imports:
      - kestrum.labgrid

KestrumModule       product_id (as the module list writes it, "261", or 0x261), serial (the
                    unit among modules of that product ID; absent or "": the first found),
                    simulate (true: a virtual module of the package), wiring ("loopback":
                    output N is wired to input line N-1; a virtual module is wired so, a
                    real one must be cabled so)
KestrumOutputDriver output 1..4; labgrid's DigitalOutputProtocol: set(status) drives it
                    high or low, get() is its level as the module reports it in the status
                    byte of an input report; blink(high, low) in seconds, 0.1 to 1.5 each
KestrumInputDriver  line 0..7; get() asks the module for an input report and reads the line
                    (labgrid's DigitalInputProtocol, where the installed labgrid has it)
NetworkKestrumModule a KestrumModule exported by kestrum-labgrid-exporter, as a RemotePlace
                    gives it: the drivers act on it through an agent on the exporter,
                    started over labgrid's SSH connection, that holds one bench for the
                    client's session (see docs/labgrid.md)

Every driver of the process acts through one kestrum.Bench (the library opens one bench
per process): the first driver activated opens it, for the system's modules or for every
virtual KestrumModule created so far, and the last one deactivated closes it, which drives
every output used low. The drivers of one NetworkKestrumModule share one agent: the first
activated starts it, the last deactivated ends it, and the agent drives the outputs low
when it ends (also when the client is killed). Bad attributes are refused when the
resource or driver is created, as kestrum.ArgumentError; a module that is absent, or a product ID outside the modules'
ranges, when a driver is activated. In YAML, write a product ID in quotes ("261") or in
hexadecimal (0x261): a bare 261 is the decimal number 261.

Only this module needs labgrid: ``import kestrum`` works without it.
"""

import re
import subprocess
import weakref
from pathlib import Path

try:
    import attr
    from labgrid.driver.common import Driver
    from labgrid.factory import target_factory
    from labgrid.protocol import DigitalOutputProtocol
    from labgrid.resource.common import ManagedResource, NetworkResource, Resource
    from labgrid.resource.remote import RemotePlaceManager
    from labgrid.step import step
except ImportError as error:
    raise ImportError(f"kestrum.labgrid needs labgrid (Debian: python3-labgrid): {error}") from error
try:
    from labgrid.protocol import DigitalInputProtocol
    _INPUT_PROTOCOLS = (DigitalInputProtocol,)
except ImportError:  # labgrid 26 and older have digital outputs only
    _INPUT_PROTOCOLS = ()

from . import errors
from .bench import Bench, InputReport
from .errors import ArgumentError, KestrumError, StateError
from .identity import label, parse_product_id
from .module import Edge, LineCounts

__all__ = ["KestrumModule", "NetworkKestrumModule", "KestrumOutputDriver", "KestrumInputDriver"]

_AGENT = "kestrum_agent"  # kestrum/kestrum_agent.py, sent to labgrid's agent on the exporter

_WIRINGS = ("loopback",)
_TRUE = ("true", "yes", "on", "1")
_FALSE = ("false", "no", "off", "0")


def _who(obj):
    """How a resource or driver is named in a message: class, target and name."""
    target = getattr(obj.target, "name", None)
    where = [f"target {target}"] if target else []
    if obj.name:
        where.append(f"name {obj.name}")
    return f"{type(obj).__name__}" + (f" ({', '.join(where)})" if where else "")


def _read_product_id(who, value):
    try:
        return parse_product_id(value)
    except ArgumentError as error:
        raise ArgumentError(f"{who}: product_id: {error}") from None


def _decimal_hint(written):
    """For a product ID that is no module's: YAML reads a bare 261 as the decimal number
    261 (0x105), where the module list's 261 is meant."""
    if isinstance(written, int) and not isinstance(written, bool) and re.fullmatch(r"[0-9]{3}", str(written)):
        return (f"; product_id {written} was written as a decimal number: write it as the module list does, "
                f"in quotes (\"{written}\"), or in hexadecimal (0x{written})")
    return ""


def _read_flag(who, name, value):
    """A boolean attribute: true/false, or as a !template gives it, "true", "0", ..."""
    if isinstance(value, bool):
        return value
    if isinstance(value, str) and value.strip().lower() in _TRUE + _FALSE:
        return value.strip().lower() in _TRUE
    raise ArgumentError(f"{who}: {name} is true or false, not {value!r}")


def _read_serial(who, value):
    if value is None or value == "":
        return None
    if not isinstance(value, str):
        raise ArgumentError(f"{who}: serial is the string the module reports (kestrumctl list shows it), "
                            f"not {value!r}")
    return value


def _read_wiring(who, value):
    if value is None or value == "":
        return None
    if value not in _WIRINGS:
        raise ArgumentError(f"{who}: wiring is {' or '.join(_WIRINGS)} (output N to input line N-1), not {value!r}")
    return value


def _read_number(who, name, value, low, high, what):
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise ArgumentError(f"{who}: {name} {value!r} is out of range: {what} are {low} to {high}")
    return value


def _tenths(name, seconds):
    """A blink phase in seconds as the module takes it: tenths of a second, 1 to 15."""
    if not isinstance(seconds, bool) and isinstance(seconds, (int, float)):
        tenths = round(seconds * 10)
        if abs(seconds * 10 - tenths) < 1e-6 and 1 <= tenths <= 15:
            return tenths
    raise ArgumentError(f"blink: the {name} time is 0.1 to 1.5 s in steps of 0.1 s, not {seconds!r}")


@target_factory.reg_resource
@attr.s(eq=False)
class KestrumModule(Resource):
    """A Kestrum I/O module: the system's (a module plugged into this computer) or, with
    simulate, a virtual one of the package."""

    product_id = attr.ib()
    serial = attr.ib(default=None)
    simulate = attr.ib(default=False)
    wiring = attr.ib(default=None)

    def __attrs_post_init__(self):
        who = _who(self)
        self._written_product_id = self.product_id
        self.product_id = _read_product_id(who, self.product_id)
        self.serial = _read_serial(who, self.serial)
        self.simulate = _read_flag(who, "simulate", self.simulate)
        self.wiring = _read_wiring(who, self.wiring)
        super().__attrs_post_init__()
        _LAB.resources.add(self)

    def describe(self):
        """"virtual module 261" or "module 261 (serial S)"."""
        text = f"{'virtual ' if self.simulate else ''}module {label(self.product_id)}"
        return text + (f" (serial {self.serial})" if self.serial else "")


@target_factory.reg_resource
@attr.s(eq=False)
class NetworkKestrumModule(NetworkResource, ManagedResource):
    """A KestrumModule on an exporter (kestrum-labgrid-exporter), as a RemotePlace gives it:
    available while the module is present there. trace: a JSON Lines file on the exporter
    that records each session (empty: none)."""

    manager_cls = RemotePlaceManager

    # Converters, not checks after init: the place's manager sets the attributes again from
    # the exporter's values whenever they change, through these.
    product_id = attr.ib(default="", converter=lambda v: _read_product_id("NetworkKestrumModule", v))
    serial = attr.ib(default="", converter=lambda v: _read_serial("NetworkKestrumModule", v))
    simulate = attr.ib(default=False, converter=lambda v: _read_flag("NetworkKestrumModule", "simulate", v))
    wiring = attr.ib(default="", converter=lambda v: _read_wiring("NetworkKestrumModule", v))
    trace = attr.ib(default="", converter=lambda v: v or "")

    def __attrs_post_init__(self):
        self._written_product_id = self.product_id
        self.timeout = 10.0  # seconds a driver waits for it to be available
        super().__attrs_post_init__()

    def describe(self):
        return f"{KestrumModule.describe(self)} on {self.host}"


class _Lab:
    """The process's one bench for every Kestrum driver: opened by the first driver
    activated, closed (every output used driven low) when the last one is deactivated."""

    def __init__(self):
        self.bench = None
        self.holders = {}  # active driver -> its KestrumModule
        self.resources = weakref.WeakSet()  # every KestrumModule of the process

    def acquire(self, driver, resource):
        """The kestrum.Module the driver acts on, found and opened. A failure is the
        package's exception, its message led by the driver's name."""
        try:
            if self.bench is None:
                self._open(resource)
            try:
                module = self._module(resource)
            except BaseException:
                if not self.holders:
                    self._close()
                raise
        except KestrumError as error:
            hint = _decimal_hint(resource._written_product_id) if isinstance(error, ArgumentError) else ""
            raise type(error)(f"{_who(driver)}: {error}{hint}") from None
        self.holders[driver] = resource
        return module

    def release(self, driver):
        self.holders.pop(driver, None)
        if not self.holders:
            self._close()

    def _open(self, resource):
        try:
            if resource.simulate:
                ids = [r.product_id for r in list(self.resources) if r.simulate]
                self.bench = Bench(simulate=sorted(set(ids)))
            else:
                self.bench = Bench()
        except StateError as error:
            raise StateError(f"{error} (a kestrum.Bench of the test, or the kestrum pytest plugin's fixtures, "
                             f"hold it: one process has one bench)") from None

    def _module(self, resource):
        self._check_fits(resource)
        if resource.simulate:
            virtual = self.bench.virtual(resource.product_id)
            if resource.serial:
                virtual.set_serial(resource.serial)
            if resource.wiring == "loopback":
                virtual.loopback()
        module = self.bench.module(resource.product_id, serial=resource.serial)
        module.search()
        return module

    def _close(self):
        bench, self.bench = self.bench, None
        if bench is not None:
            bench.close()

    def _check_fits(self, resource):
        """The resource's module is on the open bench, and no other active resource
        wants another unit of its product ID (units are selected per product ID)."""
        bench_kind = "virtual modules" if self.bench.simulated else "the system's modules"
        if resource.simulate != bool(self.bench.simulated):
            raise StateError(f"{resource.describe()} cannot be reached: the process's bench has "
                             f"{bench_kind}, and one process has one bench (virtual and real modules do not mix)")
        if resource.simulate and resource.product_id not in self.bench.simulated:
            opened = ",".join(label(p) for p in self.bench.simulated)
            raise StateError(f"{resource.describe()} was created after the process's virtual bench "
                             f"opened with {opened}: create every target before activating a Kestrum driver")
        for other in self.holders.values():
            if other is not resource and other.product_id == resource.product_id and \
                    (other.serial, other.wiring) != (resource.serial, resource.wiring):
                raise StateError(f"{resource.describe()} and {other.describe()} are both in use: "
                                 f"one process drives one unit per product ID")


_LAB = _Lab()


class _Agent:
    """The agent on an exporter that holds one NetworkKestrumModule's bench for this
    process: started (over labgrid's SSH connection) by the first driver activated,
    ended by the last one deactivated."""

    sessions = {}  # NetworkKestrumModule -> _Agent

    def __init__(self, resource):
        from labgrid.util.agentwrapper import AgentWrapper

        self.resource = resource
        self.holders = set()
        try:
            self.wrapper = AgentWrapper(resource.host)
        except (OSError, subprocess.SubprocessError) as error:  # no SSH login, no rsync, ...
            raise KestrumError(f"{resource.describe()}: labgrid's agent cannot be started on {resource.host} "
                               f"over SSH: {error}") from None
        try:
            # What AgentWrapper.load(name, path) does in labgrid 23 and later (older ones
            # load only labgrid's own agents).
            from labgrid.util.agentwrapper import ModuleProxy

            self.wrapper.call("load", _AGENT, (Path(__file__).resolve().parent / f"{_AGENT}.py").read_text())
            self.proxy = ModuleProxy(self.wrapper, _AGENT)
            self.name = self.call("open", f"0x{resource.product_id:X}", resource.serial or "", resource.simulate,
                                  resource.wiring or "", resource.trace or "")
        except BaseException:
            self._end()
            raise

    @classmethod
    def acquire(cls, driver, resource):
        try:
            agent = cls.sessions.get(resource)
            if agent is None:
                agent = cls.sessions[resource] = cls(resource)
        except KestrumError as error:
            cls.sessions.pop(resource, None)
            hint = _decimal_hint(resource._written_product_id) if isinstance(error, ArgumentError) else ""
            raise type(error)(f"{_who(driver)}: {error}{hint}") from None
        agent.holders.add(driver)
        return _RemoteModule(agent)

    @classmethod
    def release(cls, driver, resource):
        agent = cls.sessions.get(resource)
        if agent is None:
            return
        agent.holders.discard(driver)
        if not agent.holders:
            del cls.sessions[resource]
            agent.close()

    def call(self, method, *args):
        """The agent's answer to `method`; its failure as the package's exception."""
        from labgrid.util.agentwrapper import AgentError, AgentException

        try:
            answer = getattr(self.proxy, method)(*args)
        except (AgentError, AgentException, OSError, ValueError) as error:
            raise KestrumError(f"{self.resource.describe()}: the agent on {self.resource.host} failed: "
                               f"{error}") from None
        if "error" in answer:
            kind = getattr(errors, answer["error"], None)
            if not (isinstance(kind, type) and issubclass(kind, KestrumError)):
                kind = KestrumError
            raise kind(answer["message"])
        return answer["result"]

    def close(self):
        """Drives the outputs low and ends the agent."""
        try:
            self.call("close")
        finally:
            self._end()

    def _end(self):
        try:
            self.wrapper.close()
        except OSError:  # the agent has gone already (its connection lost)
            self.wrapper.agent = None


class _RemoteModule:
    """A module on an exporter, through its agent: the operations of kestrum.Module that
    the drivers and a test use, with the same results and exceptions."""

    def __init__(self, agent):
        self._agent = agent
        self.pid = agent.resource.product_id
        self.serial = agent.resource.serial
        self.name = agent.name

    def __repr__(self):
        return f"<kestrum.labgrid remote module {self.name} on {self._agent.resource.host}>"

    def high(self, output):
        self._agent.call("high", output)

    def low(self, output):
        self._agent.call("low", output)

    def blink(self, output, high, low):
        """`high` and `low` in tenths of a second, as kestrum.Module.blink takes them."""
        self._agent.call("blink", output, high, low)

    def all_low(self):
        self._agent.call("all_low")

    def request_input(self, timeout=1.0):
        return InputReport(**self._agent.call("request_input", timeout))

    def watch_edges(self, debounce=0.0):
        self._agent.call("watch_edges", debounce)

    def wait_edge(self, line=None, edge="both", timeout=1.0):
        return Edge(**self._agent.call("wait_edge", line, edge, timeout))

    def edge_counts(self, line):
        return LineCounts(*self._agent.call("edge_counts", line))


class _KestrumDriver(Driver):
    """What both drivers share: the module (on this computer or on an exporter), acquired on
    activation, released on deactivation."""

    bindings = {"module": {"KestrumModule", "NetworkKestrumModule"}}

    def __attrs_post_init__(self):
        super().__attrs_post_init__()
        self._device = None

    def on_activate(self):
        if isinstance(self.module, NetworkKestrumModule):
            self._device = _Agent.acquire(self, self.module)
        else:
            self._device = _LAB.acquire(self, self.module)

    def on_deactivate(self):
        self._device = None
        if isinstance(self.module, NetworkKestrumModule):
            _Agent.release(self, self.module)
        else:
            _LAB.release(self)

    @property
    def device(self):
        """The kestrum.Module this driver acts on (while it is active); for a
        NetworkKestrumModule, its operations through the exporter's agent (outputs, blink,
        request_input, watch_edges, wait_edge, edge_counts)."""
        if self._device is None:
            raise StateError(f"{_who(self)} is not active")
        return self._device

    @property
    def bench(self):
        """The process's kestrum.Bench (while the driver is active): bench.virtual(pid) has
        a virtual module's controls. A NetworkKestrumModule's bench is on the exporter."""
        self.device  # noqa: B018 (active, or StateError)
        if isinstance(self.module, NetworkKestrumModule):
            raise StateError(f"{_who(self)}: the bench of {self.module.describe()} is held by the exporter's agent")
        return _LAB.bench


@target_factory.reg_driver
@attr.s(eq=False)
class KestrumOutputDriver(_KestrumDriver, DigitalOutputProtocol):
    """Output 1..4 of a KestrumModule as a labgrid digital output."""

    output = attr.ib()

    def __attrs_post_init__(self):
        self.output = _read_number(_who(self), "output", self.output, 1, 4, "outputs")
        super().__attrs_post_init__()

    @Driver.check_active
    @step(args=["status"])
    def set(self, status):
        """Drives the output high (a true status) or low."""
        if status:
            self.device.high(self.output)
        else:
            self.device.low(self.output)

    @Driver.check_active
    @step(result=True)
    def get(self):
        """The output's level now (True: high), as the module reports it: bit output-1 of
        the status byte of its answer to an input request (a blinking output reads the
        phase it is in)."""
        report = self.device.request_input()
        return bool(report.status >> (self.output - 1) & 1)

    @Driver.check_active
    @step(args=["high", "low"])
    def blink(self, high, low):
        """Blinks the output: `high` seconds high, `low` seconds low, 0.1 to 1.5 s each in
        steps of 0.1 s (the module counts tenths). set() ends the blink."""
        self.device.blink(self.output, _tenths("high", high), _tenths("low", low))


@target_factory.reg_driver
@attr.s(eq=False)
class KestrumInputDriver(_KestrumDriver, *_INPUT_PROTOCOLS):
    """Input line 0..7 of a KestrumModule (a labgrid DigitalInputProtocol where labgrid has it)."""

    line = attr.ib()

    def __attrs_post_init__(self):
        self.line = _read_number(_who(self), "line", self.line, 0, 7, "input lines")
        super().__attrs_post_init__()

    @Driver.check_active
    @step(result=True)
    def get(self):
        """The line's level now (True: high): the module is asked for an input report."""
        report = self.device.request_input()
        return bool(report.button >> self.line & 1)

