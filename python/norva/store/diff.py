"""Differences between two states, path by path."""

from __future__ import annotations

from collections.abc import Iterator
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Final

from norva.store.lists import same
from norva_core import State

if TYPE_CHECKING:
    from norva.store.store import StoredEngine

__all__ = ["ABSENT", "Change", "diff", "path_text"]


class _Absent:
    __slots__ = ()

    def __repr__(self) -> str:
        return "ABSENT"

    def __reduce__(self) -> str:
        return "ABSENT"


ABSENT: Final = _Absent()
"""The ``old`` of a path a change added, the ``new`` of one it removed."""

Path = tuple[Any, ...]  # ("data" | "heavy" | "signals", key, ..., list position, ...)


def path_text(path: Path) -> str:
    """A path as text: the keys of the data zone joined by dots (``domain.stock.apple``), list
    positions in brackets (``domain.lines[0]``), the heavy zone and the signals under ``heavy.`` and
    ``signals.``."""
    zone = path[0]
    if len(path) == 2 and zone == "data" and type(path[1]) is str:
        return path[1]  # most paths: one key of the data zone
    keys = path[1:]
    out = "" if zone == "data" else str(zone)
    for k in keys:
        if isinstance(k, int) and not isinstance(k, bool):
            out += f"[{k}]"
        else:
            out += f".{k}" if out else str(k)
    return out


@dataclass(frozen=True)
class Change:
    """One path whose value differs: ``old`` and ``new`` (:data:`ABSENT` where there is none)."""

    path: str
    keys: Path
    old: Any
    new: Any


def _same(a: Any, b: Any) -> bool:
    # Exact, as the store keeps values: [1] and [True], 0.0 and -0.0 differ (equal in Python,
    # one would not be stored in place of the other).
    return same(a, b)


def walk(a: Any, b: Any, path: Path) -> Iterator[tuple[Path, Any, Any]]:
    """(path, old, new) of every difference between ``a`` and ``b``, descending into dicts that
    both sides have at a path; anything else (lists included) is compared whole."""
    if a is b:
        return
    if type(a) is dict and type(b) is dict:
        for k, v in b.items():
            if k in a:
                yield from walk(a[k], v, (*path, k))
            else:
                yield (*path, k), ABSENT, v
        for k, v in a.items():
            if k not in b:
                yield (*path, k), v, ABSENT
        return
    if not _same(a, b):
        yield path, a, b


def state_changes(a: State, b: State, *, heavy: bool = True, signals: bool = False) -> Iterator[tuple[Path, Any, Any]]:
    yield from walk(dict(a.data), dict(b.data), ("data",))
    if heavy:
        yield from walk(dict(a.heavy), dict(b.heavy), ("heavy",))
    if signals:
        yield from walk(dict(a.signals), dict(b.signals), ("signals",))


def diff(a: State | int, b: State | int, chain: StoredEngine | None = None) -> list[Change]:
    """What changed from ``a`` to ``b``: two :class:`norva_core.State` objects, or two versions of
    the chain of ``chain`` (a stored engine; two versions are compared as :meth:`Store.diff`
    compares them). Every path whose value differs, at the granularity of keys, at any depth of
    nested dicts (lists and other values are compared whole), with its old and new value; the data
    zone first, then ``heavy.`` and ``signals.`` paths."""
    if not isinstance(a, State) or not isinstance(b, State):
        if chain is None:
            raise TypeError("diff of two versions needs the chain: diff(a, b, chain=engine)")
        if isinstance(a, int) and isinstance(b, int) and not isinstance(a, bool) and not isinstance(b, bool):
            if a >= 0 and b >= 0:
                # Read from the records written between them, without building the two states.
                return chain.store.diff((chain.chain, a), (chain.chain, b))
        a = a if isinstance(a, State) else chain.state_at(a)
        b = b if isinstance(b, State) else chain.state_at(b)
    return [Change(path_text(p), p, old, new) for p, old, new in state_changes(a, b, signals=True)]
