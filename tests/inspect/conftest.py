"""Fixtures of the inspector's tests: stores to look at, the application under Starlette's test
client, and (for the browser tests) the example pipeline's store served by ``norva inspect``.

The browser tests need Debian's ``chromium`` and ``chromium-driver`` and Selenium; without them
they are skipped, except under CI (``CI`` set), where they fail: CI must drive a real browser."""

from __future__ import annotations

import os
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

from norva import store as norva_store
from norva.store import Store
from tests.inspect.browser import Served, chrome, chromium_missing, make_store, serve
from tests.store.conftest import db, postgres_db, postgres_server  # noqa: F401

TOKEN = "test-token-0123456789"


@pytest.fixture
def store(tmp_path: Path) -> Iterator[Store]:
    with norva_store.open(tmp_path / "app.db", watch=False) as s:
        yield s


def client(store: Store, *, allow_writes: bool = False, token: bool = False) -> Any:
    """A test client of the inspector of ``store``; ``token``: it holds the token's cookie."""
    from starlette.testclient import TestClient

    from norva.inspect.app import COOKIE, create_app

    app = create_app(store, allow_writes=allow_writes, token=TOKEN if allow_writes else None)
    c = TestClient(app, raise_server_exceptions=False)
    if token:
        c.cookies.set(COOKIE, TOKEN)
    return c


@pytest.fixture(scope="session")
def pipeline_store(tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("inspect") / "orders.db"
    make_store(path)
    return path


@pytest.fixture(scope="session")
def served(pipeline_store: Path) -> Iterator[Served]:
    with serve(pipeline_store, allow_writes=True) as s:
        yield s


@pytest.fixture(scope="session")
def browser() -> Iterator[Any]:
    why = chromium_missing()
    if why is not None:
        if os.environ.get("CI"):
            pytest.fail(f"a browser is needed under CI: {why}", pytrace=False)
        pytest.skip(why)
    with chrome() as driver:
        yield driver
