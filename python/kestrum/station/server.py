"""The operator page's HTTP server: the standard library's ThreadingHTTPServer, one thread
per request, the live view as server-sent events.

    GET  /                   the page (page.html, page.js, page.css beside this file)
    GET  /api/state          what the page shows now (queries.snapshot plus the runner's step)
    GET  /api/events         the same as server-sent events, one "state" event at each change
    GET  /api/serial?serial=S  every past run of a unit (queries.history)
    POST /api/start          the Start button: the runner tests the unit now

Nothing from the database is put into HTML here: the page receives JSON and writes every
text with textContent, and a Content-Security-Policy lets it run only its own script. Every
request must be for this server's address (its Host header: a name that was merely made to
resolve to 127.0.0.1 is refused), and a POST must come from the page itself (its Origin).
"""

import json
import socket
import threading
import time
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, urlparse

from .. import results
from . import queries

POLL_S = 0.25  # how often an event stream looks at the database
KEEPALIVE_S = 15.0  # a comment line this often, so that a dead client is noticed
_STATIC = {"/": ("page.html", "text/html; charset=utf-8"),
           "/page.js": ("page.js", "text/javascript; charset=utf-8"),
           "/page.css": ("page.css", "text/css; charset=utf-8")}
_HEADERS = {"Content-Security-Policy": "default-src 'none'; script-src 'self'; style-src 'self'; "
                                       "connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'; "
                                       "frame-ancestors 'none'",
            "X-Content-Type-Options": "nosniff",
            "Referrer-Policy": "no-referrer",
            "Cache-Control": "no-store"}


class StationServer(ThreadingHTTPServer):
    """Serves the page for `station` of the database at `db_url` on (host, port); port 0
    takes a free one (server_address then holds it). `runner`, when given, is the
    kestrum.station.runner.Runner whose step the page shows and whose Start it presses."""
    daemon_threads = True

    def __init__(self, address, db_url, station, runner=None):
        self.db_url = db_url
        self.station = station
        self.runner = runner
        self.stopping = threading.Event()
        if ":" in address[0]:
            self.address_family = socket.AF_INET6
        super().__init__(address, _Handler)

    @property
    def url(self):
        host, port = self.server_address[:2]
        return f"http://{_host_text(host)}:{port}/"

    def allowed_hosts(self):
        """The Host header values of this server's own address."""
        host, port = self.server_address[:2]
        names = {_host_text(host)}
        if host in ("127.0.0.1", "::1"):
            names.add("localhost")
        return {f"{name}:{port}" for name in names}

    def state(self, reader):
        try:
            state = queries.snapshot(reader.db, self.station)
        except results._driver_errors() as error:  # e.g. PostgreSQL went away: say so, try again
            reader.drop()
            reader.error = f"{results.describe(self.db_url)} cannot be read: {error}"
            state = queries.snapshot(None, self.station)
        state["error"] = reader.error
        state["runner"] = self.runner.status() if self.runner else None
        runner, run = state["runner"], state["run"]
        if runner and runner["step"] == "testing" and run and run["running"] and state["unit"] is None:
            # The plugin writes the unit with its first case; until then the runner knows it.
            state["unit"] = {"serial": runner["serial"], "product_id": runner["pid"], "verdict": None}
        return state

    def shutdown(self):
        self.stopping.set()
        super().shutdown()


def _host_text(host):
    return f"[{host}]" if ":" in host else host


class _Handler(BaseHTTPRequestHandler):
    server_version = "kestrum-station"
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass  # the operator's terminal shows the address and the runner, not each request

    # -- requests -------------------------------------------------------------------------

    def do_GET(self):
        if not self._host_ok():
            return
        url = urlparse(self.path)
        if url.path in _STATIC:
            name, kind = _STATIC[url.path]
            self._send(HTTPStatus.OK, (Path(__file__).parent / name).read_bytes(), kind)
        elif url.path == "/api/state":
            with _Reader(self.server.db_url) as db:
                self._json(HTTPStatus.OK, self.server.state(db))
        elif url.path == "/api/serial":
            serial = parse_qs(url.query).get("serial", [""])[0]
            with _Reader(self.server.db_url) as db:
                self._json(HTTPStatus.OK, {"serial": serial, "runs": queries.history(db.db, serial), "error": db.error})
        elif url.path == "/api/events":
            self._events()
        else:
            self._json(HTTPStatus.NOT_FOUND, {"error": "no such page"})

    def do_POST(self):
        self._skip_body()
        if not self._host_ok():
            return
        if not self._same_origin():
            self._json(HTTPStatus.FORBIDDEN, {"error": "a request from another site is refused"})
            return
        if urlparse(self.path).path != "/api/start":
            self._json(HTTPStatus.NOT_FOUND, {"error": "no such action"})
            return
        runner = self.server.runner
        if runner is None or not runner.start_button:
            self._json(HTTPStatus.CONFLICT, {"error": "this station starts each unit by itself"})
        elif runner.press_start():
            self._json(HTTPStatus.OK, {"started": True})
        else:
            self._json(HTTPStatus.CONFLICT, {"error": "no unit is waiting to be started"})

    # -- checks ---------------------------------------------------------------------------

    def _host_ok(self):
        if self.headers.get("Host", "") in self.server.allowed_hosts():
            return True
        self._json(HTTPStatus.MISDIRECTED_REQUEST, {"error": "this station answers only on its own address"})
        return False

    def _same_origin(self):
        origin = self.headers.get("Origin")
        return origin is not None and origin in {f"http://{h}" for h in self.server.allowed_hosts()}

    # -- answers --------------------------------------------------------------------------

    def _send(self, status, body, kind):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        for name, value in _HEADERS.items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def _json(self, status, data):
        self._send(status, json.dumps(data).encode(), "application/json")

    def _skip_body(self):
        """A POST's body is not used: read what was announced, so that the connection stays
        in step, or close it after the answer when that is too much or unreadable."""
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            length = -1
        if 0 <= length <= 65536:
            self.rfile.read(length)
        else:
            self.close_connection = True

    def _events(self):
        self.send_response(HTTPStatus.OK)
        self.send_header("Content-Type", "text/event-stream")
        for name, value in _HEADERS.items():
            self.send_header(name, value)
        self.end_headers()
        self.close_connection = True
        last, quiet_since = None, time.monotonic()
        with _Reader(self.server.db_url) as db:
            try:
                while not self.server.stopping.is_set():
                    text = json.dumps(self.server.state(db))
                    if text != last:
                        self.wfile.write(b"event: state\ndata: " + text.encode() + b"\n\n")
                        self.wfile.flush()
                        last, quiet_since = text, time.monotonic()
                    elif time.monotonic() - quiet_since > KEEPALIVE_S:
                        self.wfile.write(b": still here\n\n")
                        self.wfile.flush()
                        quiet_since = time.monotonic()
                    self.server.stopping.wait(POLL_S)
                    db.refresh()
            except (BrokenPipeError, ConnectionResetError):
                pass  # the page was closed


class _Reader:
    """One request's connection to the database; tried again at each poll while there is
    nothing to read yet (a page started before the first run shows it once it is there)
    or the database cannot be read (the page says why)."""

    def __init__(self, url):
        self.url = url
        self.db = None
        self.error = None
        self.refresh()

    def refresh(self):
        if self.db is None:
            try:
                self.db, self.error = queries.connect(self.url), None
            except results.ResultsError as error:
                self.error = str(error)

    def drop(self):
        if self.db is not None:
            self.db.close()
        self.db = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.db is not None:
            self.db.close()
