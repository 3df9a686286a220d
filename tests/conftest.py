import contextvars
import subprocess
import sys
import types

import pytest

import norva_core


@pytest.fixture(autouse=True)
def _no_overrides():
    """Physics overrides are process-wide: every test starts and ends without any."""
    norva_core.clear_physics_overrides()
    yield
    norva_core.clear_physics_overrides()


def run_python(code: str) -> subprocess.CompletedProcess:
    """Run `code` in a fresh interpreter (for what only a first import shows)."""
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)


@pytest.fixture
def host():
    """A fake host package whose context variable proxies consult for the active transaction."""
    module = types.ModuleType("norva.guards")
    module._current_tx = contextvars.ContextVar("tx", default=None)
    saved = sys.modules.get("norva.guards")
    sys.modules["norva.guards"] = module
    yield module._current_tx
    if saved is None:
        del sys.modules["norva.guards"]
    else:
        sys.modules["norva.guards"] = saved
