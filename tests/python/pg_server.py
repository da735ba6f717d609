"""A PostgreSQL server of a test's own: initdb and pg_ctl in a temporary folder, listening on
a Unix socket in it and on no TCP port; run as the user postgres when the test runs as root
(the server refuses root). find_binaries() is None where Debian's postgresql is absent."""

import contextlib
import glob
import os
import shutil
import subprocess
import tempfile


def find_binaries():
    """The folder of initdb and pg_ctl (the newest installed), or None."""
    for folder in sorted(glob.glob("/usr/lib/postgresql/*/bin"), key=lambda p: int(p.split("/")[-2]), reverse=True):
        if os.access(os.path.join(folder, "initdb"), os.X_OK) and os.access(os.path.join(folder, "pg_ctl"), os.X_OK):
            return folder
    initdb = shutil.which("initdb")
    return os.path.dirname(initdb) if initdb and shutil.which("pg_ctl") else None


def _as_server_user(command):
    if os.geteuid() != 0:
        return command
    return ["runuser", "-u", "postgres", "--"] + command


class Server:
    """A running server: create(name) makes a database and returns its URL."""

    def __init__(self, binaries, sockets):
        self.binaries, self.sockets = binaries, sockets

    def create(self, name):
        _run(f"{self.binaries}/createdb", "-h", self.sockets, "-U", "postgres", name)
        return f"postgresql:///{name}?host={self.sockets}&user=postgres"


def _run(*args):
    try:
        subprocess.run(_as_server_user(list(args)), check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True)
    except subprocess.CalledProcessError as error:
        raise RuntimeError(f"{' '.join(error.cmd)} failed: {error.stdout}") from None


def missing():
    """Why no server can be started here, or None."""
    if find_binaries() is None:
        return "no PostgreSQL server binaries (Debian: postgresql)"
    try:
        import psycopg  # noqa: F401
    except ImportError:
        try:
            import psycopg2  # noqa: F401
        except ImportError:
            return "no psycopg or psycopg2 (Debian: python3-psycopg)"
    return None


@contextlib.contextmanager
def server():
    """Starts a server and yields it (a Server); stops it and removes its folder at the end."""
    why = missing()
    if why:
        raise RuntimeError(why)
    binaries = find_binaries()
    top = tempfile.mkdtemp(prefix="kestrum-pg-")
    data, sockets = os.path.join(top, "data"), os.path.join(top, "sock")
    os.mkdir(sockets)
    if os.geteuid() == 0:
        shutil.chown(top, "postgres")
        shutil.chown(sockets, "postgres")
    started = False
    try:
        _run(f"{binaries}/initdb", "-D", data, "-A", "trust", "-U", "postgres", "--no-sync")
        _run(f"{binaries}/pg_ctl", "-D", data, "-l", os.path.join(top, "log"), "-w", "-t", "60",
             "-o", f"-k {sockets} -c listen_addresses='' -c fsync=off", "start")
        started = True
        yield Server(binaries, sockets)
    finally:
        if started:
            subprocess.run(_as_server_user([f"{binaries}/pg_ctl", "-D", data, "-m", "immediate", "-w", "stop"]),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(top, ignore_errors=True)
