"""The store's tests run on every backend: an SQLite file in the test's directory, and a database
of its own on a throw-away PostgreSQL cluster that this module starts once per session.

The cluster is Debian's PostgreSQL (``scripts/dev.sh`` installs it when missing), made by
``initdb`` in a new temporary directory and started by ``pg_ctl`` on 127.0.0.1 at a free port,
with trust authentication and no Unix socket; it is stopped and removed when the session ends,
failed tests included. initdb refuses to run as root, so as root the cluster belongs to the
``postgres`` user the package creates. Without PostgreSQL or psycopg the PostgreSQL cases are
skipped, except under CI (``CI`` set), where they fail: CI must exercise the real server.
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
from pathlib import Path

import pytest

BACKENDS = ["sqlite", "postgresql"]


def _missing(why: str) -> None:
    if os.environ.get("CI"):
        pytest.fail(f"PostgreSQL is needed under CI: {why}", pytrace=False)
    pytest.skip(why)


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


@pytest.fixture(scope="session")
def postgres_server() -> Iterator[str]:
    """The URL of the throw-away cluster's server (no database named)."""
    initdbs = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"), key=lambda p: int(Path(p).parts[-3]))
    if not initdbs:
        _missing("no PostgreSQL server installed (/usr/lib/postgresql/*/bin/initdb): scripts/dev.sh installs it")
    try:
        import psycopg  # noqa: F401
    except ImportError:
        _missing("psycopg is not installed: scripts/dev.sh installs it")
    bindir = Path(initdbs[-1]).parent
    as_user: list[str] = []
    top = Path(tempfile.mkdtemp(prefix="norva-pg-"))
    if os.geteuid() == 0:
        owner = pwd.getpwnam("postgres")  # the package's own user
        os.chown(top, owner.pw_uid, owner.pw_gid)
        as_user = ["runuser", "-u", "postgres", "--"]
    data, log = top / "data", top / "server.log"

    # The server is no part of what a sanitizer run checks: it gets none of its preloads.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}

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
            # fsync off: a throw-away cluster outlives no crash of the machine; the clients the
            # tests kill never reach the server's durability either way.
            options = f"-c listen_addresses=127.0.0.1 -c port={port} -c unix_socket_directories='' -c fsync=off"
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


@pytest.fixture
def postgres_db(postgres_server: str) -> str:
    """The URL of a new, empty database of the throw-away cluster."""
    import psycopg

    name = f"t{next(_databases)}"
    with psycopg.connect(f"{postgres_server}/postgres", autocommit=True) as conn:
        conn.execute(f"CREATE DATABASE {name}")
    return f"{postgres_server}/{name}"


@pytest.fixture(params=BACKENDS)
def db(request: pytest.FixtureRequest, tmp_path: Path) -> str:
    """Where a new, empty store is opened: an SQLite file, or a PostgreSQL database."""
    if request.param == "postgresql":
        return str(request.getfixturevalue("postgres_db"))
    return str(tmp_path / "app.db")


@pytest.fixture
def sqlite_db(tmp_path: Path) -> str:
    """An SQLite file for a store (the tests of what only a file can show)."""
    return str(tmp_path / "app.db")
