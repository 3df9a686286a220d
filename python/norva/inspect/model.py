"""What the inspector's pages show, read from a store: chains with their sizes and forks, pages
of a chain's history, a version's tree one level at a time, diffs, workflow runs and the outbox.

Every read goes through the store's own API and its backend's paged queries: a page costs what
it shows, whatever the length of the chain or the size of the state.
"""

from __future__ import annotations

import itertools
import threading
import time
from collections import OrderedDict
from dataclasses import dataclass, field
from typing import Any

from norva.resume import parse_tag, recorded_workflow
from norva.store import HistoryRecord, Store
from norva.store.backend import ChainInfo, StoredMessage
from norva.store.diff import ABSENT, Change, Path, path_text, state_changes
from norva_core import State

__all__ = [
    "ChainRow",
    "Inspector",
    "Node",
    "RunStep",
    "RunView",
    "VersionMark",
]

PAGE = 50  # versions per page of a history
CHILDREN = 200  # entries of a tree node shown per request
CHANGES_SHOWN = 1000  # changes of a diff shown on one page
CHAINS = 1000  # chains listed on one page (a prefix narrows a larger store)


@dataclass
class ChainRow:
    info: ChainInfo
    versions: int
    bytes: int
    last: float | None
    head: int | None
    oldest: int | None
    children: list[ChainRow] = field(default_factory=list)


@dataclass(frozen=True)
class Node:
    """One entry of a version's tree: its key, path (zone first) and what it holds."""

    key: Any
    path: Path
    kind: str
    size: int | None
    preview: str
    changed: bool  # this version wrote this path
    inside: bool  # this version wrote something below it

    @property
    def branch(self) -> bool:
        return self.size is not None


@dataclass(frozen=True)
class VersionMark:
    """What the history marks on a version besides its record: where it came from, what forked
    off it, what it reverted to."""

    text: str
    link: str | None = None


@dataclass
class RunStep:
    number: int  # 0 for the start, -1 for the completion
    name: str
    record: HistoryRecord


@dataclass
class RunView:
    number: int
    steps: list[RunStep]
    complete: bool
    workflow: str | None  # the workflow's text, when the store keeps it
    digest: str


class Inspector:
    """The store the pages read, with a small cache of rebuilt states (a state is immutable, and
    the tree view reads the same one request after request)."""

    def __init__(self, store: Store, states_kept: int = 6) -> None:
        self.store = store
        self._states: OrderedDict[tuple[str, int], State] = OrderedDict()
        self._kept = states_kept
        self._lock = threading.Lock()
        # Per chain id: the head it had when summed, and its sizes; and the last run, likewise.
        self._sized: dict[int, tuple[int | None, tuple[int, int, float | None]]] = {}
        self._runs: dict[str, tuple[int | None, int | None]] = {}

    # ---- chains ------------------------------------------------------------------------------

    def chain_info(self, name: str) -> ChainInfo:
        return self.store._chain(name)

    def chains(
        self, prefix: str | None = None, changed_within: float | None = None, limit: int = CHAINS
    ) -> tuple[list[ChainRow], int]:
        """The chains (those starting with ``prefix``; those changed in the last ``changed_within``
        seconds), as a forest: each fork under the chain it was forked from, when that is listed.
        At most the ``limit`` oldest are looked at; the second item is how many match ``prefix``."""
        backend = self.store._backend
        infos = backend.chains(prefix or None)
        matching = len(infos)
        infos = infos[:limit]
        ids = [c.id for c in infos]
        heads = backend.heads(ids)
        sizes = self._sizes(heads)
        rows: dict[str, ChainRow] = {}
        cutoff = None if changed_within is None else time.time() - changed_within
        for info in infos:
            n, b, last = sizes.get(info.id, (0, 0, None))
            if cutoff is not None and (last is None or last < cutoff):
                continue
            head = heads.get(info.id)
            oldest = None if head is None else (head - n + 1 if n else None)
            rows[info.name] = ChainRow(info, n, b, last, head, oldest)
        roots: list[ChainRow] = []
        for row in rows.values():
            parent = rows.get(row.info.origin[0]) if row.info.origin else None
            (parent.children if parent is not None else roots).append(row)
        return roots, matching

    def _sizes(self, heads: dict[int, int | None]) -> dict[int, tuple[int, int, float | None]]:
        """:meth:`Backend.sizes` of the chains of ``heads``, summed again only for the chains whose
        head moved since they were last summed (the sum reads every row of a chain)."""
        with self._lock:
            known = {c: self._sized[c][1] for c in heads if c in self._sized and self._sized[c][0] == heads[c]}
        stale = [c for c in heads if c not in known]
        if stale:
            fresh = self.store._backend.sizes(stale)
            with self._lock:
                for c in stale:
                    self._sized[c] = (heads[c], fresh[c])
            known.update(fresh)
        return known

    def forks_of(self, chain: str) -> dict[int, list[str]]:
        """The chains forked from ``chain``, by the version they started at."""
        out: dict[int, list[str]] = {}
        for info in self.store._backend.chains(None):
            if info.origin is not None and info.origin[0] == chain:
                out.setdefault(info.origin[1], []).append(info.name)
        return out

    # ---- history -----------------------------------------------------------------------------

    def page(self, chain: str, before: int | None, limit: int = PAGE) -> list[HistoryRecord]:
        return self.store.history(chain, limit=limit, before=before)

    def newer(self, chain: str, since: int, limit: int = PAGE) -> list[HistoryRecord]:
        return self.store.history(chain, limit=limit, since=since)

    def record(self, chain: str, version: int) -> HistoryRecord | None:
        found = self.store.history(chain, limit=1, before=version + 1)
        return found[0] if found and found[0].version == version else None

    def marks(self, info: ChainInfo, records: list[HistoryRecord]) -> dict[int, list[VersionMark]]:
        forks = self.forks_of(info.name)
        marks: dict[int, list[VersionMark]] = {}
        oldest = self.store.oldest(info.name)
        for r in records:
            m: list[VersionMark] = []
            if r.kind == "fork" and r.source is not None:
                m.append(VersionMark(f"forked from {r.source[0]} @ {r.source[1]}", chain_link(*r.source)))
            elif info.origin is not None and r.version == oldest and r.version == info.origin[1]:
                m.append(VersionMark(f"forked from {info.origin[0]} @ {info.origin[1]}", chain_link(*info.origin)))
            for child in forks.get(r.version, []):
                m.append(VersionMark(f"fork: {child}", f"/c/{quote(child)}"))
            tag = r.tag or ""
            if r.kind == "revert" and r.source is not None:
                m.append(VersionMark(f"revert to {r.source[1]}", chain_link(*r.source)))
            elif r.kind == "merge" and r.source is not None:
                m.append(VersionMark(f"merge of {r.source[0]} @ {r.source[1]}", chain_link(*r.source)))
            run = parse_tag(tag)
            if run is not None:
                m.append(VersionMark(f"run {run.run}", f"/c/{quote(info.name)}/run/{run.run}"))
            if r.messages:
                m.append(VersionMark(f"{len(r.messages)} message(s)", f"/c/{quote(info.name)}/outbox"))
            if m:
                marks[r.version] = m
        return marks

    # ---- states ------------------------------------------------------------------------------

    def state(self, chain: str, version: int) -> State:
        key = (chain, version)
        with self._lock:
            found = self._states.get(key)
            if found is not None:
                self._states.move_to_end(key)
                return found
        state = self.store.state_at(chain, version)
        with self._lock:
            self._states[key] = state
            while len(self._states) > self._kept:
                self._states.popitem(last=False)
        return state

    def changed_paths(self, chain: str, version: int) -> set[Path]:
        """The paths ``version`` wrote or removed, zone first (its own record, not a diff)."""
        info = self.chain_info(chain)
        row = self.store._backend.row(info.id, version)
        if row is None:
            return set()
        d = self.store._decode(row.delta, lambda: f"version {version}")
        out: set[Path] = set()
        for p, _ in d["c"]:
            out.add(tuple(_hashable(k) for k in p))
        for p in d["r"]:
            out.add(tuple(_hashable(k) for k in p))
        for p, _ in d.get("l", ()):  # lists stored by their change
            out.add(tuple(_hashable(k) for k in p))
        return out

    def value_at(self, state: State, path: Path) -> Any:
        """The value at ``path`` (zone first) of ``state``; ``KeyError`` naming the path when absent."""
        from norva.inspect.values import MAPPINGS

        if not path or path[0] not in ("data", "heavy", "signals"):
            raise KeyError("a path starts with its zone: data, heavy or signals")
        node: Any = getattr(state, path[0])
        for i, k in enumerate(path[1:], 1):
            try:
                if isinstance(node, MAPPINGS):
                    node = node[k]
                elif isinstance(node, list | tuple) and isinstance(k, int) and not isinstance(k, bool):
                    node = node[k]
                else:
                    raise KeyError(k)
            except (KeyError, IndexError):
                raise KeyError(f"no value at {path_text(path[: i + 1])}") from None
        return node

    def children(
        self, state: State, path: Path, changed: set[Path], offset: int = 0, limit: int = CHILDREN
    ) -> tuple[list[Node], int]:
        """The entries under ``path``, ``limit`` of them from ``offset``, and how many there are."""
        from norva.inspect.values import MAPPINGS, kind, preview, size

        value = self.value_at(state, path)
        prefixes = {p[:i] for p in changed for i in range(1, len(p))}
        if isinstance(value, MAPPINGS):
            total = len(value)
            items: Any = itertools.islice(value.items(), offset, offset + limit)
        elif isinstance(value, list | tuple):
            total = len(value)
            items = ((i, value[i]) for i in range(offset, min(total, offset + limit)))
        else:
            return [], 0
        nodes = []
        for k, v in items:
            p = (*path, k)
            nodes.append(Node(k, p, kind(v), size(v), preview(v), p in changed, p in prefixes))
        return nodes, total

    def diff(self, a: State, b: State) -> list[Change]:
        return [Change(path_text(p), p, old, new) for p, old, new in state_changes(a, b, signals=True)]

    # ---- runs --------------------------------------------------------------------------------

    def last_run(self, chain: str, head: int | None) -> int | None:
        """The number of the last run of ``norva run --store`` on ``chain`` (at ``head``): looked up
        again only when the head moved, for the search reads the chain's tags one by one."""
        with self._lock:
            known = self._runs.get(chain)
        if known is not None and known[0] == head:
            return known[1]
        last = self.store.last_tagged(chain, "run ")
        tag = None if last is None else parse_tag(last.tag)
        number = None if tag is None else tag.run
        with self._lock:
            self._runs[chain] = (head, number)
        return number

    def run(self, chain: str, number: int) -> RunView:
        start = self.store.last_tagged(chain, f"run {number} start ")
        started = None if start is None else parse_tag(start.tag)
        if start is None or started is None:
            raise LookupError(f"the chain {chain!r} keeps no start of run {number}")
        end = self.store.last_tagged(chain, f"run {number + 1} start ")
        before = None if end is None else end.version
        records = self.store.history(chain, since=start.version - 1, before=before)
        steps: list[RunStep] = []
        complete = False
        for r in reversed(records):
            tag = parse_tag(r.tag)
            if tag is None or tag.run != number:
                continue
            if tag.kind == "start":
                steps.append(RunStep(0, "start", r))
            elif tag.kind == "step":
                steps.append(RunStep(tag.step, tag.name, r))
            elif tag.kind == "complete":
                complete = True
                steps.append(RunStep(-1, "complete", r))
            else:  # a wait, its answer or its time-out: the run goes on after it
                steps.append(RunStep(tag.step, f"{tag.kind} {tag.name}", r))
        return RunView(number, steps, complete, recorded_workflow(self.store, started.name), started.name)

    # ---- the outbox --------------------------------------------------------------------------

    def messages(self, chain: str, dead: bool) -> list[tuple[StoredMessage, Any]]:
        info = self.chain_info(chain)
        out = []
        for m in self.store._backend.messages(info.id, dead):
            payload = self.store._decode(m.payload, lambda m=m: f"message {m.id}")  # type: ignore[misc]
            out.append((m, payload))
        return out

    def delivered(
        self, chain: str, waiting: list[tuple[StoredMessage, Any]], versions: int = 500
    ) -> list[tuple[int, str, Any]]:
        """The messages committed in the last ``versions`` versions that no longer wait (delivered,
        or dropped with pruned versions): (version, topic, payload), newest first."""
        left: dict[tuple[int, str], int] = {}
        for m, _ in waiting:
            left[(m.version, m.topic)] = left.get((m.version, m.topic), 0) + 1
        out = []
        for r in self.store.history(chain, limit=versions):
            for msg in r.messages:
                key = (r.version, msg.topic)
                if left.get(key, 0) > 0:
                    left[key] -= 1
                    continue
                out.append((r.version, msg.topic, msg.payload))
        return out


def _hashable(k: Any) -> Any:
    return tuple(k) if isinstance(k, list) else k


def quote(text: str) -> str:
    from urllib.parse import quote as q

    return q(text, safe="")


def chain_link(chain: str, version: int | None = None) -> str:
    return f"/c/{quote(chain)}" if version is None else f"/c/{quote(chain)}/v/{version}"


def absent(value: Any) -> bool:
    return value is ABSENT
