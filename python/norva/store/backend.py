"""The interface between a :class:`~norva.store.Store` and the database that keeps its chains.

A backend stores rows and bytes; it knows nothing of states, paths or codecs. Every operation
names its chain by the id the backend gave it, and the one write of a version,
:meth:`Backend.append`, says which head it was built on: a backend refuses an append whose head
has moved (:class:`HeadMovedError`), inside the database transaction that would have written
it. That compare-and-swap is what lets several writers, in any number of processes and hosts,
share a chain: the one refused reads the versions it lacks (:meth:`Backend.newer`) and builds
its commit again on them.

Messages committed with a version are written with it, in the same transaction, and handed out
by :meth:`Backend.dispatch`: each to one dispatcher at a time, whatever the number of processes.
"""

from __future__ import annotations

import abc
import hashlib
import os
import socket
import threading
from contextlib import AbstractContextManager
from dataclasses import dataclass
from typing import Any

__all__ = [
    "Backend",
    "ChainInfo",
    "ChainLockedError",
    "CorruptStoreError",
    "Claim",
    "Damage",
    "HeadMovedError",
    "LoadPlan",
    "StoredMessage",
    "StoreError",
    "VersionRow",
    "WriterLock",
    "alive",
    "chain_locked",
    "process_name",
    "record_sum",
]


class StoreError(Exception):
    """A store could not do what was asked: the file, the database or a commit's write failed."""


class CorruptStoreError(StoreError):
    """The file is not a store, or is damaged (truncated, overwritten, a record that does not match
    its checksum): nothing was changed, and no damaged record is ever returned as data."""


def record_sum(fields: tuple[Any, ...], blob: bytes | None = None) -> int:
    """The checksum of one stored record: its fields (as read back from the database, so that a
    value whose type changed fails too) and its bytes, as a signed 64-bit integer (what both
    databases keep in an integer column)."""
    h = hashlib.blake2b(repr(fields).encode("utf-8", "surrogatepass"), digest_size=8)
    if blob is not None:
        h.update(blob)
    return int.from_bytes(h.digest(), "big", signed=True)


@dataclass(frozen=True)
class Damage:
    """One damaged record found by :meth:`norva.store.Store.verify`: which chain and version it
    belongs to (``None`` for a record of the whole store, or the file itself), what kind of
    record it is (``"version"``, ``"snapshot"``, ``"message"``, ``"chain"``, ``"head"``,
    ``"meta"`` or ``"file"``) and what is wrong with it."""

    chain: str | None
    version: int | None
    record: str
    reason: str

    def __str__(self) -> str:
        where = [] if self.chain is None else [f"chain {self.chain!r}"]
        if self.version is not None:
            where.append(f"version {self.version}")
        at = f" ({', '.join(where)})" if where else ""
        return f"{self.record}{at}: {self.reason}"


class ChainLockedError(StoreError):
    """Another engine (in this process or another one) is writing the chain."""

    in_process: bool = False
    """Whether the engine that holds the chain is one of this process."""


def chain_locked(location: str, chain: ChainInfo, exclusive: bool, *, in_process: bool) -> ChainLockedError:
    """Why a writer lock on ``chain`` of the store at ``location`` is refused: another writer of it
    in this process (``in_process``) or in another one, when an ``exclusive`` lock needs the
    chain to itself or an exclusive writer holds it."""
    if in_process:
        kind = "a" if exclusive else "an exclusive"
        error = ChainLockedError(f"the chain {chain.name!r} of {location!r} already has {kind} writer in this process")
    else:
        other = (
            "a writer in another process (an exclusive engine needs the chain to itself)"
            if exclusive
            else "an exclusive writer in another process"
        )
        error = ChainLockedError(f"the chain {chain.name!r} of {location!r} has {other}")
    error.in_process = in_process
    return error


class HeadMovedError(StoreError):
    """An append was built on a head that is no longer the chain's head."""


@dataclass(frozen=True)
class ChainInfo:
    id: int
    name: str
    created: float
    origin: tuple[str, int] | None  # (chain, version) a fork started from


_new_object = object.__new__
_Bytes = bytes  # the class below has a property of that name


@dataclass(frozen=True)
class VersionRow:
    version: int
    time: float
    process: str | None
    delta: bytes  # the codec's bytes of the version's changes, signals and messages
    tag: str | None = None  # what produced it, as its writer names it
    snapshot: bool = False  # a snapshot of this version is stored too (set by Backend.newer)
    # The version it was built on (None for a chain's first), as read back: the link that lets a
    # reader tell a version missing from the chain from one never committed.
    prev: int | None = None

    @property
    def bytes(self) -> int:
        return len(self.delta)

    @classmethod
    def read(
        cls, version: int, time: float, process: str | None, delta: _Bytes, tag: str | None, snapshot: bool,
        prev: int | None,
    ) -> VersionRow:  # fmt: skip
        """The row as a backend read it: the same as the constructor, at half its cost (a frozen
        dataclass sets each field through ``object.__setattr__``), for the thousands a history
        or a diff reads."""
        row = _new_object(cls)
        row.__dict__.update(
            version=version, time=time, process=process, delta=delta, tag=tag, snapshot=snapshot, prev=prev
        )
        return row


@dataclass(frozen=True)
class LoadPlan:
    """What rebuilding one version takes: a snapshot (or none: start from an empty state) and the
    rows after it, oldest first, up to the version itself."""

    snapshot_version: int | None
    snapshot: bytes | None
    rows: list[VersionRow]


@dataclass(frozen=True)
class StoredMessage:
    id: int
    version: int  # the version it was committed with
    topic: str
    payload: bytes  # the codec's bytes
    attempts: int  # failed deliveries so far, in any process


class Claim(abc.ABC):
    """The messages of one chain, handed to one dispatcher at a time (see :meth:`Backend.dispatch`)."""

    @abc.abstractmethod
    def next(self) -> StoredMessage | None:
        """The oldest message no other dispatcher holds, now held by this one; ``None`` when none is left."""

    @abc.abstractmethod
    def delivered(self, message: StoredMessage) -> None:
        """The message was delivered: it is gone."""

    @abc.abstractmethod
    def failed(self, message: StoredMessage, dead: bool) -> None:
        """Its delivery failed: one more attempt counted, and the message goes back for a later
        dispatch, or becomes a dead letter when ``dead``."""


class WriterLock(abc.ABC):
    def check(self) -> None:
        """Raise :class:`ChainLockedError` if the lock is no longer held (lost across a fork, or
        with a connection): the engine that holds it must not write."""
        return None

    @abc.abstractmethod
    def release(self) -> None: ...


class Backend(abc.ABC):
    """One database holding any number of chains."""

    location: str

    @abc.abstractmethod
    def get_meta(self, key: str) -> str | None: ...
    @abc.abstractmethod
    def set_meta(self, key: str, value: str) -> None: ...

    @abc.abstractmethod
    def chain(self, name: str) -> ChainInfo | None: ...
    @abc.abstractmethod
    def chains(self, prefix: str | None = None) -> list[ChainInfo]:
        """The chains, oldest first; only those whose name starts with ``prefix`` when given."""

    def chain_absent(self, name: str) -> None:
        """Called when :meth:`chain` found no chain ``name`` and the caller is about to say so:
        :class:`CorruptStoreError` if the database holds it after all (an index that lost it)."""
        return None

    @abc.abstractmethod
    def create_chain(self, name: str, origin: tuple[str, int] | None) -> ChainInfo:
        """A new, empty chain; :class:`StoreError` if the name is taken."""

    @abc.abstractmethod
    def lock_writer(self, chain: ChainInfo, exclusive: bool) -> WriterLock:
        """Become one of the chain's writers (``exclusive``: its only one), or raise
        :class:`ChainLockedError` when an exclusive writer holds it (or, for ``exclusive``, any
        writer does). The lock ends with :meth:`WriterLock.release`, or with the process that
        holds it, however it ends."""

    @abc.abstractmethod
    def append(
        self,
        chain: int,
        expected_head: int | None,
        row: VersionRow,
        snapshot: bytes | None,
        messages: list[tuple[str, bytes]] = [],  # noqa: B006 - never changed
        *,
        durable: bool = True,
    ) -> int | None:
        """Add ``row`` (and the snapshot of its version, and its messages as (topic, payload)
        for :meth:`dispatch`) at once and durably, or nothing; :class:`HeadMovedError` when the
        chain's head is not ``expected_head``. A backend that :attr:`defers` durability takes
        ``durable=False``: the row is written (readers see it), and made durable by
        :meth:`make_durable` of the ticket returned, together with every row written before it."""

    defers = False
    """Whether :meth:`append` can leave durability to :meth:`make_durable` (group commit)."""

    def make_durable(self, ticket: int) -> None:
        """Return once the row of ``ticket`` (of :meth:`append` with ``durable=False``) is durable;
        :class:`StoreError` when it cannot be made so. A backend that does not defer has nothing
        to do: each append was durable when it returned."""
        return

    def is_durable(self, ticket: int) -> bool:
        """Whether the row of ``ticket`` is durable already (:meth:`make_durable` would not wait)."""
        return True

    @abc.abstractmethod
    def newer(self, chain: int, version: int) -> list[VersionRow]:
        """The versions after ``version``, oldest first, each saying whether it has a snapshot."""

    @abc.abstractmethod
    def changes(self) -> int:
        """A number that moves whenever another connection may have committed (a cheap check,
        made before a run when :meth:`told_head` cannot tell)."""

    def told_head(self, chain: int) -> int | None:
        """The newest version of ``chain`` that others are known to have committed (``-1``: none
        since the backend began listening), without a round trip; None when the backend cannot
        tell (then :meth:`changes` decides)."""
        return None

    @abc.abstractmethod
    def wait_changes(self, timeout: float, stop: threading.Event) -> dict[int, int] | None:
        """Wait at most ``timeout`` seconds for commits of others, less once ``stop`` is set: the
        newest version committed to each chain they committed to, ``None`` when any chain may
        have moved, an empty dict when none did. Called by the store's watcher thread only."""

    @abc.abstractmethod
    def dispatch(self, chain: int, dispatcher: str) -> AbstractContextManager[Claim]:
        """Hand the chain's pending messages out to ``dispatcher`` (this process), one by one and
        to no other dispatcher until it is done with them or ends."""

    @abc.abstractmethod
    def messages(self, chain: int, dead: bool) -> list[StoredMessage]:
        """The chain's messages waiting for a dispatch, or its dead letters, oldest first."""

    @abc.abstractmethod
    def head(self, chain: int) -> int | None: ...
    def heads(self, chains: list[int]) -> dict[int, int | None]:
        """:meth:`head` of each chain; a backend that can read them at once does better."""
        return {c: self.head(c) for c in chains}

    @abc.abstractmethod
    def oldest(self, chain: int) -> int | None: ...
    @abc.abstractmethod
    def first_since(self, chain: int, time: float) -> int | None:
        """The oldest version committed at ``time`` or later."""

    @abc.abstractmethod
    def since_snapshot(self, chain: int) -> tuple[int, int]:
        """How many versions, and how many bytes of them, follow the chain's last snapshot."""

    @abc.abstractmethod
    def plan(self, chain: int, version: int) -> LoadPlan: ...
    def snapshot_version(self, chain: int, version: int) -> int | None:
        """The newest version at or below ``version`` that has a snapshot (``None``: none), without
        reading any snapshot or row. A backend that can ask for the number alone does better."""
        return self.plan(chain, version).snapshot_version

    @abc.abstractmethod
    def row(self, chain: int, version: int) -> VersionRow | None: ...
    @abc.abstractmethod
    def rows(self, chain: int, limit: int | None, since: int | None, before: int | None = None) -> list[VersionRow]:
        """Newest first: at most ``limit`` rows, of versions after ``since`` and below ``before``."""

    def sizes(self, chains: list[int]) -> dict[int, tuple[int, int, float | None]]:
        """Per chain: how many versions it keeps, the bytes of their records and snapshots, and
        when its newest version was committed (``None`` for none). This reads every row; a
        backend that can sum them does better."""
        out: dict[int, tuple[int, int, float | None]] = {}
        for c in chains:
            rows = self.rows(c, None, None)
            out[c] = (len(rows), sum(r.bytes for r in rows), rows[0].time if rows else None)
        return out

    def tagged(self, chain: int, prefix: str) -> list[VersionRow]:
        """The versions whose tag starts with ``prefix``, oldest first. This reads every row; a
        backend that can search its tags does better."""
        return [row for row in reversed(self.rows(chain, None, None)) if (row.tag or "").startswith(prefix)]

    def last_tagged(self, chain: int, prefix: str) -> VersionRow | None:
        """The newest version whose tag starts with ``prefix``. This reads the rows newest first;
        a backend that can search its tags does better."""
        for row in self.rows(chain, None, None):
            if row.tag is not None and row.tag.startswith(prefix):
                return row
        return None

    @abc.abstractmethod
    def retry_dead(self, chain: int, ids: list[int] | None) -> int:
        """Give the chain's dead letters (those of ``ids``, or all) back to the dispatchers, their
        failed attempts forgotten; the number given back."""

    @abc.abstractmethod
    def prune(self, chain: int, keep_from: int, snapshot: bytes | None) -> int:
        """Drop the versions before ``keep_from`` (writing ``snapshot`` as that version's, when
        given) and the snapshots no kept version needs; the number of versions dropped."""

    @abc.abstractmethod
    def delete_chain(self, chain: int) -> int:
        """Remove the chain and every record of it (versions, snapshots, messages, its own row) at
        once, or nothing; the number of versions removed. The caller holds its exclusive writer
        lock, so that no engine has it open."""

    @abc.abstractmethod
    def vacuum(self) -> None: ...
    @abc.abstractmethod
    def close(self) -> None: ...


def _start_time(pid: int) -> str | None:
    """When the process ``pid`` started (clock ticks since boot), or ``None`` if there is none."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except OSError:
        return None
    return stat[stat.rindex(b")") + 2 :].split()[19].decode()


def process_name() -> str:
    """This process, as a claim names it: host, process id and start time."""
    pid = os.getpid()
    return f"{socket.gethostname()}:{pid}:{_start_time(pid)}"


def alive(name: str) -> bool:
    try:
        host, pid, started = name.rsplit(":", 2)
        number = int(pid)
    except ValueError:
        return False  # not a name a dispatcher writes (a damaged claim): taken over
    if host != socket.gethostname():
        return True  # a file shared by hosts: only its own processes can be checked
    return _start_time(number) == started
