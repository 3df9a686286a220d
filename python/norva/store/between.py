"""What changed between two stored versions, read from the records of the paths written between them.

Two versions of one chain, or of two chains that share an ancestor through their fork points,
differ only at the paths the versions between them wrote: those after the common version on each
side. The old and new value of just those paths are read back, each from the newest record at or
below its version that wrote it (or a path above it), bounded by the nearest snapshot; the two
whole states are never built. The result is exactly what comparing the two whole states gives
(:func:`norva.store.diff.state_changes`), which is what is done when the versions share no
ancestor, when too many versions lie between them for reading their records to be the cheaper
way, or when a record holds what this reader does not know how to replay.
"""

from __future__ import annotations

import copy
import itertools
import json
import os
import re
import threading
import weakref
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import norva_core
from norva.store.backend import ChainInfo, CorruptStoreError, VersionRow
from norva.store.codec import JsonCodec
from norva.store.diff import ABSENT, Change, Path, path_text, state_changes, walk
from norva.store.store import _edit, _remove, _set

if TYPE_CHECKING:
    from norva.store.store import Store

__all__ = ["VersionRef", "changes", "resolve"]

VersionRef = str | tuple[str, int]
"""A version of a chain of a store: ``"CHAIN@V"`` (``V`` a number, ``head``, or ``-N`` counted from
the head: ``-1`` is the head) or a ``(chain, version)`` pair (a negative version counted from the
head too)."""

# Above this many versions between the common version and the two versions compared, building the
# two states costs less than reading every record between them.
_MOST_VERSIONS = 5000

# The keys a version record may hold. A record with any other key may carry writes this reader
# cannot replay: its diff is then made from the two whole states.
_KNOWN_KEYS = frozenset({"c", "r", "l", "s", "m", "p", "o", "b"})

# What a record does at a path: sets a value, removes it, or edits the list there (splices).
_SET, _REMOVE, _EDIT = 1, 0, 2

_ZONES = {"data": 0, "heavy": 1, "signals": 2}


@dataclass(frozen=True)
class _Side:
    info: ChainInfo
    version: int

    def __str__(self) -> str:
        return f"{self.info.name}@{self.version}"


class _Whole(Exception):
    """The diff is made from the two whole states instead."""


def resolve(store: Store, ref: VersionRef) -> tuple[ChainInfo, int]:
    """The chain and the version number ``ref`` names; ``KeyError`` for no such chain,
    ``LookupError`` for a version the chain does not keep, ``ValueError`` for a text that names no
    version."""
    if isinstance(ref, tuple) and len(ref) == 2:
        name, version = ref
        if not isinstance(version, int) or isinstance(version, bool):
            raise TypeError(f"a version is an int, not {type(version).__name__}")
    elif isinstance(ref, str):
        name, at, text = ref.rpartition("@")
        if not at or not name:
            raise ValueError(f"a version of a chain is written CHAIN@VERSION (main@3, main@head, main@-1), not {ref!r}")
        if text == "head":
            version = -1
        else:
            try:
                version = int(text)
            except ValueError:
                raise ValueError(
                    f"{ref!r} names no version: after the @ comes a number, head, or -N counted from the head"
                ) from None
    else:
        raise TypeError(f"a version is 'CHAIN@VERSION' or a (chain, version) pair, not {type(ref).__name__}")
    info = store._chain(name)
    backend = store._backend
    if version < 0:
        kept = backend.rows(info.id, -version, None)
        if len(kept) < -version:
            oldest = backend.oldest(info.id)
            held = "none" if oldest is None else f"{oldest} to {backend.head(info.id)}"
            raise LookupError(f"the chain {name!r} has no version {version} (it keeps {held})")
        return info, kept[-1].version
    if backend.row(info.id, version) is None:
        oldest = backend.oldest(info.id)
        held = "none" if oldest is None else f"{oldest} to {backend.head(info.id)}"
        raise LookupError(f"the chain {name!r} has no version {version} (it keeps {held})")
    return info, version


def changes(store: Store, a: VersionRef, b: VersionRef) -> list[Change]:
    """Every path whose value differs from version ``a`` to version ``b``, ordered by zone (data,
    then heavy, then signals) and, within one, by path."""
    side_a, side_b = _Side(*resolve(store, a)), _Side(*resolve(store, b))
    try:
        found = _Reader(store).changes(side_a, side_b)
    except _Whole:
        states = store._state_at(side_a.info, side_a.version), store._state_at(side_b.info, side_b.version)
        found = list(state_changes(*states, signals=True))
    out = [Change(path_text(p), p, old, new) for p, old, new in found]
    out.sort(key=lambda c: (_ZONES.get(c.keys[0], 3), c.path))
    return out


# The snapshots a store's diffs read last (two: one on each side of a diff of two chains), as their
# text or decoded, kept for the next diff: reading a large state's snapshot costs more than the
# rest of a diff, and many diffs read the same ones. A snapshot never changes for a chain (its id
# and creation time) and a version, so it is kept without reading it again.
_decoded: weakref.WeakKeyDictionary[Store, dict[tuple[int, float, int], Any]] = weakref.WeakKeyDictionary()
_DECODED = 2


@dataclass(frozen=True)
class _Encoded:
    """A JSON snapshot kept as its (checked) text, read for a few members at a time, with the
    members read so far (a diff shown again asks for the same ones)."""

    text: bytes
    members: dict[Path, Any] = field(default_factory=dict)


# Per chain of a store, the snapshot last found at or below a version, and that version: asking
# the database for it reads through the snapshots' index, which costs more than the rest of many
# diffs.
_below_known: weakref.WeakKeyDictionary[Store, dict[tuple[int, float], tuple[int | None, int]]] = (
    weakref.WeakKeyDictionary()
)
_decoded_lock = threading.Lock()


class _Reader:
    """The records of one diff, each read and decoded once."""

    def __init__(self, store: Store) -> None:
        self.store = store
        self.backend = store._backend
        # chain id -> the range (lo, hi] read, and its rows, oldest first
        self.read: dict[int, tuple[int | None, int, list[VersionRow]]] = {}
        self.decoded: dict[tuple[int, int], dict[str, Any]] = {}  # (chain id, version) -> record
        self.needles: tuple[list[Path], re.Pattern[bytes] | None] | None = None

    # ---- the paths written -----------------------------------------------------------------------

    def changes(self, a: _Side, b: _Side) -> list[tuple[Path, Any, Any]]:
        written: set[Path] = set()
        for info, lo, hi in self._between(a, b):
            for row in self.records(info, lo, hi):
                record = self.record(info, row)
                for p, _v in record["c"]:
                    written.add(_owner(p))
                for p in record["r"]:
                    written.add(_owner(p))
                for p, _splices in record.get("l", ()):
                    written.add(_owner(p))
        paths = _topmost(written)
        old, new = self.values(a, paths), self.values(b, paths)
        out: list[tuple[Path, Any, Any]] = []
        for p in paths:
            out.extend(walk(old[p], new[p], p))
        out.extend(walk(self.signals(a), self.signals(b), ("signals",)))
        return out

    def _between(self, a: _Side, b: _Side) -> list[tuple[ChainInfo, int, int]]:
        """The ranges of versions ``(lo, hi]`` of each chain written since the version ``a`` and
        ``b`` have in common: on each side, the chains up to the one they share, from their fork
        points, and that one from the older of the two."""
        line_a, line_b = self._line(a), self._line(b)
        on_b = {info.id: i for i, (info, _lo, _hi) in enumerate(line_b)}
        for i, (info, _lo, hi_a) in enumerate(line_a):
            j = on_b.get(info.id)
            if j is None:
                continue
            hi_b = line_b[j][2]
            common = min(hi_a, hi_b)
            ranges = [(c, lo, hi) for c, lo, hi in line_a[:i] + line_b[:j] if lo is not None]
            ranges += [(info, common, hi) for hi in (hi_a, hi_b) if hi > common]
            if sum(hi - lo for _c, lo, hi in ranges) > _MOST_VERSIONS:
                raise _Whole
            return ranges
        raise _Whole  # no common ancestor: any two states still compare, whole

    def _line(self, side: _Side) -> list[tuple[ChainInfo, int | None, int]]:
        """The chain of ``side`` and the chains it was forked from, each with the range of its
        versions the side descends from: ``(fork point, version]`` (``None``: from the start)."""
        line: list[tuple[ChainInfo, int | None, int]] = []
        info, hi = side.info, side.version
        seen = set()
        while info.id not in seen:
            seen.add(info.id)
            if info.origin is None:
                line.append((info, None, hi))
                break
            origin, point = info.origin
            line.append((info, point, hi))
            parent = self.backend.chain(origin)
            # A chain made under the origin's name after the fork is not where the fork came from.
            if parent is None or parent.created > info.created:
                break
            info, hi = parent, point
        return line

    # ---- records -----------------------------------------------------------------------------------

    def records(self, info: ChainInfo, lo: int | None, hi: int) -> list[VersionRow]:
        """The rows of the versions ``(lo, hi]`` of ``info`` (from its first for ``None``), oldest
        first, with none missing; ``hi`` must be a version the chain keeps. The rows read of a
        chain are kept for the rest of the diff, as one range."""
        if lo is not None and lo >= hi:
            return []
        held = self.read.get(info.id)
        if held is not None and (held[0] is None or (lo is not None and held[0] <= lo)) and hi <= held[1]:
            return [r for r in held[2] if (lo is None or r.version > lo) and r.version <= hi]
        if held is not None and held[0] is not None and (lo is None or lo < held[0]) and held[0] < hi <= held[1]:
            # Only the older part is missing: read it, and keep the whole range.
            older = self._read(info, lo, held[0], ending=False)
            if held[2] and _gap(held[2][0], older[-1].version if older else lo):
                raise _Whole
            rows = older + held[2]
            self.read[info.id] = (lo, held[1], rows)
            return [r for r in rows if r.version <= hi]
        rows = self._read(info, lo, hi)
        self.read[info.id] = (lo, hi, rows)
        return rows

    def _read(self, info: ChainInfo, lo: int | None, hi: int, ending: bool = True) -> list[VersionRow]:
        rows = self.backend.rows(info.id, None, lo, hi + 1)
        rows.reverse()
        # The range must be whole: a version missing (pruned, or lost) means its writes are unknown.
        if (ending and (not rows or rows[-1].version != hi)) or (rows and _gap(rows[0], lo)):
            raise _Whole
        return rows

    def record(self, info: ChainInfo, row: VersionRow) -> dict[str, Any]:
        """The decoded record of ``row``."""
        key = (info.id, row.version)
        d = self.decoded.get(key)
        if d is None:
            d = self.store._decode(row.delta, lambda: f"version {row.version} of the chain {info.name!r}")
            if type(d) is not dict or not _KNOWN_KEYS.issuperset(d) or "c" not in d or "r" not in d:
                raise _Whole
            self.decoded[key] = d
        return d

    def signals(self, side: _Side) -> dict[str, Any]:
        row = self.backend.row(side.info.id, side.version)
        if row is None:
            raise _Whole
        return dict(self.record(side.info, row)["s"])

    def _needles(self, paths: list[Path]) -> re.Pattern[bytes] | None:
        """What a record that writes one of ``paths``, a path above one or a path below one holds,
        as the JSON codec writes it (a path is a list of keys): the records that hold none of it
        are passed over without decoding them. ``None`` for another codec."""
        if not isinstance(self.store._codec, JsonCodec):
            return None
        if self.needles is not None and self.needles[0] == paths:
            return self.needles[1]
        texts = set()
        for p in paths:
            # Keys of a path are str or int, which the codec writes as JSON does.
            if not all(type(k) is str or type(k) is int for k in p):
                return None
            keys = [json.dumps(k, ensure_ascii=False) for k in p]
            for n in range(2, len(keys)):
                texts.add(f"[{','.join(keys[:n])}]")  # a path above it
            texts.add(f"[{','.join(keys)}")  # the path, or one below it: then comes ] or ,
        encoded = sorted(t.encode("utf-8", "surrogatepass") for t in texts)
        found = re.compile(_alternatives(encoded) if encoded else b"(?!)")
        self.needles = (paths, found)
        return found

    # ---- values --------------------------------------------------------------------------------------

    def values(self, side: _Side, paths: list[Path]) -> dict[Path, Any]:
        """The value of each of ``paths`` at ``side`` (:data:`ABSENT` where there is none): from
        the newest write at or below the version to the path or a path above it, with the writes
        below the path that followed it, or from the snapshot the records follow."""
        needles = self._needles(paths)
        above: dict[Path, list[Path]] = {}  # a path, or one above it -> the paths asked below it
        for p in paths:
            for n in range(2, len(p) + 1):
                above.setdefault(p[:n], []).append(p)
        base: dict[Path, Any] = {}
        # The writes below each path (and the edits of it) that followed its value, newest first,
        # with the version that made each.
        later: dict[Path, list[tuple[int, Path, Any, int]]] = {p: [] for p in paths}

        def scan(rows: list[VersionRow]) -> bool:
            """Take in the writes of ``rows``, newest first; whether every path has its value."""
            for row in reversed(rows):
                if needles is not None and needles.search(row.delta) is None:
                    continue
                for kind, w, v in _writes_newest_first(self.record(side.info, row)):
                    for p in above.get(w, ()):
                        if p not in base:
                            if kind == _SET:
                                base[p] = _below(v, p[len(w) :])
                            elif kind == _EDIT and w == p:
                                # The list edited from the one before: that one is still to be found.
                                later[p].append((kind, w, v, row.version))
                            elif kind == _REMOVE and w == p:
                                base[p] = ABSENT
                            else:  # the dict above the path removed: not a path two states compare
                                raise _Whole
                    for n in range(2, len(w)):
                        q = w[:n]
                        if q in later and q not in base:
                            later[q].append((kind, w, v, row.version))
                if len(base) == len(paths):
                    return True
            return False

        # First the rows already read of the chain up to the version (often those that hold the
        # values: the versions between the two compared), then older ones, a batch at a time,
        # down to the nearest snapshot: the paths written recently are found without reading
        # every version since the snapshot, nor decoding the snapshot.
        version, snapshot, done = side.version, None, not paths
        held = self.read.get(side.info.id)
        top: int | None = version
        if held is not None and (held[0] is None or held[0] < version) and version <= held[1]:
            done = done or scan([r for r in held[2] if r.version <= version])
            top = held[0]
        if not done and top is not None:
            snapshot = self._snapshot_below(side.info, version)
            batch = 64
            while not done and top is not None and (snapshot is None or top > snapshot):
                lo = None if snapshot is None else max(snapshot, top - batch)
                held = self.read.get(side.info.id)
                if held is not None and held[0] == top:
                    # The batch below the rows held (``top`` need not be a version of the chain).
                    rows = self._read(side.info, lo, top, ending=False)
                    if held[2] and _gap(held[2][0], rows[-1].version if rows else lo):
                        raise _Whole
                    self.read[side.info.id] = (lo, held[1], rows + held[2])
                else:
                    rows = self.records(side.info, lo, top)
                done = scan([r for r in rows if r.version <= top])
                top, batch = lo, batch * 2
        rest = [p for p in paths if p not in base]
        if rest:
            # Not written since the snapshot (or since the chain's first version: then absent).
            if top is None or snapshot is None:
                empty: dict[str, Any] = {"data": {}, "heavy": {}}
                found = {p: _below(empty, p) for p in rest}
            else:
                found = self._snapshot_values(side.info, snapshot, rest)
            for p in rest:
                base[p] = found[p]
                if snapshot is not None and top is not None:
                    # The snapshot holds what its version and those before it wrote (rows read
                    # earlier may reach below it): a list edit is made once.
                    later[p] = [e for e in later[p] if e[3] > snapshot]
        out: dict[Path, Any] = {}
        for p in paths:
            value = base[p]
            if later[p]:
                # Writes below the path that followed its value, replayed as the state was built.
                holder: dict[str, Any] = {} if value is ABSENT else {"v": copy.deepcopy(value)}
                for kind, w, v, _version in reversed(later[p]):
                    where = ["v", *w[len(p) :]]
                    try:
                        if kind == _SET:
                            _set(holder, where, copy.deepcopy(v))
                        elif kind == _EDIT:
                            _edit(holder, where, copy.deepcopy(v))
                        else:
                            _remove(holder, where)
                    except (KeyError, TypeError, ValueError, IndexError, AttributeError) as e:
                        raise CorruptStoreError(
                            f"the store {self.store.location!r} holds a damaged record ({side}): {e!r}"
                        ) from e
                value = holder.get("v", ABSENT)
            out[p] = value
        return out

    def _snapshot_below(self, info: ChainInfo, version: int) -> int | None:
        """The newest version at or below ``version`` with a snapshot (``None``: none)."""
        key = (info.id, info.created)
        with _decoded_lock:
            known = _below_known.get(self.store, {}).get(key)
        # Found before for a version at or above this one, and no newer than it: still so, as a
        # snapshot is written with a new version, or by a prune, which drops the versions below it
        # (the records read then show the gap, and the diff is made whole).
        if known is not None and (known[0] is None or known[0] <= version) and version <= known[1]:
            return known[0]
        found = self.backend.snapshot_version(info.id, version)
        with _decoded_lock:
            _below_known.setdefault(self.store, {})[key] = (found, version)
        return found

    def _snapshot_values(self, info: ChainInfo, version: int, paths: list[Path]) -> dict[Path, Any]:
        """The value of each of ``paths`` in the snapshot of ``version`` (:data:`ABSENT` where
        there is none), each a value of its own. A JSON snapshot is read for the paths' members
        only: decoding a large state whole costs many times the rest of a diff."""
        key = (info.id, info.created, version)
        with _decoded_lock:
            held = _decoded.get(self.store, {}).get(key)
        if held is None:
            plan = self.backend.plan(info.id, version)  # its checksum checked
            if plan.snapshot_version != version or plan.snapshot is None:
                raise _Whole
            held = (
                _Encoded(plan.snapshot)
                if isinstance(self.store._codec, JsonCodec)
                else self._decode_snapshot(plan.snapshot, version)
            )
            self._keep(key, held)
        if isinstance(held, _Encoded):
            members = held.members
            unread = [p for p in paths if p not in members]
            spans = norva_core._json_members(held.text, unread) if unread else []
            if spans is not None:
                what = lambda: f"snapshot {version}"  # noqa: E731
                for p, span in zip(unread, spans, strict=True):
                    members[p] = ABSENT if span is None else self.store._decode(held.text[span[0] : span[1]], what)
                return {p: copy.deepcopy(members[p]) for p in paths}
            # A path the scan cannot answer exactly: the snapshot decoded whole, and kept so.
            held = self._decode_snapshot(held.text, version)
            self._keep(key, held)
        return {p: copy.deepcopy(_below(held, p)) for p in paths}

    def _decode_snapshot(self, text: bytes, version: int) -> Any:
        return self.store._decode(text, lambda: f"snapshot {version}")

    def _keep(self, key: tuple[int, float, int], held: Any) -> None:
        with _decoded_lock:  # diffs of one store may run in several threads
            kept = _decoded.setdefault(self.store, {})
            kept.pop(key, None)
            while len(kept) >= _DECODED:
                del kept[next(iter(kept))]
            kept[key] = held


def _alternatives(texts: list[bytes]) -> bytes:
    """A pattern matching any of ``texts`` (sorted, not empty), their common beginnings written
    once: the regular expression engine tries one branch per byte, not every text at every byte."""
    if len(texts) == 1:
        return re.escape(texts[0])
    common = os.path.commonprefix([texts[0], texts[-1]])  # sorted: the first and last share least
    if common:
        return re.escape(common) + _alternatives([t[len(common) :] for t in texts])
    if texts[0] == b"":
        return b""  # one of them ends here: what follows need not match
    branches = [
        re.escape(byte) + _alternatives([t[1:] for t in group])
        for byte, group in itertools.groupby(texts, key=lambda t: t[:1])
    ]
    return b"(?:" + b"|".join(branches) + b")"


def _gap(first: VersionRow, lo: int | None) -> bool:
    """Whether a version between ``lo`` and ``first`` (the oldest row read after it) is missing."""
    return first.prev is not None and (lo is None or first.prev > lo)


def _owner(p: list[Any]) -> Path:
    """The path a write at ``p`` changes as two states compare: a list is compared whole, so a
    write to an item of it changes the list."""
    path = tuple(p)
    for n, k in enumerate(path[1:], 1):
        if type(k) is int:
            return path[:n]
    return path


def _topmost(paths: set[Path]) -> list[Path]:
    """``paths`` without those below another of them."""
    out = []
    for p in sorted(paths, key=len):
        if not any(p[:n] in paths for n in range(2, len(p))):
            out.append(p)
    return out


def _writes_newest_first(d: dict[str, Any]) -> list[tuple[int, Path, Any]]:
    """A record's writes, the last applied first: its values are set, its lists edited, then its
    removals made."""
    out: list[tuple[int, Path, Any]] = [(_REMOVE, tuple(p), None) for p in reversed(d["r"])]
    out += [(_EDIT, tuple(p), splices) for p, splices in reversed(d.get("l", ()))]
    out += [(_SET, tuple(p), v) for p, v in reversed(d["c"])]
    return out


def _below(value: Any, keys: Path) -> Any:
    """The value at ``keys`` below ``value`` (:data:`ABSENT` for none). A path through what is not a
    dict is not one two states compare key by key: the diff is made whole."""
    for n, k in enumerate(keys):
        if type(value) is not dict:
            raise _Whole
        if k not in value:
            if n < len(keys) - 1:
                raise _Whole
            return ABSENT
        value = value[k]
    return value
