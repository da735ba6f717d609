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

Every driver of the process acts through one kestrum.Bench (the library opens one bench
per process): the first driver activated opens it, for the system's modules or for every
virtual KestrumModule created so far, and the last one deactivated closes it, which drives
every output used low. Bad attributes are refused when the resource or driver is created,
as kestrum.ArgumentError; a module that is absent, or a product ID outside the modules'
ranges, when a driver is activated. In YAML, write a product ID in quotes ("261") or in
hexadecimal (0x261): a bare 261 is the decimal number 261.

Only this module needs labgrid: ``import kestrum`` works without it.
"""

import re
import weakref

try:
    import attr
    from labgrid.driver.common import Driver
    from labgrid.factory import target_factory
    from labgrid.protocol import DigitalOutputProtocol
    from labgrid.resource.common import Resource
    from labgrid.step import step
except ImportError as error:
    raise ImportError(f"kestrum.labgrid needs labgrid (Debian: python3-labgrid): {error}") from error

from .bench import Bench
from .errors import ArgumentError, KestrumError, StateError
from .identity import label, parse_product_id

__all__ = ["KestrumModule", "KestrumOutputDriver", "KestrumInputDriver"]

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
        """The resource's module is on the open bench, and another active resource of its
        product ID is the same unit or another unit named by a serial of its own (each unit
        is a module of its own; a virtual bench has one unit per product ID)."""
        bench_kind = "virtual modules" if self.bench.simulated else "the system's modules"
        if resource.simulate != bool(self.bench.simulated):
            raise StateError(f"{resource.describe()} cannot be reached: the process's bench has "
                             f"{bench_kind}, and one process has one bench (virtual and real modules do not mix)")
        if resource.simulate and resource.product_id not in self.bench.simulated:
            opened = ",".join(label(p) for p in self.bench.simulated)
            raise StateError(f"{resource.describe()} was created after the process's virtual bench "
                             f"opened with {opened}: create every target before activating a Kestrum driver")
        for other in self.holders.values():
            if other is resource or other.product_id != resource.product_id or \
                    (other.serial, other.wiring) == (resource.serial, resource.wiring):
                continue
            if not resource.simulate and other.serial and resource.serial and other.serial != resource.serial:
                continue  # two units, each driven on its own node
            raise StateError(f"{resource.describe()} and {other.describe()} are both in use: one process drives "
                             f"two units of one product ID only when each is named by its own serial "
                             f"(virtual modules: one unit per product ID)")


_LAB = _Lab()


class _KestrumDriver(Driver):
    """What both drivers share: the module, acquired on activation, released on deactivation."""

    bindings = {"module": "KestrumModule"}

    def __attrs_post_init__(self):
        super().__attrs_post_init__()
        self._device = None

    def on_activate(self):
        self._device = _LAB.acquire(self, self.module)

    def on_deactivate(self):
        self._device = None
        _LAB.release(self)

    @property
    def device(self):
        """The kestrum.Module this driver acts on (while it is active)."""
        if self._device is None:
            raise StateError(f"{_who(self)} is not active")
        return self._device

    @property
    def bench(self):
        """The process's kestrum.Bench (while the driver is active): bench.virtual(pid) has
        a virtual module's controls."""
        self.device  # noqa: B018 (active, or StateError)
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
class KestrumInputDriver(_KestrumDriver):
    """Input line 0..7 of a KestrumModule."""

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

