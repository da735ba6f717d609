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


@contextlib.contextmanager
def server(databases=("kestrum",)):
    """Starts a server, creates `databases`, yields {name: URL}; stops it and removes its
    folder at the end."""
    binaries = find_binaries()
    if binaries is None:
        raise RuntimeError("no PostgreSQL server binaries (Debian: postgresql)")
    top = tempfile.mkdtemp(prefix="kestrum-pg-")
    data, sockets = os.path.join(top, "data"), os.path.join(top, "sock")
    os.mkdir(sockets)
    if os.geteuid() == 0:
        shutil.chown(top, "postgres")
        shutil.chown(sockets, "postgres")
    run = lambda *args: subprocess.run(_as_server_user(list(args)), check=True, stdout=subprocess.PIPE,  # noqa: E731
                                       stderr=subprocess.STDOUT, text=True)
    started = False
    try:
        run(f"{binaries}/initdb", "-D", data, "-A", "trust", "-U", "postgres", "--no-sync")
        run(f"{binaries}/pg_ctl", "-D", data, "-l", os.path.join(top, "log"), "-w", "-t", "60",
            "-o", f"-k {sockets} -c listen_addresses='' -c fsync=off", "start")
        started = True
        for name in databases:
            run(f"{binaries}/createdb", "-h", sockets, "-U", "postgres", name)
        yield {name: f"postgresql:///{name}?host={sockets}&user=postgres" for name in databases}
    except subprocess.CalledProcessError as error:
        raise RuntimeError(f"{' '.join(error.cmd)} failed: {error.stdout}") from None
    finally:
        if started:
            subprocess.run(_as_server_user([f"{binaries}/pg_ctl", "-D", data, "-m", "immediate", "-w", "stop"]),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(top, ignore_errors=True)
