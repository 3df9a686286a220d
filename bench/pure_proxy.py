"""A pure-Python proxy doing the same zone and mask checks as SupervisorProxy's reads: the peer
that shows what the native proxy saves."""

from __future__ import annotations

import re
from collections.abc import Callable
from typing import Any

_OVERRIDES: dict[str, int] = {}
_PHYSICS = {"Data": 15, "Signal": 3, "Meta": 5, "Heavy": 5, "Log": 3, "Constant": 1, "Private": 0}
_PREFIXES = [
    ("sig_", "Signal"),
    ("cmd_", "Signal"),
    ("meta_", "Meta"),
    ("heavy_", "Heavy"),
    ("log_", "Log"),
    ("audit_", "Log"),
    ("const_", "Constant"),
    ("internal_", "Private"),
]
_EXACT = {"sig": "Signal", "meta": "Meta", "heavy": "Heavy", "log": "Log"}


def resolve_zone(path: str) -> str:
    for seg in path.replace("[", ".").replace("]", "").split("."):
        if seg in _EXACT:
            return _EXACT[seg]
        for prefix, zone in _PREFIXES:
            if seg.startswith(prefix):
                return zone
    return "Data"


def zone_mask(path: str) -> int:
    if _OVERRIDES:
        if path in _OVERRIDES:
            return _OVERRIDES[path]
        segs = re.sub(r"\]", "", path.replace("[", ".")).split(".")
        for k in range(len(segs), 0, -1):
            hit = _OVERRIDES.get(".".join(segs[:k]))
            if hit is not None:
                return hit
    return _PHYSICS[resolve_zone(path)]


class PurePythonProxy:
    __slots__ = ("_target", "_path", "_read_only", "_caps")

    def __init__(self, target: Any, path: str = "", read_only: bool = False, capabilities: int = 15) -> None:
        self._target, self._path, self._read_only, self._caps = target, path, read_only, capabilities

    def _child(self, key: str) -> str:
        return f"{self._path}.{key}" if self._path else key

    def __getattr__(self, name: str) -> Any:
        if name.startswith("_"):
            raise AttributeError(name)
        child = self._child(name)
        caps = self._caps
        if not ((caps & 16 and resolve_zone(child) != "Constant") or (caps & zone_mask(child) & 1)):
            return None
        target = self._target
        value = target[name] if isinstance(target, dict) else getattr(target, name)
        if isinstance(value, (dict, list)) or hasattr(value, "__dict__"):
            mask = 31 if caps & 16 else caps & zone_mask(child)
            return PurePythonProxy(value, child, self._read_only, mask)
        return value


def _lens(caps: int, child: str) -> int:
    if caps & 16 and resolve_zone(child) != "Constant":
        return 31
    return caps & zone_mask(child)


class PurePythonWritableProxy(PurePythonProxy):
    """The same proxy with assignments: read-only flag, lens of the child path, transaction flag,
    old value read before the change, delta reported to the transaction after it."""

    __slots__ = ("_tx",)

    def __init__(
        self, target: Any, path: str = "", read_only: bool = False, capabilities: int = 15, tx: Any = None
    ) -> None:
        for name, value in (
            ("_target", target),
            ("_path", path),
            ("_read_only", read_only),
            ("_caps", capabilities),
            ("_tx", tx),
        ):
            object.__setattr__(self, name, value)

    def _write(self, key: Any, child: str, value: object, set_value: Callable[[Any], object]) -> None:
        if _lens(self._caps, child) & 4 == 0:
            raise PermissionError(f"Permission Denied: UPDATE capability required for '{child}'")
        tx = self._tx
        if tx is None:
            raise PermissionError(f"Supervisor blocked mutation to '{self._path}': No active transaction found.")
        target = self._target
        try:
            old = target.get(key)
        except Exception:
            old = None
        set_value(target)
        tx.log_delta(child, old, value)

    def __setitem__(self, key: object, value: object) -> None:
        if self._read_only:
            raise PermissionError("PURE process cannot write")
        child = f"{self._path}[{key}]" if self._path else str(key)
        self._write(key, child, value, lambda t: t.__setitem__(key, value))

    def __setattr__(self, name: str, value: object) -> None:
        if self._read_only:
            raise PermissionError(f"PURE process cannot write to '{self._path}.{name}'")
        self._write(name, self._child(name), value, lambda t: t.__setitem__(name, value))
