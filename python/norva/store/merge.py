"""Three-way merges of the states of two chains, from their common ancestor."""

from __future__ import annotations

from collections.abc import Callable, Container, Iterable
from dataclasses import dataclass
from itertools import chain, groupby, repeat
from operator import itemgetter
from typing import Any, Literal

from norva.store.backend import StoreError
from norva.store.diff import ABSENT, Path, path_text
from norva.store.lists import same as equal
from norva_core import FrozenDict

__all__ = ["MergeConflict", "MergeResult", "PathConflict", "Strategy", "merge_states"]

Strategy = Literal["ours", "theirs"]


@dataclass(frozen=True)
class PathConflict:
    """A path both sides changed to different values since their common ancestor: its value there
    (``base``), in the chain merged in (``source``) and in the chain merged into (``target``);
    :data:`norva.store.ABSENT` where the path does not exist."""

    path: str
    keys: Path
    base: Any
    source: Any
    target: Any


class MergeConflict(StoreError):
    """A merge found paths both chains changed to different values, and no strategy resolves
    them: nothing was committed. ``conflicts`` lists them (:class:`PathConflict`)."""

    def __init__(self, source: str, target: str, conflicts: list[PathConflict]) -> None:
        self.conflicts = conflicts
        shown = "; ".join(
            f"{c.path}: base {_short(c.base)}, source {_short(c.source)}, target {_short(c.target)}"
            for c in conflicts[:10]
        )
        more = f"; and {len(conflicts) - 10} more" if len(conflicts) > 10 else ""
        n = len(conflicts)
        super().__init__(
            f"cannot merge {source!r} into {target!r}: {n} path{'' if n == 1 else 's'} changed on both sides to "
            f"different values ({shown}{more}); merge with strategy='ours' (keep the target's) or 'theirs' (take "
            "the source's), or change one side first"
        )


@dataclass(frozen=True)
class MergeResult:
    """What :meth:`norva.store.Store.merge` did."""

    version: int | None
    """The target's new version, which holds the merge (``None``: there was nothing to merge)."""
    source: tuple[str, int]
    """The chain merged in and the version of it taken."""
    base: tuple[str, int]
    """The common ancestor the merge compared both sides with."""
    written: tuple[Path, ...]
    """The paths the merge wrote in the target, zone first."""
    resolved: tuple[PathConflict, ...]
    """The conflicts the strategy resolved."""

    @property
    def changed(self) -> tuple[str, ...]:
        """The paths the merge wrote in the target, as text (``domain.stock.apples``)."""
        return tuple(path_text(p) for p in self.written)


def _short(value: Any, width: int = 40) -> str:
    text = "absent" if value is ABSENT else repr(value)
    return text if len(text) <= width else text[: width - 1] + "…"


_parent = itemgetter(slice(None, -1))
# Types whose == is the store's sameness (no 1 == True, no 0.0 == -0.0 to tell apart).
_EXACT = frozenset((str, int, bool, type(None), bytes))


def value_at(zones: Any, keys: Path) -> Any:
    """The value at ``keys`` (zone first) of ``zones``, or ``ABSENT``."""
    node = zones.get(keys[0])
    if node is None:
        return ABSENT
    for k in keys[1:]:
        t = type(node)
        if t is dict or t is FrozenDict:
            node = node.get(k, ABSENT)
            if node is ABSENT:
                return ABSENT
        elif t is list and type(k) is int and 0 <= k < len(node):
            node = node[k]
        else:
            return ABSENT
    return node


def _container(zones: Any, keys: Path) -> Any:
    """The dict at ``keys`` (a zone alone included), or ``None`` for anything else."""
    node = zones.get(keys[0]) if len(keys) == 1 else value_at(zones, keys)
    return node if type(node) is dict or type(node) is FrozenDict else None


def _merge3(path: Path, base: Any, source: Any, target: Any, out: list[PathConflict], theirs: bool) -> Any:
    """The merged value at ``path``; each conflict goes to ``out``, and the source's value (with
    ``theirs``) or the target's stands in for it."""
    if equal(source, target) or equal(source, base):
        return target
    if equal(target, base):
        return source
    if type(source) is dict and type(target) is dict and (base is ABSENT or type(base) is dict):
        b: Any = {} if base is ABSENT else base
        merged = {}
        for k in {**target, **source}:
            v = _merge3((*path, k), b.get(k, ABSENT), source.get(k, ABSENT), target.get(k, ABSENT), out, theirs)
            if v is not ABSENT:
                merged[k] = v
        return merged
    if type(source) is list and type(target) is list and type(base) is list:
        n = len(base)
        if len(source) >= n and len(target) >= n and equal(source[:n], base) and equal(target[:n], base):
            # Appended on both sides: both kept, the source's items first.
            return [*base, *source[n:], *target[n:]]
    out.append(PathConflict(path_text(path), path, base, source, target))
    return source if theirs else target


def _minimal(paths: Iterable[Path]) -> list[Path]:
    """The paths no other path of the set is a prefix of, in their first order (a list position
    ends a path: a list is merged whole)."""
    cut = dict.fromkeys(paths)
    if int in set(map(type, chain.from_iterable(cut))):
        ends: dict[Path, None] = {}
        for p in cut:
            for i in range(1, len(p)):
                if type(p[i]) is int:
                    p = p[:i]
                    break
            ends[p] = None
        cut = ends
    if len(set(map(len, cut))) <= 1:
        return list(cut)  # paths of one length: none is a proper prefix of another
    return [p for p in cut if not _below(p, cut)]


def _below(p: Path, paths: Container[Path]) -> bool:
    """Whether a proper prefix of ``p`` (below its zone) is one of ``paths``."""
    n = len(p)
    if n <= 2:
        return False
    if n == 3:
        return p[:2] in paths
    return any(p[:i] in paths for i in range(2, n))


def merge_states(
    base: Callable[[], dict[str, Any]],
    source: dict[str, Any],
    target: dict[str, Any],
    ours: Iterable[Path],
    theirs: Iterable[Path],
    strategy: Strategy | None,
) -> tuple[list[tuple[Path, Any]], list[PathConflict], list[PathConflict]]:
    """The three-way merge of the zones ``{"data": ..., "heavy": ...}`` of the common ancestor
    (``base()``, asked for only when both sides wrote a path), the source and the target, over
    the paths (zone first) the source (``theirs``) and the target (``ours``) wrote since the
    ancestor: the writes that make the target the merge (``(path, value)``, ``ABSENT`` to
    remove), the conflicts left, and the conflicts the strategy resolved."""
    writes: list[tuple[Path, Any]] = []
    conflicts: list[PathConflict] = []
    theirs_kept = _minimal(theirs)
    # Every prefix of a path the target wrote: a source path among them, or with one of them as
    # its own prefix, was written on both sides.
    touched: set[Path] = set()
    ours_cut = _minimal(ours)
    for p in ours_cut:
        touched.update(p[:i] for i in range(2, len(p) + 1))
    ours_set = set(ours_cut)
    both: list[Path] = []
    # The paths written by the source alone, in runs of keys of one container (as records list
    # them): each container is found once per run on each side.
    for up, run in groupby(theirs_kept, key=_parent):
        paths = list(run)
        if len(up) > 1 and (up in ours_set or _below(up, ours_set)):
            both.extend(paths)  # the target wrote the container itself, or one above it
            continue
        sp, tp = _container(source, up), _container(target, up)
        if touched and not touched.isdisjoint(paths):
            both.extend(p for p in paths if p in touched)
            paths = [p for p in paths if p not in touched]
        # Written by the source alone: the target still holds the ancestor's value there.
        keys = [p[-1] for p in paths]
        svals = map(sp.get, keys, repeat(ABSENT)) if sp is not None else (value_at(source, p) for p in paths)
        tvals = map(tp.get, keys, repeat(ABSENT)) if tp is not None else (value_at(target, p) for p in paths)
        for p, s, t in zip(paths, svals, tvals, strict=True):
            if s is t:
                continue
            ts = type(s)
            if ts is type(t) and (s == t if ts in _EXACT else equal(s, t)):
                continue
            writes.append((p, s))
    if both:
        ancestor = base()
        # A path the target wrote above a shared one is merged whole: the shortest path rules.
        roots = [next((p[:i] for i in range(2, len(p)) if p[:i] in ours_set), p) for p in both]
        for p in _minimal(roots):
            b, s, t = value_at(ancestor, p), value_at(source, p), value_at(target, p)
            # A conflict takes the side the strategy names (without one, nothing is committed).
            merged = _merge3(p, b, s, t, conflicts, strategy == "theirs")
            if not equal(merged, t):
                writes.append((p, merged))
    if strategy is None:
        return writes, conflicts, []
    return writes, [], conflicts
