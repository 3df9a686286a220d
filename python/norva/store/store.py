"""Stores, the engines bound to their chains, and the records of their versions."""

from __future__ import annotations

import asyncio
import contextlib
import contextvars
import datetime as _dt
import functools
import gc
import inspect
import itertools
import operator
import os
import sys
import threading
import time
import weakref
from collections.abc import Callable, Iterator
from contextvars import ContextVar
from dataclasses import dataclass, field
from typing import Any, Literal

from norva.dispatch import deliver
from norva.process import _durable_waits
from norva.store.backend import (
    Backend,
    ChainInfo,
    ChainLockedError,
    CorruptStoreError,
    Damage,
    HeadMovedError,
    StoreError,
    VersionRow,
    WriterLock,
    process_name,
)
from norva.store.codec import Codec
from norva.store.diff import ABSENT, Change, Path, diff, path_text, state_changes
from norva.store.lists import Splice, apply, split
from norva.store.merge import MergeConflict, MergeResult, Strategy, merge_states
from norva_core import ContextError, NorvaEngine, OutboxMsg, State, Transaction, _restore_state

__all__ = ["HistoryRecord", "Lineage", "Store", "StoredEngine"]

HeavyRule = Literal["store", "transient"]

# A message is handed to workers this many times at most, in all processes together (as the
# engine's own outbox does in one process); then it is a dead letter.
DELIVERY_ATTEMPTS = 3


@dataclass(frozen=True)
class HistoryRecord:
    """One version of a chain as the store keeps it."""

    version: int
    time: float  # seconds since the epoch, when it was committed
    process: str | None  # the process that committed it, when known
    changed: dict[str, Any]  # path text -> new value
    removed: tuple[str, ...]  # path texts
    signals: dict[str, str]
    messages: tuple[OutboxMsg, ...]
    bytes: int  # the size of its record in the store
    tag: str | None = None  # what produced it, as its writer named it (StoredEngine.tag)
    kind: str = "process"
    """What made it: ``"process"`` (a process of a run, named by ``process``), ``"transaction"``
    (a transaction committed outside a process), ``"commit_state"`` (a state committed whole),
    ``"revert"``, ``"fork"`` (the first version of a fork) or ``"merge"``."""
    base: int | None = None
    """The version of the chain it was built on (``None`` for a chain's first version, and for
    records written before the store recorded it)."""
    source: tuple[str, int] | None = None
    """The other parent, as ``(chain, version)``: the version a revert went back to, the version a
    fork started from, the version of the chain a merge took in."""
    merge_base: tuple[str, int] | None = None
    """For a merge: the common ancestor ``(chain, version)`` it merged from."""

    # path text -> the splices that made the list there from the one before (stored by its change)
    edited: dict[str, tuple[Splice, ...]] = field(default_factory=dict)


@dataclass(frozen=True)
class Lineage:
    """Where a chain comes from and what came of it (:meth:`Store.lineage`)."""

    chain: str
    origin: tuple[str, int] | None
    """The ``(chain, version)`` it was forked from (``None``: it was made new)."""
    ancestry: tuple[tuple[str, int], ...]
    """Its origin, the origin's origin, and so on to a chain made new: the fork points, nearest first."""
    forks: tuple[tuple[str, int], ...]
    """The chains forked from it, with the version each started at, oldest first."""
    merges: tuple[HistoryRecord, ...]
    """Its versions made by merges, oldest first (``source`` names what each took in)."""
    reverts: tuple[HistoryRecord, ...]
    """Its versions made by reverts, oldest first (``source`` names the version each went back to)."""


# What the commit being made is, when it is not a process's run or a state committed whole
# (revert_to, merge): its record's lineage entry and its tag.
# The writes it makes, when known, spare the journal comparing the two states.
_making: ContextVar[tuple[dict[str, Any], str, tuple[list[tuple[Path, Any]], list[Path]] | None] | None] = ContextVar(
    "norva_store_making", default=None
)


class _Deleted(Exception):
    """The chain an engine was being opened on was deleted before the engine held it."""


class TaskTag:
    """The tag of the commits made in one task or context (:meth:`StoredEngine.tagged`), and the
    version the last of them stored."""

    __slots__ = ("tag", "version")

    def __init__(self, tag: str | None) -> None:
        self.tag = tag
        self.version: int | None = None


# Runs of one engine that commit concurrently (branches of a workflow) each name their own commits:
# the tag follows the asyncio task (or thread context) that commits, not the engine.
_task_tag: ContextVar[TaskTag | None] = ContextVar("norva_store_task_tag", default=None)


# The sync each backend is making for the runs of each event loop: the runs of a loop that wait
# for their commits share one (started for the highest ticket it was asked for), and a run whose
# commit came after it started waits for the next.
_syncs: weakref.WeakKeyDictionary[Backend, dict[asyncio.AbstractEventLoop, tuple[int, asyncio.Future[None]]]] = (
    weakref.WeakKeyDictionary()
)


def _sync_done(
    syncs: dict[asyncio.AbstractEventLoop, tuple[int, asyncio.Future[None]]],
    loop: asyncio.AbstractEventLoop,
    done: asyncio.Future[None],
) -> None:
    # Gone once done: a closed loop is not kept.
    flight = syncs.get(loop)
    if flight is not None and flight[1] is done:
        del syncs[loop]


async def _made_durable(backend: Backend, ticket: int) -> None:
    """Wait, without holding the event loop, until the row of ``ticket`` is durable."""
    if backend.is_durable(ticket):
        return
    loop = asyncio.get_running_loop()
    syncs = _syncs.get(backend)
    if syncs is None:
        syncs = _syncs.setdefault(backend, {})
    while not backend.is_durable(ticket):
        flight = syncs.get(loop)
        if flight is None or flight[1].done():
            done = loop.run_in_executor(None, backend.make_durable, ticket)
            flight = syncs[loop] = (ticket, done)
            done.add_done_callback(functools.partial(_sync_done, syncs, loop))
        # A waiter cancelled does not cancel the sync the others wait for.
        await asyncio.shield(flight[1])


def _closed_journal(*_: object) -> None:
    raise StoreError("the engine's chain is closed: its store no longer takes commits")


# Forks of this process since the module was loaded (counted in the child), and the engine and
# fork count each transaction began in, for its context: a transaction begun before a fork is
# not committed in the child, where its parent may commit it too.
_forks = 0
_begun: contextvars.ContextVar[tuple[int, int, weakref.ref[Any]] | None] = contextvars.ContextVar(
    "norva_store_begun", default=None
)


def _text(value: str, what: str) -> str:
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        raise TypeError(
            f"cannot store {what} {value!r}: it holds a lone surrogate, which no database text keeps"
        ) from None
    return value


def check_chain_name(name: str) -> None:
    """A chain's name is any text both databases keep exactly: no NUL, no lone surrogate."""
    if not isinstance(name, str):
        raise TypeError(f"a chain's name is a str, not {type(name).__name__}")
    if "\x00" in name:
        raise ValueError(f"a chain's name cannot hold NUL: {name!r}")
    try:
        name.encode("utf-8")
    except UnicodeEncodeError:
        raise ValueError(f"a chain's name must be valid Unicode (it holds a lone surrogate): {name!r}") from None


class StoredEngine(NorvaEngine):
    """A :class:`norva_core.NorvaEngine` whose every commit is written to its chain in a store
    before it is installed. Made by :meth:`Store.engine`.

    Any number of engines, in any number of processes and hosts, may share a chain. A commit is
    stored only on the version it was built on; when another writer stored a newer one first,
    the engine installs the newer versions (publishing their signals) and the commit is built
    again on them: a serializable run that read what they changed is run again, with the
    conflict back-off, and any other commit is applied over them, as with two runs in one
    process. Before each transaction the engine catches up with what others committed, and a
    watcher thread of the store does so as they commit."""

    store: Store
    chain: str
    tag: str | None
    """Stored with every following commit (``None``: no tag), and returned in its
    :class:`HistoryRecord`: what produced the version, as the writer names it (``norva run``
    names the run and the step of its walk)."""

    def _bind(
        self,
        store: Store,
        info: ChainInfo,
        lock: WriterLock,
        snapshot_every: int,
        snapshot_bytes: int,
        heavy: HeavyRule,
        exclusive: bool,
    ) -> None:
        self.store, self.chain = store, info.name
        self.tag = None
        self._info, self._lock = info, lock
        self._snapshot_every, self._snapshot_bytes = snapshot_every, snapshot_bytes
        self._heavy = heavy == "store"
        self._shared = not exclusive
        self._worker: Callable[[OutboxMsg], object] | None = None
        backend = store._backend
        self._seen_changes = backend.changes()
        head = backend.head(info.id)
        self._empty = head is None  # the chain has no version yet: its first append expects none
        # The newest version this engine has stored or is storing: the store's watcher leaves
        # it to this engine, which installs it as its commit ends (or, when another writer
        # stored that version first, installs theirs itself).
        self._storing = -1
        if head is not None:
            self.commit_state(store._state_at(info, head))
        self._since_versions, self._since_bytes = backend.since_snapshot(info.id)
        self._set_journal(self._journal)

    @contextlib.contextmanager
    def tagged(self, tag: str | None) -> Iterator[TaskTag]:
        """Tag the commits made in the current context (asyncio task or thread) with ``tag``
        instead of :attr:`tag`, until the block ends; the :class:`TaskTag` yielded tells which
        version the last of them stored. Tasks started inside the block inherit it."""
        task = TaskTag(tag)
        token = _task_tag.set(task)
        try:
            yield task
        finally:
            _task_tag.reset(token)

    @property
    def _groups_commits(self) -> bool:
        """Whether runs (run_process) await the durability of their commits, which the store
        then makes durable together (one sync for the commits of many runs)."""
        return self.store._backend.defers

    @property
    def exclusive(self) -> bool:
        """Whether this engine has its chain to itself (``Store.engine(..., exclusive=True)``)."""
        return not self._shared

    # ---- the journal: every commit, before it is installed -----------------------------------

    def _journal(
        self,
        successor: State,
        base: State,
        changed: list[tuple[Path, Any]] | None,
        removed: list[Path] | None,
        process: str | None,
        messages: list[OutboxMsg],
        published: list[str],
    ) -> list[tuple[Any, ...]] | None:
        version = successor.version
        begun = _begun.get()
        if begun is not None and begun[0] == id(self):
            _begun.set(None)
            # A transaction gone (ended without a commit) says nothing of this commit.
            if begun[1] != _forks and begun[2]() is not None:
                raise StoreError(
                    f"version {version} of the chain {self.chain!r} was not stored: its transaction began before this "
                    "process was forked (os.fork()), and only the process that began it may commit it: begin it again"
                )
        self._lock.check()
        if not self._empty and version <= base.version:
            raise ValueError(
                f"the chain {self.chain!r} is at version {base.version}: a stored chain only grows, and cannot take "
                f"version {version}"
            )
        making = _making.get()
        changed_whole = changed is None or removed is None
        if changed_whole:
            if making is not None and making[2] is not None:
                changed, removed = making[2]  # a state committed whole whose writes its maker knows (a merge)
            else:
                changed, removed = [], []
                try:
                    for path, _old, new in state_changes(base, successor, heavy=self._heavy):
                        if new is ABSENT:
                            removed.append(path)
                        else:
                            changed.append((path, new))
                except RecursionError:
                    raise TypeError(
                        f"cannot store version {version}: its state is nested too deep to compare with the one before"
                    ) from None
            published = [f"{k}:{v}" for k, v in successor.signals.items()]
        codec = self.store._codec
        prepare = codec.prepare
        heavy = self._heavy
        assert changed is not None and removed is not None
        # A list the commit changed is stored as the splices made on it, when they are smaller.
        # The base's zones are read only then: a state restored from the store holds no plain
        # dicts until asked, and making them costs what the whole state holds.
        changed, edits = split(lambda: {"data": base.data, "heavy": base.heavy}, changed, removed)
        stored = [
            (
                _text(m.topic, "the topic of an outbox message"),
                prepare(m.payload, f"the payload of the outbox message {m.topic!r}"),
            )
            for m in messages
        ]
        if not heavy:
            changed = [c for c in changed if c[0][0] != "heavy"]
            removed = [p for p in removed if p[0] != "heavy"]
        record: dict[str, Any] = {
            "c": [
                [q, v if type(v) in _PLAIN else _prepared(prepare, p, v)]
                for q, (p, v) in zip(_path_lists(prepare, list(map(_first, changed))), changed, strict=True)
            ],
            "r": _path_lists(prepare, removed),
            "s": dict(successor.signals),
            "m": [[t, p] for t, p in stored],
        }
        if published:
            record["p"] = published
        if edits:
            record["l"] = [
                [_path_list(prepare, p), [[s.start, s.stop, _prepare_items(prepare, p, s)] for s in splices]]
                for p, splices in edits
                if heavy or p[0] != "heavy"
            ]
        task = _task_tag.get()
        tag = self.tag if task is None else task.tag
        # Lineage: the version it was built on, and what made it when not a process.
        record["b"] = None if self._empty else base.version
        if making is not None:
            record["o"], tag, _ = making
        elif process is None:
            record["o"] = {"k": "commit_state" if changed_whole else "transaction"}
        delta = codec.dumps(record)
        since_versions, since_bytes = self._since_versions + 1, self._since_bytes + len(delta)
        snapshot = None
        if since_versions >= self._snapshot_every or since_bytes >= self._snapshot_bytes:
            snapshot = self.store._encode_state(successor, heavy)
        row = VersionRow(
            version,
            time.time(),
            None if process is None else _text(process, "the process name"),
            delta,
            None if tag is None else _text(tag, "the tag"),
        )
        # The commit of a run (run_process) on this engine, which awaits its durability, lets a
        # backend that groups commits make it durable with others; any other commit (plain code,
        # in a process's body too) is durable when it returns.
        running = _durable_waits.get()
        waits = running[1] if running is not None and running[0] is self and process is not None else None
        backend = self.store._backend
        # Set before the append: the notice of the version can reach the watcher before the
        # append returns. Put back when this engine did not store it.
        stored_before, self._storing = self._storing, version
        appended = False
        try:
            ticket = backend.append(
                self._info.id,
                None if self._empty else base.version,
                row,
                snapshot,
                [(t, codec.dumps(p)) for t, p in stored],
                durable=waits is None or not backend.defers,
            )
            appended = True
        except HeadMovedError:
            # Another writer stored a version first: the engine installs what it lacks, and the
            # commit is built again on it.
            newer = self._newer(None if self._empty else base.version, base)
            if newer:
                return newer
            raise StoreError(
                f"version {version} of the chain {self.chain!r} was not stored: the chain's head is no longer "
                f"{base.version}, and it holds no newer version"
            ) from None
        except StoreError as e:
            # Of the same class (a lost writer lock, damage): what callers catch keeps working.
            raise type(e)(f"version {version} of the chain {self.chain!r} was not stored: {e}") from e
        finally:
            if not appended:
                self._storing = stored_before
        self._empty = False
        if ticket is not None and waits is not None:
            waits.append(functools.partial(_made_durable, backend, ticket))
        if task is not None:
            task.version = version
        self.store._stored(self._info.id, version)
        if snapshot is None:
            self._since_versions, self._since_bytes = since_versions, since_bytes
        else:
            self._since_versions, self._since_bytes = 0, 0
        return None

    # ---- other writers -----------------------------------------------------------------------

    def _newer(self, after: int | None, base: State | None = None) -> list[tuple[Any, ...]]:
        """The chain's versions after ``after`` (all of them for ``None``), as the engine installs
        them; ``base`` is the engine's state at ``after`` (its current one when not given)."""
        rows = self.store._backend.newer(self._info.id, -1 if after is None else after)
        out = []
        # What the versions read so far wrote, by path, the newest write of each last: a list
        # stored by its change is rebuilt from the list these and ``base`` hold.
        written: dict[Path, Any] = {}
        for r in rows:
            d = self.store._decode(r.delta, lambda r=r: f"version {r.version}")  # type: ignore[misc]
            signals = d["s"]
            lines = d.get("p")
            if lines is None:
                lines = [f"{k}:{v}" for k, v in signals.items()]
            changes = [(tuple(p), v) for p, v in d["c"]]
            removed = [tuple(p) for p in d["r"]]
            for p, splices in d.get("l", ()):
                if base is None:
                    base = self.state
                path = tuple(p)
                try:
                    old = _value_at(base, written, path)
                    if old is ABSENT and path[0] == "heavy" and not self._heavy:
                        continue  # a heavy zone this engine does not keep
                    if type(old) is not list:
                        raise ValueError(f"it edits a list at {path_text(path)}, where the version before holds none")
                    new = list(old)
                    apply(new, splices)
                except (ValueError, TypeError, IndexError) as e:
                    raise CorruptStoreError(
                        f"the store {self.store.location!r} holds a damaged record (version {r.version}): {e}"
                    ) from e
                changes.append((path, new))
            for p, v in changes:
                written.pop(p, None)
                written[p] = v
            for p in removed:
                written.pop(p, None)
                written[p] = ABSENT
            out.append((r.version, changes, removed, signals, lines))
            if r.snapshot:
                self._since_versions, self._since_bytes = 0, 0
            else:
                self._since_versions += 1
                self._since_bytes += len(r.delta)
        if rows:
            self._empty = False
        return out

    def catch_up(self) -> int:
        """Install the versions other writers stored since this engine's state (their signals
        published on its hub, in commit order); the number installed. Runs do it before they
        start, and the store's watcher as others commit: call it to read the newest state
        outside a run."""
        current = self.state
        before = current.version
        try:
            newer = self._newer(None if self._empty else before, current)
        except StoreError as e:
            raise StoreError(f"the chain {self.chain!r} cannot be brought up to date: {e}") from e
        if newer:
            self._install_versions(newer)
        return len(newer)

    def _refresh(self) -> None:
        # Cheap when nothing changed: what the backend was told (PostgreSQL's notifications) or
        # its change counter (SQLite's data_version), and this store's own record of its commits.
        store, chain = self.store, self._info.id
        backend = store._backend
        told = backend.told_head(chain)
        if told is not None:
            stale = self._behind(told if told >= 0 else None)
        else:
            changes = backend.changes()
            stale, self._seen_changes = changes != self._seen_changes, changes
        if stale or self._behind(store._heads.get(chain)):
            self.catch_up()

    def _behind(self, head: int | None) -> bool:
        """Whether the chain's head ``head`` (None: it has no version) is one this engine lacks."""
        return head is not None and (self._empty or head > self.state.version)

    def _left_behind(self, head: int | None) -> bool:
        """Whether the watcher brings this engine up to ``head``: a head it lacks and is not
        storing itself (an engine installs the version it stores as its commit ends)."""
        return head is not None and head > self._storing and self._behind(head)

    def transaction(self, write_timeout_ms: int = 5000) -> Transaction:
        """:meth:`norva_core.NorvaEngine.transaction`, on the chain's newest version: the engine
        first catches up with what other writers stored."""
        if self._shared:
            self._refresh()
        tx = super().transaction(write_timeout_ms)
        _begun.set((id(self), _forks, weakref.ref(tx)))
        return tx

    # ---- committed messages ------------------------------------------------------------------

    def attach_worker(self, worker: Callable[[OutboxMsg], object] | None) -> None:
        super().attach_worker(worker)
        self._worker = worker

    def process_outbox(self) -> None:
        """Dispatch the engine outbox (messages added to it directly), then the messages
        committed on the chain by any writer, through the attached worker, oldest first. Each
        stored message is held by one dispatcher at a time, in whichever process (a dispatcher
        that ends before its worker returns gives it back): delivered at least once, never by two
        processes at once. A delivery that raises counts one failed attempt, in all processes
        together, and the error propagates; at the third the message becomes a dead letter
        (:meth:`dead_messages`). Without a worker, the messages wait."""
        super().process_outbox()
        if self._worker is not None:
            self.store._dispatch(self._info, self._worker)

    async def process_outbox_async(self) -> None:
        """:meth:`process_outbox` from an event loop: the same order and the same at-least-once
        and dead-letter rules, the worker may be a coroutine function (what it returns is
        awaited), and the store's reads and writes run on a worker thread, so the loop never
        waits on them. A dispatch cancelled while a delivery is awaited gives that message back
        without counting a failure."""
        await super().process_outbox_async()
        if self._worker is not None:
            await self.store._dispatch_async(self._info, self._worker)

    def stored_messages(self) -> list[OutboxMsg]:
        """The committed messages of the chain that no dispatch has delivered yet, oldest first."""
        return self.store._messages(self._info, dead=False)

    def dead_messages(self) -> list[OutboxMsg]:
        """The committed messages of the chain given up after their third failed delivery."""
        return self.store._messages(self._info, dead=True)

    def __enter__(self) -> StoredEngine:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Give up the chain: the engine refuses every later commit (``StoreError``), its store's
        watcher stops following it, and its lock on the chain is released (an exclusive engine's
        chain can be opened again at once). Its state stays readable. Closing again does nothing;
        closing the store closes its engines, and the engine is a context manager that closes it
        on exit (``with store.engine("main") as engine: ...``)."""
        with self.store._mutex:
            if self in self.store._engines:
                self.store._engines.remove(self)
        self._close()

    def _close(self) -> None:
        self._set_journal(_closed_journal)
        self._lock.release()

    # ---- time travel -------------------------------------------------------------------------

    def history(
        self, limit: int | None = None, since: int | None = None, before: int | None = None
    ) -> list[HistoryRecord]:
        """The chain's versions, newest first: at most ``limit`` of them, only those after version
        ``since`` and below version ``before`` (a page of a long chain). Costs what the records
        returned cost, whatever the length of the chain."""
        if limit is not None and limit < 0:
            raise ValueError(f"limit must be a non-negative int or None, not {limit!r}")
        return [self.store._record(r) for r in self.store._backend.rows(self._info.id, limit, since, before)]

    def state_at(self, version: int) -> State:
        """The chain's state at ``version``, rebuilt from the store (a new chain of its own: its
        ``update`` does not reach the engine)."""
        return self.store._state_at(self._info, version)

    def diff(self, a: int | State, b: int | State) -> list[Change]:
        """:func:`norva.diff` of two versions (or States) of this chain."""
        return diff(a, b, chain=self)

    def fork(self, version: int, chain: str, **options: Any) -> StoredEngine:
        """A new chain starting at this chain's ``version`` (its first version, same number and
        state), and its engine; ``options`` are those of :meth:`Store.engine`."""
        return self.store._fork(self._info, version, chain, **options)

    def revert_to(self, version: int) -> State:
        """Commit a new version whose data and heavy zones are those of ``version``; returns it."""
        old = self.state_at(version)
        # Recorded as a revert (its tag says so): not the work of whatever was tagged last.
        token = _making.set(({"k": "revert", "to": [self.chain, version]}, f"revert to {version}", None))
        try:
            while True:
                current = self.state
                new = _restore_state(None, dict(old.data), dict(old.heavy), {}, current.version + 1, 1000)
                try:
                    self.commit_state(new)
                    return new
                except ContextError:
                    if self.state.version == current.version:
                        raise
                    # Another writer stored a version first, now installed: revert on top of it.
        finally:
            _making.reset(token)


class Store:
    """One database of chains of versions. Made by :func:`norva.store.open`; a context manager
    that closes it."""

    def __init__(self, backend: Backend, codec: Codec, watch_interval: float | None = 0.05) -> None:
        self._backend = backend
        self._codec = codec
        self._engines: list[StoredEngine] = []
        self._mutex = threading.Lock()
        # The newest version this store's engines stored, per chain id: an engine behind it
        # catches up before its next run (commits of this store's own connection move no
        # counter of the backend's).
        self._heads: dict[int, int] = {}
        self._watch_interval = watch_interval
        self._watcher: threading.Thread | None = None
        self._closing = threading.Event()
        _stores.add(self)

    @property
    def readonly(self) -> bool:
        """Whether the store is open for reading only (``readonly=True``, or a file that cannot be
        written): its reads work, and every write raises :class:`StoreError`."""
        return bool(getattr(self._backend, "readonly", False))

    @property
    def location(self) -> str:
        return self._backend.location

    def __enter__(self) -> Store:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<norva.store.Store {self.location!r}>"

    def close(self) -> None:
        """Close the store: its engines stop taking commits (each raises :class:`StoreError`)
        and give up their chains. Closing again does nothing."""
        self._closing.set()
        with self._mutex:
            engines, self._engines = self._engines, []
            watcher, self._watcher = self._watcher, None
        if watcher is not None and watcher is not threading.current_thread():
            watcher.join()
        for e in engines:
            e._close()
        self._backend.close()
        _stores.discard(self)

    def _fork_done(self, child: bool) -> None:
        """After a fork, on either side (the store's mutex held since before it)."""
        for e in self._engines:
            e._seen_changes = -1  # a new connection's counter: the next run looks at the head
        if child and not self._closing.is_set():
            self._closing = threading.Event()
            # The watcher thread did not come along: the child starts its own.
            self._watcher = None
            if self._watch_interval is not None and any(e._shared for e in self._engines):
                self._watcher = threading.Thread(target=self._watch, name="norva-store-watcher", daemon=True)
                self._watcher.start()
        self._mutex.release()

    # ---- other writers -----------------------------------------------------------------------

    def _stored(self, chain: int, version: int) -> None:
        if self._heads.get(chain, -1) < version:
            self._heads[chain] = version

    def _watch(self) -> None:
        """The watcher thread: as other writers commit, the shared engines of this store install
        their versions (and publish their signals)."""
        backend = self._backend
        interval = self._watch_interval or 0.05
        while not self._closing.is_set():
            try:
                changed = backend.wait_changes(interval, self._closing)
                if self._closing.is_set():
                    return
                if changed is not None and not changed:
                    continue
                with self._mutex:
                    engines = [e for e in self._engines if e._shared]
                heads = backend.heads(sorted({e._info.id for e in engines})) if changed is None else changed
                behind = [e for e in engines if e._left_behind(heads.get(e._info.id))]
                for e in behind:
                    try:
                        e.catch_up()
                    except StoreError:
                        raise
                    except Exception:  # noqa: BLE001
                        # An engine busy (another thread inside it) or failing now catches up
                        # before its next run, which raises what is wrong.
                        continue
            except StoreError:
                # The database is unreachable for now (commits fail meanwhile, and say so): the
                # next round tries again.
                if self._closing.wait(max(interval, 0.5)):
                    return

    # ---- chains ------------------------------------------------------------------------------

    def chains(self, prefix: str | None = None) -> list[str]:
        """The names of the store's chains, oldest first; only those that start with ``prefix``
        when it is given (a range of the names' index, however many chains the store holds)."""
        return [c.name for c in self._backend.chains(prefix)]

    def lineage(self, chain: str) -> Lineage:
        """Where ``chain`` comes from (the chain and version it was forked from, and theirs in
        turn) and what came of it (the chains forked from it, its merges and reverts).
        ``KeyError`` for no such chain. An origin names the chain as it was called when the fork
        was made: a chain deleted since is still named."""
        info = self._chain(chain)
        ancestry: list[tuple[str, int]] = []
        seen = {info.name}
        origin = info.origin
        while origin is not None:
            ancestry.append(origin)
            parent = self._backend.chain(origin[0])
            if parent is None or parent.name in seen:
                break
            seen.add(parent.name)
            origin = parent.origin
        forks = [(c.name, c.origin[1]) for c in self._backend.chains(None) if c.origin and c.origin[0] == info.name]
        made = {"merge": "merge ", "revert": "revert to "}
        found: dict[str, list[HistoryRecord]] = {}
        for kind, prefix in made.items():
            records = [self._record(r) for r in self._backend.tagged(info.id, prefix)]
            found[kind] = [r for r in records if r.kind == kind]
        return Lineage(
            chain=info.name,
            origin=info.origin,
            ancestry=tuple(ancestry),
            forks=tuple(forks),
            merges=tuple(found["merge"]),
            reverts=tuple(found["revert"]),
        )

    def merge(self, source: str, into: str = "main", strategy: Strategy | None = None) -> MergeResult:
        """Merge the chain ``source`` into the chain ``into``: a three-way merge from their common
        ancestor (the fork point, or the last merge between them), committed as one new version
        of ``into`` whose lineage names both parents (``kind="merge"``, tag ``merge SOURCE@V``).

        The paths either side wrote since the ancestor (as their versions recorded them) are
        compared there: a path only one side changed takes that side's value, so changes to
        different keys never conflict, however close; dicts changed on both sides merge key by
        key; a list both sides only appended to keeps both appends, the source's items first,
        then the target's. A path both sides changed to different values is a conflict: without
        a strategy the merge raises :class:`MergeConflict` listing each with its base, source and
        target values, and commits nothing; ``strategy="ours"`` keeps the target's value,
        ``"theirs"`` takes the source's. The merge commits through this store's engine of
        ``into`` when it has one (its runs see it at once), or through an engine opened for it.
        Returns a :class:`MergeResult` (``version`` ``None``: the source had nothing new)."""
        if strategy not in (None, "ours", "theirs"):
            raise ValueError(f"strategy must be None, 'ours' or 'theirs', not {strategy!r}")
        if source == into:
            raise ValueError(f"cannot merge the chain {source!r} into itself")
        src = self._chain(source)
        self._chain(into)
        with self._mutex:
            engine = next((e for e in self._engines if e.chain == into), None)
        opened = engine is None
        if engine is None:
            engine = self.engine(into, create=False)
        try:
            while True:
                if engine._shared:
                    engine.catch_up()
                head = engine.state.version
                try:
                    with _collector_paused():
                        return self._merge_into(src, engine, strategy)
                except ContextError:
                    if engine.state.version == head:
                        raise
                    # Another writer stored a version of the target first: merge again on it.
        finally:
            if opened:
                engine.close()

    def _merge_into(self, src: ChainInfo, engine: StoredEngine, strategy: Strategy | None) -> MergeResult:
        backend = self._backend
        head_s = backend.head(src.id)
        target = engine.state
        if head_s is None or engine._empty:
            empty = src.name if head_s is None else engine.chain
            raise StoreError(f"cannot merge: the chain {empty!r} has no versions")
        lca = self._common_ancestor((src.name, head_s), (engine.chain, target.version))
        base = self._last_merge_base(src, engine._info) or lca
        if base == (src.name, head_s):
            return MergeResult(None, (src.name, head_s), base, (), ())
        theirs = self._written_since((src.name, head_s), lca)
        ours = self._written_since((engine.chain, target.version), lca)
        with self._mutex:
            # The source's own engine in this store holds its head already built.
            open_source = next((e for e in self._engines if e.chain == src.name), None)
        source_state = open_source.state if open_source is not None else None
        if source_state is None or source_state.version != head_s:
            source_state = self._state_at(src, head_s)
        base_state: list[State] = []

        def ancestor() -> State:
            if not base_state:
                base_state.append(self._state_at(self._chain(base[0]), base[1]))
            return base_state[0]

        if theirs is None or ours is None:
            # Versions since the ancestor were pruned: what they wrote is found by comparing states.
            theirs = [p for p, _, _ in state_changes(ancestor(), source_state)]
            ours = [p for p, _, _ in state_changes(ancestor(), target)]
        writes, conflicts, resolved = merge_states(
            lambda: _zones(ancestor()), _zones(source_state), _zones(target), ours, theirs, strategy
        )
        if conflicts:
            raise MergeConflict(src.name, engine.chain, conflicts)
        merged = _zones(target, copied=True)
        _write_copied(merged, writes)
        made = {"k": "merge", "from": [src.name, head_s], "base": list(base)}
        # The journal is handed the merge's own writes: it need not compare the two states.
        changed = [(p, v) for p, v in writes if v is not ABSENT]
        removed = [p for p, v in writes if v is ABSENT]
        token = _making.set((made, f"merge {src.name}@{head_s}", (changed, removed)))
        try:
            new = _restore_state(None, merged["data"], merged["heavy"], {}, target.version + 1, 1000)
            engine.commit_state(new)
        finally:
            _making.reset(token)
        return MergeResult(new.version, (src.name, head_s), base, tuple(p for p, _ in writes), tuple(resolved))

    def _ancestry(self, point: tuple[str, int]) -> list[tuple[str, int]]:
        """``point`` and the fork points it comes from, nearest first."""
        out = [point]
        seen = {point[0]}
        info = self._backend.chain(point[0])
        while info is not None and info.origin is not None and info.origin[0] not in seen:
            out.append(info.origin)
            seen.add(info.origin[0])
            info = self._backend.chain(info.origin[0])
        return out

    def _common_ancestor(self, a: tuple[str, int], b: tuple[str, int]) -> tuple[str, int]:
        theirs = dict(self._ancestry(b))
        for chain, version in self._ancestry(a):
            if chain in theirs:
                return chain, min(version, theirs[chain])
        raise StoreError(
            f"cannot merge: the chains {a[0]!r} and {b[0]!r} share no ancestor (neither comes from a fork of the "
            "other's line)"
        )

    def _last_merge_base(self, src: ChainInfo, dst: ChainInfo) -> tuple[str, int] | None:
        """The newest version either chain took from the other by a merge: what both have since."""
        found: list[tuple[float, tuple[str, int]]] = []
        for into, other in ((dst, src), (src, dst)):
            for row in reversed(self._backend.tagged(into.id, f"merge {other.name}@")):
                r = self._record(row)
                if r.kind == "merge" and r.source is not None and r.source[0] == other.name:
                    found.append((r.time, r.source))
                    break
        return max(found)[1] if found else None

    def _written_since(self, point: tuple[str, int], ancestor: tuple[str, int]) -> list[Path] | None:
        """Every path the versions from ``ancestor`` (excluded) to ``point`` wrote or removed,
        following forks back to the ancestor's chain; ``None`` when some were pruned."""
        paths: list[Path] = []
        for chain, upper in self._ancestry(point):
            info = self._chain(chain)
            if chain == ancestor[0]:
                lower = ancestor[1]
            else:
                if info.origin is None:
                    break
                lower = info.origin[1]  # a fork's first version is its origin's state, not a write
            oldest = self._backend.oldest(info.id)
            if oldest is None or oldest > lower:
                return None  # versions after ``lower`` may have been pruned
            for row in self._backend.rows(info.id, None, lower, upper + 1):
                d = self._decode(row.delta, lambda row=row: f"version {row.version}")  # type: ignore[misc]
                paths.extend(map(tuple, map(_first, d["c"])))
                paths.extend(map(tuple, d["r"]))
                paths.extend(tuple(e[0]) for e in d.get("l", ()))
            if chain == ancestor[0]:
                return paths
        raise StoreError(f"cannot merge: {ancestor[0]!r} is not an ancestor of the chain {point[0]!r}")

    def verify(self, chain: str | None = None) -> list[Damage]:
        """Check every record of the store (or of ``chain``: its versions, snapshots and
        messages) against its checksum, that each version is built on the one before it, that
        every record decodes and that each chain's head is its newest version, and, on SQLite,
        the file itself (``PRAGMA integrity_check``). The damage found, as :class:`Damage`
        records; an empty list for a sound store. Reads everything: its cost follows the size of
        the store (or of the chain)."""
        return self._verify(chain)[0]

    def _verify(self, chain: str | None) -> tuple[list[Damage], int]:
        """:meth:`verify`, and how many records it read."""
        if chain is not None:
            self._chain(chain)
        check = getattr(self._backend, "verify", None)
        if check is None:
            raise StoreError(f"the backend of {self.location!r} cannot verify its records")
        found, counted = check(None if chain is None else [chain], self._codec.loads)
        return list(found), int(counted)

    def _chain(self, chain: str) -> ChainInfo:
        info = self._backend.chain(chain)
        if info is None:
            self._backend.chain_absent(chain)
            raise KeyError(f"the store has no chain named {chain!r}")
        return info

    def head(self, chain: str = "main") -> int | None:
        """The newest version of ``chain`` (``None`` while it has none); ``KeyError`` for no such chain."""
        return self._backend.head(self._chain(chain).id)

    def oldest(self, chain: str = "main") -> int | None:
        """The oldest version ``chain`` keeps (``None`` while it has none)."""
        return self._backend.oldest(self._chain(chain).id)

    def history(
        self, chain: str = "main", limit: int | None = None, since: int | None = None, before: int | None = None
    ) -> list[HistoryRecord]:
        """:meth:`StoredEngine.history` of ``chain``, read without becoming its writer (a chain
        another engine is writing can be read)."""
        if limit is not None and limit < 0:
            raise ValueError(f"limit must be a non-negative int or None, not {limit!r}")
        return [self._record(r) for r in self._backend.rows(self._chain(chain).id, limit, since, before)]

    def retry_dead(self, chain: str, ids: list[int] | None = None) -> int:
        """Give the dead letters of ``chain`` back to the dispatchers (those whose stored ids are
        in ``ids``, or all of them), each with three delivery attempts again; the number given
        back. The next :meth:`StoredEngine.process_outbox` of any writer delivers them."""
        return self._backend.retry_dead(self._chain(chain).id, ids)

    def last_tagged(self, chain: str, prefix: str) -> HistoryRecord | None:
        """The newest version of ``chain`` whose tag starts with ``prefix``, or ``None``."""
        row = self._backend.last_tagged(self._chain(chain).id, prefix)
        return None if row is None else self._record(row)

    def answer(self, chain: str, name: str, value: Any) -> int:
        """Give the run of ``norva run --store`` waiting on ``chain`` the answer ``name`` (a JSON
        value), recorded as a version of the chain; returns the version. The run goes on when it
        runs again. Raises :class:`ValueError` when the chain's last run does not wait for ``name``."""
        from norva.resume import answer

        return answer(self, chain, name, value)

    def waiting(self, chain: str | None = None) -> list[Any]:
        """The unanswered waits of the last run of ``chain`` (of every chain: None), oldest first,
        as :class:`norva.resume.WaitRecord` (chain, run, place, name, prompt, deadline, version)."""
        from norva.resume import waiting

        return list(waiting(self, chain))

    def state_at(self, chain: str, version: int) -> State:
        """:meth:`StoredEngine.state_at` of ``chain``, read without becoming its writer."""
        return self._state_at(self._chain(chain), version)

    def diff(self, a: str | tuple[str, int], b: str | tuple[str, int]) -> list[Change]:
        """What changed from version ``a`` to version ``b``, each of any chain of the store:
        ``"CHAIN@V"`` (``V`` a number, ``head``, or ``-N`` counted from the head) or a ``(chain,
        version)`` pair. The :class:`Change` of every path whose value differs, as :func:`norva.diff`
        of the two states gives them, ordered by zone (data, heavy, signals), then by path. Between
        versions of one chain, or of two chains that share an ancestor through their fork points,
        only the values of the paths written since their common version are read; otherwise the
        two states are built and compared whole. ``KeyError`` for no such chain, ``LookupError``
        for a version the chain does not keep."""
        from norva.store.between import changes

        return changes(self, a, b)

    def engine(
        self,
        chain: str = "main",
        *,
        create: bool = True,
        snapshot_every: int = 1000,
        snapshot_bytes: int = 1 << 20,
        heavy: HeavyRule = "store",
        exclusive: bool = False,
    ) -> StoredEngine:
        """The engine of ``chain``, at the chain's head (a new chain, created unless ``create`` is
        false, starts empty at version 0). Opening it reads its newest snapshot and the versions
        after it: its cost follows the chain's own size, not the store's.

        Every commit on it is written to the store before it is installed. A snapshot of the
        whole state is written with the version that completes ``snapshot_every`` versions, or
        ``snapshot_bytes`` bytes of records, since the last one: opening the chain or rebuilding
        a version replays at most that much. ``heavy="transient"`` keeps the heavy zone out of
        the store (it is empty when the chain is opened again).

        Any number of engines, in this process and others, may share the chain (see
        :class:`StoredEngine`). ``exclusive=True`` keeps it to this one: opening it raises
        :class:`ChainLockedError` while another engine has it, and any other engine opened on it
        until this one's store is closed or its process ends raises it too.
        """
        if snapshot_every < 1 or snapshot_bytes < 1:
            raise ValueError("snapshot_every and snapshot_bytes must be at least 1")
        if heavy not in ("store", "transient"):
            raise ValueError(f"heavy must be 'store' or 'transient', not {heavy!r}")
        check_chain_name(chain)
        while True:
            info = self._backend.chain(chain)
            if info is None:
                if not create:
                    self._backend.chain_absent(chain)
                    raise KeyError(f"the store has no chain named {chain!r}")
                try:
                    info = self._backend.create_chain(chain, None)
                except StoreError:
                    info = self._backend.chain(chain)  # another writer created it meanwhile
                    if info is None:
                        raise
            try:
                return self._open(info, snapshot_every, snapshot_bytes, heavy, exclusive)
            except _Deleted:
                continue  # deleted meanwhile: what its name names now (or a new chain) is opened

    def _open(
        self, info: ChainInfo, snapshot_every: int, snapshot_bytes: int, heavy: HeavyRule, exclusive: bool
    ) -> StoredEngine:
        lock = self._backend.lock_writer(info, exclusive)
        try:
            # A chain is deleted under its exclusive lock: once this lock is held, the chain
            # found before it is there for as long as the engine holds it, or was deleted
            # before (and its id may since name another chain).
            now = self._backend.chain(info.name)
            if now is None or now.id != info.id:
                raise _Deleted
            engine = StoredEngine()
            engine._bind(self, info, lock, snapshot_every, snapshot_bytes, heavy, exclusive)
        except BaseException:
            lock.release()
            raise
        with self._mutex:
            if self._closing.is_set():
                lock.release()
                raise StoreError(f"the store {self.location!r} is closed")
            self._engines.append(engine)
            if not exclusive and self._watcher is None and self._watch_interval is not None:
                self._watcher = threading.Thread(target=self._watch, name="norva-store-watcher", daemon=True)
                self._watcher.start()
        return engine

    def _fork(self, source: ChainInfo, version: int, name: str, **options: Any) -> StoredEngine:
        check_chain_name(name)
        state = self._state_at(source, version)
        if self._backend.chain(name) is not None:
            raise StoreError(f"the store already has a chain named {name!r}")
        info = self._backend.create_chain(name, (source.name, version))
        row_data = self._codec.dumps(
            {
                "c": [],
                "r": [],
                "s": dict(state.signals),
                "m": [],
                "b": None,
                "o": {"k": "fork", "from": [source.name, version]},
            }
        )
        tag = _text(f"fork of {source.name}@{version}", "the tag")
        self._backend.append(
            info.id, None, VersionRow(version, time.time(), None, row_data, tag), self._encode_state(state, True)
        )
        return self.engine(name, **options)

    def prune(
        self,
        chain: str,
        *,
        keep_last: int | None = None,
        older_than: float | _dt.datetime | _dt.timedelta | None = None,
    ) -> int:
        """Drop the oldest versions of ``chain``: all but the ``keep_last`` newest, or those
        committed before ``older_than`` (a datetime, a POSIX time, or an age as a timedelta). The
        head always stays, and every version kept can still be rebuilt (a snapshot of the oldest
        kept version is written when it has none). Returns how many versions were dropped."""
        if (keep_last is None) == (older_than is None):
            raise TypeError("prune takes one of keep_last or older_than")
        info = self._backend.chain(chain)
        if info is None:
            raise KeyError(f"the store has no chain named {chain!r}")
        head = self._backend.head(info.id)
        if head is None:
            return 0
        if keep_last is not None:
            if keep_last < 1:
                raise ValueError(f"keep_last must be at least 1, not {keep_last!r}")
            kept = self._backend.rows(info.id, keep_last, None)
            keep_from = kept[-1].version
        else:
            if isinstance(older_than, _dt.timedelta):
                cutoff = time.time() - older_than.total_seconds()
            elif isinstance(older_than, _dt.datetime):
                cutoff = older_than.timestamp()
            else:
                cutoff = float(older_than)  # type: ignore[arg-type]
            keep_from = self._backend.first_since(info.id, cutoff) or head
        plan = self._backend.plan(info.id, keep_from)
        snapshot = None
        if plan.snapshot_version != keep_from:
            snapshot = self._encode_state(self._build(info, keep_from, plan), True)
        return self._backend.prune(info.id, keep_from, snapshot)

    def delete_chain(self, chain: str) -> int:
        """Delete ``chain`` and every record of it: its versions, snapshots and committed
        messages (those not yet delivered and the dead letters too), and its name, all at once.
        Chains forked from it keep their own versions. Refused with :class:`ChainLockedError`
        while an engine, of this store or any other, in this process or another, has the chain
        open; ``KeyError`` for no such chain. The records are gone at once; :meth:`vacuum` then
        gives their space back (and leaves nothing of them in the file or the tables). Returns
        the number of versions deleted."""
        info = self._chain(chain)
        while True:
            try:
                lock = self._backend.lock_writer(info, exclusive=True)
            except ChainLockedError as e:
                where = "this process" if e.in_process else "another process"
                raise ChainLockedError(
                    f"the chain {chain!r} of {self.location!r} is open in an engine of {where}: close it before "
                    "deleting the chain"
                ) from None
            try:
                # Under the lock the name cannot lose its chain; before it, another deleter may
                # have deleted it, and its id then name a chain made since (SQLite reuses ids).
                now = self._chain(chain)
                if now.id == info.id:
                    removed = self._backend.delete_chain(info.id)
                    break
            finally:
                lock.release()
            info = now
        self._heads.pop(info.id, None)
        return removed

    def vacuum(self) -> None:
        """Give the space of dropped versions and deleted chains back to the file system."""
        self._backend.vacuum()

    # ---- encoding ----------------------------------------------------------------------------

    def _encode_state(self, state: State, heavy: bool) -> bytes:
        prepare = self._codec.prepare
        return self._codec.dumps(
            {"data": prepare(dict(state.data), ""), "heavy": prepare(dict(state.heavy), "heavy") if heavy else {}}
        )

    def _decode(self, data: bytes, what: Callable[[], str]) -> Any:
        try:
            return self._codec.loads(data)
        except Exception as e:
            raise CorruptStoreError(f"the store {self.location!r} holds a damaged record ({what()}): {e}") from e

    # ---- committed messages ------------------------------------------------------------------

    def process_outbox(self, chain: str, worker: Callable[[OutboxMsg], object]) -> int:
        """Dispatch the messages committed on ``chain`` through ``worker``, oldest first, with the
        rules of :meth:`StoredEngine.process_outbox` (at least once, never by two dispatchers at
        once, a dead letter at the third failure, the error propagating); needs no engine, so it
        works beside a writer that has the chain to itself. The number delivered."""
        return self._dispatch(self._chain(chain), worker)

    async def process_outbox_async(
        self, chain: str, worker: Callable[[OutboxMsg], object], stop: Callable[[], bool] | None = None
    ) -> int:
        """:meth:`process_outbox` from an event loop: a coroutine function's result is awaited,
        and the store's work runs on a worker thread. ``stop`` is asked before each message: the
        dispatch ends when it answers true (the messages left wait for the next one)."""
        return await self._dispatch_async(self._chain(chain), worker, stop)

    def _dispatch(self, info: ChainInfo, worker: Callable[[OutboxMsg], object]) -> int:
        delivered = 0
        with self._backend.dispatch(info.id, process_name()) as claim:
            while (m := claim.next()) is not None:
                message = OutboxMsg(m.topic, self._decode(m.payload, lambda m=m: f"message {m.id}"))  # type: ignore[misc]
                try:
                    result = worker(message)
                except BaseException:
                    claim.failed(m, dead=m.attempts + 1 >= DELIVERY_ATTEMPTS)
                    raise
                if result is not None and inspect.isawaitable(result):
                    # Not delivered: the message stays for an asynchronous dispatch (given back
                    # as the claim ends, its attempts unchanged).
                    if inspect.iscoroutine(result):
                        result.close()
                    raise TypeError(
                        f"the worker returned an awaitable ({type(result).__name__}), which process_outbox cannot "
                        "await: dispatch with 'await engine.process_outbox_async()'"
                    )
                claim.delivered(m)
                delivered += 1
        return delivered

    async def _dispatch_async(
        self, info: ChainInfo, worker: Callable[[OutboxMsg], object], stop: Callable[[], bool] | None = None
    ) -> int:
        delivered = 0
        holding = self._backend.dispatch(info.id, process_name())
        claim = await asyncio.to_thread(holding.__enter__)
        try:
            while not (stop is not None and stop()) and (m := await asyncio.to_thread(claim.next)) is not None:
                message = OutboxMsg(m.topic, self._decode(m.payload, lambda m=m: f"message {m.id}"))  # type: ignore[misc]
                try:
                    await deliver(worker, message)
                except asyncio.CancelledError:
                    raise  # given back unclaimed as the claim ends, its attempts unchanged
                except BaseException:
                    await asyncio.to_thread(claim.failed, m, m.attempts + 1 >= DELIVERY_ATTEMPTS)
                    raise
                await asyncio.to_thread(claim.delivered, m)
                delivered += 1
        finally:
            await asyncio.shield(asyncio.to_thread(holding.__exit__, None, None, None))
        return delivered

    def _messages(self, info: ChainInfo, dead: bool) -> list[OutboxMsg]:
        return [
            OutboxMsg(m.topic, self._decode(m.payload, lambda m=m: f"message {m.id}"))  # type: ignore[misc]
            for m in self._backend.messages(info.id, dead)
        ]

    def _record(self, row: VersionRow) -> HistoryRecord:
        d = self._decode(row.delta, lambda: f"version {row.version}")
        try:
            kind, source, merge_base = _lineage_of(d, row)
            return HistoryRecord(
                version=row.version,
                time=row.time,
                process=row.process,
                changed={path_text(tuple(p)): v for p, v in d["c"]},
                removed=tuple(path_text(tuple(p)) for p in d["r"]),
                edited={
                    path_text(tuple(p)): tuple(Splice(start, stop, items) for start, stop, items in splices)
                    for p, splices in d.get("l", ())
                },
                signals=dict(d["s"]),
                messages=tuple(OutboxMsg(t, p) for t, p in d["m"]),
                bytes=row.bytes,
                tag=row.tag,
                kind=kind,
                base=d.get("b"),
                source=source,
                merge_base=merge_base,
            )
        except (KeyError, TypeError, ValueError) as e:
            raise CorruptStoreError(
                f"the store {self.location!r} holds a damaged record (version {row.version}): {e!r}"
            ) from e

    def _state_at(self, info: ChainInfo, version: int) -> State:
        if not isinstance(version, int) or isinstance(version, bool):
            raise TypeError(f"version must be an int, not {type(version).__name__}")
        return self._build(info, version, self._backend.plan(info.id, version))

    def _build(self, info: ChainInfo, version: int, plan: Any) -> State:
        rows: list[VersionRow] = plan.rows
        if plan.snapshot_version == version:
            row = self._backend.row(info.id, version)
            rows = [] if row is None else [row]
            if row is None:
                raise CorruptStoreError(
                    f"the store {self.location!r} is damaged: the chain {info.name!r} has a snapshot of version "
                    f"{version}, but not the version itself"
                )
            tree = self._decode(plan.snapshot, lambda: f"snapshot {version}")
            signals = self._decode(row.delta, lambda: f"version {version}")["s"]
        else:
            if not rows or rows[-1].version != version:
                oldest = self._backend.oldest(info.id)
                kept = "none" if oldest is None else f"{oldest} to {self._backend.head(info.id)}"
                raise LookupError(f"the chain {info.name!r} has no version {version} (it keeps {kept})")
            tree = (
                {"data": {}, "heavy": {}}
                if plan.snapshot is None
                else self._decode(plan.snapshot, lambda: f"snapshot {plan.snapshot_version}")
            )
            signals = {}
            for r in rows:
                d = self._decode(r.delta, lambda r=r: f"version {r.version}")  # type: ignore[misc]
                try:
                    for p, v in d["c"]:
                        _set(tree, p, v)
                    for p, splices in d.get("l", ()):
                        _edit(tree, p, splices)
                    for p in d["r"]:
                        _remove(tree, p)
                    signals = d["s"]
                except (KeyError, TypeError, ValueError, IndexError, AttributeError) as e:
                    raise CorruptStoreError(
                        f"the store {self.location!r} holds a damaged record (version {r.version}): {e!r}"
                    ) from e
        try:
            return _restore_state(None, tree["data"], tree["heavy"], signals, version, 1000)
        except (TypeError, ValueError, KeyError, AttributeError) as e:
            raise CorruptStoreError(f"the store {self.location!r} holds a damaged version {version}: {e}") from e


def _point(value: Any) -> tuple[str, int]:
    chain, version = value
    if not isinstance(chain, str) or not isinstance(version, int):
        raise TypeError(f"a lineage entry names a chain and a version, not {value!r}")
    return chain, version


def _lineage_of(d: dict[str, Any], row: VersionRow) -> tuple[str, tuple[str, int] | None, tuple[str, int] | None]:
    """What made a version, from its record: (kind, source, merge base)."""
    made = d.get("o")
    if made is None:
        if row.process is not None:
            return "process", None, None
        # Written before lineage was recorded: a fork's first version says so in its tag only.
        return "commit_state", None, None
    kind = made["k"]
    if kind == "revert":
        return kind, _point(made["to"]), None
    if kind == "fork":
        return kind, _point(made["from"]), None
    if kind == "merge":
        return kind, _point(made["from"]), _point(made["base"])
    return str(kind), None, None


# Values every codec writes as they are, with nothing to check: most of what a commit changes.
_first = operator.itemgetter(0)
_KEYS = frozenset((str, int))
_PLAIN = frozenset((str, int, float, bool, type(None)))


def _path_list(prepare: Callable[[Any, str], Any], path: Path) -> Any:
    """A path for its record: as it is when it holds only texts and ints (what every codec
    writes as they are), else prepared like any value (a tuple key, say)."""
    for k in path:
        t = type(k)
        if t is not str and t is not int:
            return prepare(list(path), "")
    return list(path)


def _path_lists(prepare: Callable[[Any, str], Any], paths: list[Path]) -> list[Any]:
    """``_path_list`` of each path: at once when there are many and all their keys are texts and
    ints."""
    if len(paths) > 16 and set(map(type, itertools.chain.from_iterable(paths))) <= _KEYS:
        return list(map(list, paths))
    return [_path_list(prepare, p) for p in paths]


def _prepared(prepare: Callable[[Any, str, int], Any], path: Path, value: Any) -> Any:
    """``value`` prepared for its record; the path's text is made only to name it when refused."""
    try:
        return prepare(value, "", len(path))
    except TypeError:
        return prepare(value, path_text(path), len(path))


@contextlib.contextmanager
def _collector_paused() -> Iterator[None]:
    """Python's cycle collector held off: a merge builds tens of thousands of paths and values that
    form no cycles, and would otherwise pay for full collections that walk every state alive. A
    collector turned off by another thread meanwhile is left as that thread leaves it."""
    if not gc.isenabled():
        yield
        return
    gc.disable()
    try:
        yield
    finally:
        gc.enable()


def _zones(state: State, copied: bool = False) -> dict[str, Any]:
    """A state's zones by name: as the state holds them (read only), or as dicts of their own."""
    if copied:
        return {"data": dict(state.data), "heavy": dict(state.heavy)}
    return {"data": state.data, "heavy": state.heavy}


def _write_copied(tree: dict[str, Any], writes: list[tuple[Path, Any]]) -> None:
    """Set (or, for ``ABSENT``, remove) each path in ``tree``, copying each container on the way
    once rather than changing one a state may share."""
    copied: set[int] = set()
    up: Path | None = None
    node: Any = None
    for path, value in writes:
        # Writes come grouped by their container (a merge's keys of one dict): found once.
        if path[:-1] != up:
            up = path[:-1]
            node = tree
            for k in up:
                child = node.get(k) if type(node) is dict else node[k]
                if id(child) not in copied:
                    child = dict(child) if type(child) is dict else list(child) if type(child) is list else {}
                    node[k] = child
                    copied.add(id(child))
                node = child
        last = path[-1]
        if value is ABSENT:
            if type(node) is dict:
                node.pop(last, None)
            else:
                del node[last]
        else:
            node[last] = value


def _set(tree: dict[str, Any], path: list[Any], value: Any) -> None:
    node: Any = tree
    for k in path[:-1]:
        if type(node) is list:
            node = node[k]
        else:
            nxt = node.get(k)
            if not isinstance(nxt, dict | list):
                nxt = node[k] = {}
            node = nxt
    last = path[-1]
    if type(node) is list and last == len(node):
        node.append(value)
    else:
        node[last] = value


def _edit(tree: dict[str, Any], path: list[Any], splices: list[Any]) -> None:
    node: Any = tree
    for k in path:
        node = node[k]
    if type(node) is not list:
        raise ValueError(f"it edits a list at {path_text(tuple(path))}, where the version before holds none")
    apply(node, splices)


def _prepare_items(prepare: Callable[..., Any], path: Path, splice: Splice) -> Any:
    try:
        return prepare(splice.items, path_text(path), len(path))
    except TypeError:
        # Refused: again item by item, for the message to name the item's own position.
        for i, item in enumerate(splice.items, splice.start):
            prepare(item, path_text((*path, i)), len(path) + 1)
        raise


def _value_at(base: State, written: dict[Path, Any], path: Path) -> Any:
    """The value at ``path`` once the writes ``written`` (oldest first) are made on ``base``;
    ABSENT where there is none."""
    value: Any = _lookup(getattr(base, path[0]), path[1:])
    n = len(path)
    for q, v in written.items():
        if len(q) <= n and path[: len(q)] == q:
            value = ABSENT if v is ABSENT else _lookup(v, path[len(q) :])
        elif len(q) > n and q[:n] == path:
            value = _put(value, q[n:], v)
    return value


def _lookup(node: Any, keys: Path) -> Any:
    for k in keys:
        try:
            node = node[k]
        except (KeyError, IndexError, TypeError):
            return ABSENT
    return node


def _put(node: Any, keys: Path, value: Any) -> Any:
    """``node`` with ``value`` at ``keys`` below it (ABSENT: removed), the containers on the way copied."""
    if node is ABSENT:
        node = {}
    node = list(node) if type(node) is list else dict(node)
    k = keys[0]
    if len(keys) > 1:
        node[k] = _put(_lookup(node, (k,)), keys[1:], value)
    elif value is ABSENT:
        if type(node) is dict:
            node.pop(k, None)
        elif type(k) is int and k < len(node):
            del node[k]
    elif type(node) is list and k == len(node):
        node.append(value)
    else:
        node[k] = value
    return node


def _remove(tree: dict[str, Any], path: list[Any]) -> None:
    node: Any = tree
    for k in path[:-1]:
        node = node[k] if type(node) is list and k < len(node) else node.get(k) if type(node) is dict else None
        if node is None:
            return
    last = path[-1]
    if type(node) is dict:
        node.pop(last, None)
    elif type(node) is list and type(last) is int and last < len(node):
        del node[last]


# The stores open in this process: around a fork, their locks and connections are made safe for
# both sides (see _before_fork).
_stores: weakref.WeakSet[Store] = weakref.WeakSet()
_forking: list[Any] = []


def _backends() -> list[Any]:
    from norva.store import sqlite

    found: list[Any] = list(sqlite._live)
    postgres = sys.modules.get("norva.store.postgres")
    if postgres is not None:
        found.extend(postgres._live)
    return found


def _before_fork() -> None:
    # Every lock a store takes around its database is taken here, by the forking thread, in the
    # order the stores take them: no other thread holds one when the process is copied, and no
    # database connection is in use. SQLite connections are closed (no connection may cross a
    # fork); each side opens its own again on first use.
    from norva.store import sqlite

    # What is taken is recorded as it is taken: the handlers after the fork let go of exactly that.
    stores: list[Store] = []
    backends: list[Any] = []
    _forking[:] = [stores, backends, False]
    for store in list(_stores):
        store._mutex.acquire()
        stores.append(store)
    sqlite.fork_prepare()
    _forking[2] = True
    for backend in _backends():
        backend.fork_prepare()
        backends.append(backend)


def _after_fork(child: bool) -> None:
    global _forks
    from norva.store import sqlite

    if not _forking:
        return
    stores, backends, table = _forking
    _forking.clear()
    if child:
        _forks += 1
        # A sync in flight in the parent has no thread here: the child's runs start their own.
        _syncs.clear()
    for backend in reversed(backends):
        backend.fork_done(child)
    if table:
        sqlite.fork_done(child)
    for store in reversed(stores):
        store._fork_done(child)


os.register_at_fork(
    before=_before_fork, after_in_parent=lambda: _after_fork(False), after_in_child=lambda: _after_fork(True)
)
