"""Lists stored by their change: the splices that turn a list of one version into the next.

A version that changes a list (one message appended to a transcript, one item of ten thousand
set) stores the positions it changed and the items put there, not the whole list, whenever that
is smaller. A splice ``(start, stop, items)`` replaces ``old[start:stop]`` by ``items``; the
splices of one list are in ascending order, do not overlap, and their positions are those of the
list before any of them.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Iterable, Sequence
from typing import Any, NamedTuple

__all__ = ["Splice", "apply", "describe", "edit", "same"]

Path = tuple[Any, ...]


class Splice(NamedTuple):
    """``old[start:stop]`` replaced by ``items``, in the positions of the list before the change."""

    start: int
    stop: int
    items: list[Any]


_PLAIN = (str, int, bool, type(None), bytes)


def same(a: Any, b: Any) -> bool:
    """Whether ``a`` and ``b`` are the same value as the store keeps it: the same types all the
    way down (``1`` is not ``True``, ``[1]`` is not ``[True]``), dicts with their keys in the same
    order, ``0.0`` is not ``-0.0``, and an aware datetime is not its instant in another zone."""
    if a is b:
        return True
    t = type(a)
    if t is not type(b):
        return False
    if t in _PLAIN:
        return bool(a == b)
    if t is float:
        return bool(a == b and math.copysign(1.0, a) == math.copysign(1.0, b))
    if t is list or t is tuple:
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b, strict=True))
    if t is dict:
        return len(a) == len(b) and all(
            same(ka, kb) and same(va, vb) for (ka, va), (kb, vb) in zip(a.items(), b.items(), strict=True)
        )
    # Anything else (Decimal, datetime, ...) is the same when it is equal and its text is too:
    # Decimal("1.0") equals Decimal("1.00"), an instant equals itself in another zone.
    try:
        return bool(a == b) and repr(a) == repr(b)
    except Exception:
        return False


def _runs(old: Sequence[Any], new: Sequence[Any], lo: int, count: int) -> list[Splice]:
    """The splices of the positions ``lo`` to ``lo + count`` where ``old`` and ``new`` differ,
    item by item, each run of neighbours one splice."""
    out: list[Splice] = []
    i, end = lo, lo + count
    while i < end:
        if same(old[i], new[i]):
            i += 1
            continue
        j = i + 1
        while j < end and not same(old[j], new[j]):
            j += 1
        out.append(Splice(i, j, list(new[i:j])))
        i = j
    return out


def _cost(splices: Iterable[Splice]) -> int:
    return sum(len(s.items) + 1 for s in splices)


def edit(old: list[Any], new: list[Any]) -> list[Splice] | None:
    """The splices that turn ``old`` into ``new``, or ``None`` when they would hold about as much
    as ``new`` itself (then the whole list is stored). Linear in the lengths: the common start and
    end are skipped, and what lies between is either one splice or, where the two stay aligned
    (items set in place, with items added or dropped at its end), the runs that differ."""
    n, m = len(old), len(new)
    lo, top = 0, min(n, m)
    while lo < top and same(old[lo], new[lo]):
        lo += 1
    i, j = n, m
    while i > lo and j > lo and same(old[i - 1], new[j - 1]):
        i, j = i - 1, j - 1
    if i == lo and j == lo:
        return []
    best = [Splice(lo, i, new[lo:j])]
    aligned = min(i, j) - lo
    if aligned > 1:
        runs = _runs(old, new, lo, aligned)
        tail = lo + aligned
        if i != j:
            runs.append(Splice(tail, i, new[tail:j]))
        if _cost(runs) < _cost(best):
            best = runs
    return best if _cost(best) < m else None


def apply(target: list[Any], splices: Iterable[Sequence[Any]]) -> None:
    """Make the splices on ``target``, in place. ``ValueError`` for splices that do not fit it
    (out of order, overlapping, past its end: a record that is not what was written)."""
    ordered = [(s[0], s[1], s[2]) for s in splices]
    # All checked before any is made: a record refused leaves the list as it was.
    bound = 0
    for start, stop, items in ordered:
        if not (type(start) is int and type(stop) is int and type(items) is list and bound <= start <= stop):
            raise ValueError(f"a list edit [{start!r}:{stop!r}] does not fit a list of {len(target)} items")
        bound = stop
    if bound > len(target):
        raise ValueError(f"a list edit ending at {bound} does not fit a list of {len(target)} items")
    for start, stop, items in reversed(ordered):
        target[start:stop] = items


def describe(splices: Iterable[Sequence[Any]]) -> str:
    """The splices in words: ``+1 at 199``, ``-2 at 0``, ``[5] set``, ``[3:5] -> 1``."""
    parts = []
    for start, stop, items in splices:
        if start == stop:
            parts.append(f"+{len(items)} at {start}")
        elif not items:
            parts.append(f"-{stop - start} at {start}")
        elif len(items) == stop - start:
            parts.append(f"[{start}] set" if stop == start + 1 else f"[{start}:{stop}] set")
        else:
            parts.append(f"[{start}:{stop}] -> {len(items)}")
    return ", ".join(parts)


def split(
    base_zones: Callable[[], dict[str, Any]], changed: list[tuple[Path, Any]], removed: Sequence[Path]
) -> tuple[list[tuple[Path, Any]], list[tuple[Path, list[Splice]]]]:
    """``changed`` as the writes stored whole and the lists stored by their splices: a list
    written where the state the commit was built on (``base_zones()``: zone name -> its mapping,
    asked for only when a list was written) held a list, when its splices are smaller, and when
    no other path of the commit lies above or below it (their order would then matter)."""
    lists = [k for k, (_, v) in enumerate(changed) if type(v) is list]
    if not lists:
        return changed, []
    zones = base_zones()
    paths = {p for p, _ in changed}
    paths.update(removed)
    above: set[Path] = set()
    for p in paths:
        for n in range(1, len(p)):
            above.add(p[:n])
    whole: list[tuple[Path, Any]] = []
    edits: list[tuple[Path, list[Splice]]] = []
    candidates = set(lists)
    for k, (p, v) in enumerate(changed):
        splices = None
        if k in candidates and p not in above and not any(p[:n] in paths for n in range(1, len(p))):
            old = _at(zones, p)
            if type(old) is list:
                splices = edit(old, v)
        if splices is None:
            whole.append((p, v))
        else:
            edits.append((p, splices))
    return whole, edits


def _at(zones: dict[str, Any], path: Path) -> Any:
    """The value at ``path`` (zone first), or ``None``; no step goes through a list."""
    node: Any = zones.get(path[0])
    for k in path[1:]:
        if node is None or type(node) is list or type(node) is tuple:
            return None
        try:
            node = node[k]
        except (KeyError, TypeError, IndexError):
            return None
    return node
