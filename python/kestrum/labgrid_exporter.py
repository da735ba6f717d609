"""kestrum-labgrid-exporter: labgrid's exporter (labgrid 25 or later) that also exports
KestrumModule, as NetworkKestrumModule. Its command line is labgrid-exporter's.

The export is managed: it is available while the module is present on this computer and
unavailable while it is not (checked once a second, each time with a bench opened and
closed again: the exporter keeps none open, the agent of a client's session opens its own).
A virtual module (simulate: true) is always present, unless unplug_file names a file that
exists: then it counts as unplugged while that file exists.
"""

import contextlib
import io
import os
import sys
import time

try:
    import attr
    from labgrid.remote import exporter
    from labgrid.remote.exporter import ResourceExport
except ImportError as error:
    raise SystemExit(f"kestrum-labgrid-exporter needs labgrid 25 or later with its exporter "
                     f"(Debian: labgrid-exporter from trixie-backports): {error}") from None

from .bench import Bench
from .errors import KestrumError
from .labgrid import KestrumModule

CHECK_EVERY = 1.0  # seconds between two looks for the module

HELP = """\
Exports the resources of RESOURCES as labgrid-exporter does, and also KestrumModule, as
NetworkKestrumModule (a Kestrum module plugged into this computer, or a virtual one):

  kestrum-bench-1:
    KestrumModule:
      product_id: "261"     # as the module list writes it, in quotes
      serial: M0261A        # optional: one unit of several
      wiring: loopback      # optional: output N cabled to input line N-1
      simulate: true        # optional: a virtual module, held by each session's agent
      unplug_file: /run/kestrum/bench-1.unplugged   # optional, simulate only
      trace: /var/log/kestrum/bench-1.jsonl   # optional: each session's record

RESOURCES is a Jinja2 template: a line that starts with # is a statement, so write a
comment after a value or start it with ##. The export is unavailable while the module is
absent. A client that acquired the place reaches the module over SSH (root's or the
user's key for this computer): its drivers start labgrid's agent here, with the kestrum
Python package, which holds one bench for the session and drives the outputs low when
the session ends. A lab in three steps:

  labgrid-coordinator -l HOST:20408                       # one per lab
  kestrum-labgrid-exporter -c HOST:20408 -n lab1 exporter.yaml
  labgrid-client -p kestrum-bench-1 create; labgrid-client -p kestrum-bench-1 add-match \\
      'lab1/kestrum-bench-1/NetworkKestrumModule'; labgrid-client -p kestrum-bench-1 acquire

then pytest --lg-env remote.yaml with a RemotePlace named kestrum-bench-1 (see
/usr/share/doc/kestrum/docs/labgrid.md and man kestrum-labgrid-exporter).
"""


@attr.s(eq=False)
class KestrumModuleExport(ResourceExport):
    """KestrumModule as NetworkKestrumModule: its attributes for the client, its
    availability from a look for the module."""

    def __attrs_post_init__(self):
        super().__attrs_post_init__()
        self.data["cls"] = "NetworkKestrumModule"
        params = dict(self.local_params)
        self.unplug_file = params.pop("unplug_file", None) or None
        self.trace = params.pop("trace", None) or ""
        self.local = KestrumModule(target=None, name=None, **params)
        if self.unplug_file and not self.local.simulate:
            raise KestrumError(f"{self.local.describe()}: unplug_file applies to a virtual module (simulate: true)")
        self.next_check = 0.0
        self.problem = None

    def poll(self):
        now = time.monotonic()
        if now >= self.next_check:
            self.next_check = now + CHECK_EVERY
            self.local.avail = self.present()
        return super().poll()

    def present(self):
        """True when the module is present on this computer now."""
        if self.local.simulate:
            return not (self.unplug_file and os.path.exists(self.unplug_file))
        try:
            with Bench() as bench:
                found = bench.modules()
        except KestrumError as error:
            if str(error) != self.problem:
                self.logger.warning("cannot look for %s: %s", self.local.describe(), error)
            self.problem = str(error)
            return False
        self.problem = None
        return any(m.pid == self.local.product_id and (self.local.serial is None or m.serial == self.local.serial)
                   for m in found)

    def _get_params(self):
        return {"host": self.host, "product_id": f"0x{self.local.product_id:X}", "serial": self.local.serial or "",
                "simulate": self.local.simulate, "wiring": self.local.wiring or "", "trace": self.trace}


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    exporter.exports["KestrumModule"] = KestrumModuleExport
    sys.argv = ["kestrum-labgrid-exporter"] + list(argv)
    if any(a in ("-h", "--help") for a in argv):
        text = io.StringIO()
        with contextlib.redirect_stdout(text), contextlib.suppress(SystemExit):
            exporter.main()
        usage, _, options = text.getvalue().partition("\n\n")
        print(f"{usage}\n\n{HELP}\n{options}", end="")
        return 0
    exporter.main()
    return 0


if __name__ == "__main__":
    sys.exit(main())
