import contextlib
import contextvars
import subprocess
import sys
import types
from collections.abc import Iterator
from typing import TypedDict

import pytest

import norva_core

BANNER = "[NORVA-CORE] Loaded Version: 3.0.25 (Target Env Build)\n"
"""What the first import of norva_core in a process prints on standard error."""


@pytest.fixture
def banner() -> str:
    """The line the first import of norva_core prints on standard error (:data:`BANNER`)."""
    return BANNER


@pytest.fixture
def engine() -> norva_core.NorvaEngine:
    """A fresh engine: state version 0, empty data, no worker, nothing in its outboxes."""
    return norva_core.NorvaEngine()


@pytest.fixture(autouse=True)
def _no_overrides() -> Iterator[None]:
    """Physics overrides are process-wide: every test starts and ends without any."""
    norva_core.clear_physics_overrides()
    yield
    norva_core.clear_physics_overrides()


class Declared(TypedDict, total=False):
    """What a guarded process declares it reads and writes, as norva.run_process takes it."""

    inputs: list[str]
    outputs: list[str]


class RunOptions(Declared, total=False):
    """Keyword arguments a test hands on to norva.run_process."""

    retries: int
    isolation: str


def run_python(code: str) -> subprocess.CompletedProcess[str]:
    """Run `code` in a fresh interpreter (for what only a first import shows)."""
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)


@pytest.fixture
def host() -> Iterator[contextvars.ContextVar[object]]:
    """A fake host package whose context variable proxies consult for the active transaction,
    handed over as the real one's is."""
    module = types.ModuleType("norva.guards")
    current_tx: contextvars.ContextVar[object] = contextvars.ContextVar("tx", default=None)
    module._current_tx = current_tx  # type: ignore[attr-defined]  # a module takes any attribute
    saved = sys.modules.get("norva.guards")
    sys.modules["norva.guards"] = module
    handed = norva_core._set_host_variable(current_tx)
    yield current_tx
    norva_core._set_host_variable(handed)
    if saved is None:
        del sys.modules["norva.guards"]
    else:
        sys.modules["norva.guards"] = saved


@contextlib.contextmanager
def without_host() -> Iterator[None]:
    """No host package: none in sys.modules and no context variable handed over."""
    saved = sys.modules.pop("norva.guards", None)
    handed = norva_core._set_host_variable(None)
    try:
        yield
    finally:
        norva_core._set_host_variable(handed)
        if saved is not None:
            sys.modules["norva.guards"] = saved
