"""The interface between a :class:`~norva.store.Store` and the database that keeps its chains.

A backend stores rows and bytes; it knows nothing of states, paths or codecs. Every operation
names its chain by the id the backend gave it, and the one write, :meth:`Backend.append`, says
which head it was built on: a backend refuses an append whose head has moved
(:class:`HeadMovedError`). That is what lets several writers share a chain in a later backend
(they catch up and retry) without changing this interface; today a chain has one writer, held
by :meth:`Backend.lock_writer`.
"""

from __future__ import annotations

import abc
from dataclasses import dataclass

__all__ = [
    "Backend",
    "ChainInfo",
    "ChainLockedError",
    "CorruptStoreError",
    "HeadMovedError",
    "LoadPlan",
    "StoreError",
    "VersionRow",
    "WriterLock",
]


class StoreError(Exception):
    """A store could not do what was asked: the file, the database or a commit's write failed."""


class CorruptStoreError(StoreError):
    """The file is not a store, or is damaged (truncated, overwritten): nothing was changed."""


class ChainLockedError(StoreError):
    """Another engine (in this process or another one) is writing the chain."""


class HeadMovedError(StoreError):
    """An append was built on a head that is no longer the chain's head."""


@dataclass(frozen=True)
class ChainInfo:
    id: int
    name: str
    created: float
    origin: tuple[str, int] | None  # (chain, version) a fork started from


@dataclass(frozen=True)
class VersionRow:
    version: int
    time: float
    process: str | None
    delta: bytes  # the codec's bytes of the version's changes, signals and messages
    tag: str | None = None  # what produced it, as its writer names it

    @property
    def bytes(self) -> int:
        return len(self.delta)


@dataclass(frozen=True)
class LoadPlan:
    """What rebuilding one version takes: a snapshot (or none: start from an empty state) and the
    rows after it, oldest first, up to the version itself."""

    snapshot_version: int | None
    snapshot: bytes | None
    rows: list[VersionRow]


class WriterLock(abc.ABC):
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
    def chains(self) -> list[ChainInfo]: ...
    @abc.abstractmethod
    def create_chain(self, name: str, origin: tuple[str, int] | None) -> ChainInfo:
        """A new, empty chain; :class:`StoreError` if the name is taken."""

    @abc.abstractmethod
    def lock_writer(self, chain: ChainInfo) -> WriterLock:
        """Become the chain's one writer, or raise :class:`ChainLockedError`. The lock ends with
        :meth:`WriterLock.release`, or with the process that holds it, however it ends."""

    @abc.abstractmethod
    def append(self, chain: int, expected_head: int | None, row: VersionRow, snapshot: bytes | None) -> None:
        """Add ``row`` (and the snapshot of its version) at once and durably, or nothing."""

    @abc.abstractmethod
    def head(self, chain: int) -> int | None: ...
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
    @abc.abstractmethod
    def row(self, chain: int, version: int) -> VersionRow | None: ...
    @abc.abstractmethod
    def rows(self, chain: int, limit: int | None, since: int | None) -> list[VersionRow]:
        """Newest first: at most ``limit`` rows, of versions after ``since``."""

    def last_tagged(self, chain: int, prefix: str) -> VersionRow | None:
        """The newest version whose tag starts with ``prefix``. This reads the rows newest first;
        a backend that can search its tags does better."""
        for row in self.rows(chain, None, None):
            if row.tag is not None and row.tag.startswith(prefix):
                return row
        return None

    @abc.abstractmethod
    def prune(self, chain: int, keep_from: int, snapshot: bytes | None) -> int:
        """Drop the versions before ``keep_from`` (writing ``snapshot`` as that version's, when
        given) and the snapshots no kept version needs; the number of versions dropped."""

    @abc.abstractmethod
    def vacuum(self) -> None: ...
    @abc.abstractmethod
    def close(self) -> None: ...
