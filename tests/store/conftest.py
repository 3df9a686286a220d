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

import os
from collections.abc import Iterator
from pathlib import Path

import pytest

from tests.pgcluster import cluster, new_database, server_bindir

BACKENDS = ["sqlite", "postgresql"]


def _missing(why: str) -> None:
    if os.environ.get("CI"):
        pytest.fail(f"PostgreSQL is needed under CI: {why}", pytrace=False)
    pytest.skip(why)


@pytest.fixture(scope="session")
def postgres_server() -> Iterator[str]:
    """The URL of the throw-away cluster's server (no database named)."""
    if server_bindir() is None:
        _missing("no PostgreSQL server installed (/usr/lib/postgresql/*/bin/initdb): scripts/dev.sh installs it")
    try:
        import psycopg  # noqa: F401
    except ImportError:
        _missing("psycopg is not installed: scripts/dev.sh installs it")
    with cluster() as url:
        yield url


@pytest.fixture
def postgres_db(postgres_server: str) -> str:
    """The URL of a new, empty database of the throw-away cluster."""
    return new_database(postgres_server)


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
