"""A throw-away PostgreSQL cluster for the tests and the load scripts.

The cluster is Debian's PostgreSQL (``scripts/dev.sh`` installs it when missing), made by
``initdb`` in a new temporary directory and started by ``pg_ctl`` on 127.0.0.1 at a free port,
with trust authentication and no Unix socket; it is stopped and removed when the context ends.
initdb refuses to run as root, so as root the cluster belongs to the ``postgres`` user the
package creates.
"""

from __future__ import annotations

import glob
import itertools
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path


def server_bindir() -> Path | None:
    """The bin directory of the newest PostgreSQL server installed, or None."""
    initdbs = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"), key=lambda p: int(Path(p).parts[-3]))
    return Path(initdbs[-1]).parent if initdbs else None


def server_environment() -> dict[str, str]:
    """The environment a server is started in: the server is no part of what a sanitizer run
    checks, so it gets none of its preloads."""
    return {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


@contextmanager
def cluster(*, fsync: bool = False, max_connections: int = 100) -> Iterator[str]:
    """A running cluster's URL (no database named). ``fsync=False`` (for tests) spares the disk:
    a throw-away cluster outlives no crash of the machine, and the clients the tests kill never
    reach the server's durability either way; load figures want it on."""
    bindir = server_bindir()
    if bindir is None:
        raise RuntimeError(
            "no PostgreSQL server installed (/usr/lib/postgresql/*/bin/initdb): scripts/dev.sh installs it"
        )
    as_user: list[str] = []
    top = Path(tempfile.mkdtemp(prefix="norva-pg-"))
    if os.geteuid() == 0:
        owner = pwd.getpwnam("postgres")  # the package's own user
        os.chown(top, owner.pw_uid, owner.pw_gid)
        as_user = ["runuser", "-u", "postgres", "--"]
    data, log = top / "data", top / "server.log"

    env = server_environment()

    def pg(*args: str | Path) -> None:
        done = subprocess.run([*as_user, *map(str, args)], capture_output=True, text=True, timeout=120, env=env)
        if done.returncode != 0:
            server_log = log.read_text(errors="replace") if log.exists() else ""
            raise RuntimeError(f"{args[0]} failed ({done.returncode}):\n{done.stdout}{done.stderr}{server_log}")

    started = False
    try:
        pg(bindir / "initdb", "-D", data, "-U", "postgres", "-A", "trust", "-E", "UTF8", "--locale=C", "--no-sync")
        # A port found free may be taken before the server binds it: try a few.
        for attempt in itertools.count():
            port = _free_port()
            options = (
                f"-c listen_addresses=127.0.0.1 -c port={port} -c unix_socket_directories=''"
                f" -c fsync={'on' if fsync else 'off'} -c max_connections={max_connections}"
            )
            try:
                pg(bindir / "pg_ctl", "-D", data, "-l", log, "-o", options, "-w", "-t", "60", "start")
                started = True
                break
            except RuntimeError:
                if attempt == 2:
                    raise
        yield f"postgresql://postgres@127.0.0.1:{port}"
    finally:
        if started:
            pg(bindir / "pg_ctl", "-D", data, "-m", "immediate", "-w", "stop")
        shutil.rmtree(top, ignore_errors=True)


_databases = itertools.count(1)


def new_database(server: str, prefix: str = "t") -> str:
    """The URL of a new, empty database of the cluster at ``server``."""
    import psycopg

    name = f"{prefix}{os.getpid()}_{next(_databases)}"
    with psycopg.connect(f"{server}/postgres", autocommit=True) as conn:
        conn.execute(f"CREATE DATABASE {name}")
    return f"{server}/{name}"
