"""A proxy's protocol slots against a target whose own code re-enters the proxy.

The target's hook calls ``proxy.__setstate__`` while the proxy is in the middle of an operation
on it. The slot holds the proxy's borrow from its first step, so the re-entry is refused and the
operation finishes on the target it started with; a borrow taken late lets the re-entry free that
target under the running slot. Each case runs in a fresh interpreter with the debug allocator,
which turns a use of freed memory into a crash of that interpreter rather than of the test run.
"""

import os
import subprocess
import sys

import pytest

CHILD = """
import norva_core

refusals = []

class Target:
    def _reenter(self):
        try:
            proxy.__setstate__(({{}}, "x", False))
        except RuntimeError as e:
            refusals.append(str(e))

    def __getattr__(self, name):
        self._reenter()
        raise AttributeError(name)  # the slot goes on to read the target for its error text

    def __setattr__(self, name, value):
        self._reenter()

    def __getitem__(self, key):
        self._reenter()
        return 1

    def __setitem__(self, key, value):
        self._reenter()

    def __len__(self):
        self._reenter()
        return 1

    def __contains__(self, key):
        self._reenter()
        return True

    def __iter__(self):
        self._reenter()
        return iter(())

    def __eq__(self, other):
        self._reenter()
        return True

    __hash__ = None


class Tx:
    def log_delta(self, path, old, new):
        pass


target = Target()
proxy = norva_core.SupervisorProxy(target, "domain", False, Tx())
del target  # the proxy holds the only reference: replacing it would free the target
try:
    result = {expr}
    result = result if isinstance(result, str) else repr(result)
except Exception as e:
    result = f"{{type(e).__name__}}: {{e}}"
print(result)
print(refusals)
print(type(proxy.supervisor_target).__name__, proxy.path())
"""


REFUSED = ["Already borrowed"]


@pytest.mark.parametrize(
    "expr, result, refusals",
    [
        (
            "proxy.missing",
            "AttributeError: 'SupervisorProxy[Target]' object has no attribute 'missing'. (Path: 'domain')",
            REFUSED,
        ),
        ("proxy['k']", "1", REFUSED),
        ("len(proxy)", "1", REFUSED),
        ("'k' in proxy", "True", REFUSED),
        ("list(iter(proxy))", "[]", REFUSED),
        ("proxy == 0", "True", REFUSED),
        # Each write first reads the old value through the target (__getattr__, or its `get`).
        ("setattr(proxy, 'k', 1)", "None", REFUSED * 2),
        ("proxy.__setitem__('k', 1)", "None", REFUSED * 2),
        ("proxy", "<SupervisorProxy[Target] at path='domain' cap=1111>", []),  # runs no code of the target
    ],
)
def test_reentry_from_target_is_refused(expr: str, result: str, refusals: list[str]) -> None:
    env = dict(os.environ, PYTHONMALLOC="debug")
    r = subprocess.run(
        [sys.executable, "-c", CHILD.format(expr=expr)], capture_output=True, text=True, env=env, timeout=60
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [result, repr(refusals), "Target domain"]
