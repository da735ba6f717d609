"""kestrum-station: the operator's page of a test station, in the browser.

    kestrum-station --db results.db [--listen HOST:PORT] [--station NAME]
                    [--run TEST_FILE [--pid ID] [--start-button] [--units N] [--simulate]
                     [-- PYTEST_ARG ...]]

Serves a page (on 127.0.0.1 and a free port unless --listen says otherwise; it prints the
address) that follows the station's runs in the results database the pytest plugin writes
(``--kestrum-db``): the unit under test, the progress through its tests, a big PASS or
FAIL with the failed tests' messages and measurements, the last units and the yield of the
day, live, and every past run of a serial. With --run it is the station too: it waits for a
unit, tests it (kestrum.station.runner), shows the verdict and waits until it is unplugged.
"""

import argparse
import signal
import socket
import sys
import threading

from ..errors import KestrumError
from ..identity import parse_product_id

USAGE_ERROR = 4  # as pytest and kestrumctl report bad options


def parse_listen(text):
    """HOST:PORT ([::1]:PORT for IPv6) as (host, port); port 0 takes a free one."""
    host, sep, port = text.rpartition(":")
    if not sep or not port.isdigit() or int(port) > 65535:
        raise argparse.ArgumentTypeError(f"--listen wants HOST:PORT (127.0.0.1:8080, port 0 for a free one), not {text!r}")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    if not host:
        raise argparse.ArgumentTypeError(f"--listen wants a host before the port: {text!r}")
    if host in ("0.0.0.0", "::"):
        # The page answers only requests for the address it serves (its Host header): name
        # the interface's own address, which the browsers then use.
        raise argparse.ArgumentTypeError(f"--listen wants one address, not every interface's ({host})")
    return host, int(port)


def _product_id(text):
    try:
        return parse_product_id(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def _parser():
    p = argparse.ArgumentParser(prog="kestrum-station", description=__doc__.split("\n\n")[2].replace("\n", " "))
    p.add_argument("--db", required=True, metavar="URL",
                   help="the results database: an SQLite file, or postgresql://...")
    p.add_argument("--listen", type=parse_listen, default=("127.0.0.1", 0), metavar="HOST:PORT",
                   help="where the page is served (default 127.0.0.1:0, a free port)")
    p.add_argument("--station", default=socket.gethostname(), metavar="NAME",
                   help="the station whose runs are shown, as the plugin's --kestrum-station (default: this host's name)")
    p.add_argument("--run", metavar="TEST_FILE", help="be the station: test unit after unit with this test file")
    p.add_argument("--pid", type=_product_id, default=0x261, metavar="ID",
                   help="the product ID of the units (default 261)")
    p.add_argument("--start-button", action="store_true", help="each unit waits for the page's Start button")
    p.add_argument("--units", type=int, default=0, metavar="N", help="stop after N units (default: until Ctrl+C)")
    p.add_argument("--simulate", action="store_true",
                   help="test virtual modules (loop-back wiring) instead of plugged-in units, to try a station")
    p.add_argument("pytest_args", nargs="*", metavar="PYTEST_ARG", help="more arguments for pytest, after --")
    return p


def main(argv=None):
    parser = _parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as e:
        return USAGE_ERROR if e.code == 2 else e.code
    if args.units < 0 or (args.pytest_args and not args.run):
        parser.print_usage(sys.stderr)
        print("kestrum-station: --units is 0 or more, and pytest arguments need --run", file=sys.stderr)
        return USAGE_ERROR

    from .runner import Runner
    from .server import StationServer

    runner = None
    if args.run:
        runner = Runner(args.db, args.station, args.run, pid=args.pid, start_button=args.start_button,
                        units=args.units, simulate=args.simulate, pytest_args=args.pytest_args)
    try:
        server = StationServer(args.listen, args.db, args.station, runner)
    except OSError as e:
        print(f"kestrum-station: cannot listen on {args.listen[0]}:{args.listen[1]}: {e.strerror or e}", file=sys.stderr)
        return 1
    print(f"kestrum-station: station {args.station} on {server.url}", flush=True)

    def stop(*_):
        if runner:
            runner.stop()
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    failed = 0
    if runner:
        # After --units units the page stays, showing the last verdict, until SIGINT/SIGTERM.
        def station():
            nonlocal failed
            try:
                failed = runner.run()
            except KestrumError as error:  # no library, no access to the modules: the page says it
                print(f"kestrum-station: the station stopped: {error}", file=sys.stderr, flush=True)
                runner.give_up(str(error))
                failed = 1
        threading.Thread(target=station, name="station", daemon=True).start()
    server.serve_forever(poll_interval=0.2)
    server.server_close()
    return 1 if failed else 0
