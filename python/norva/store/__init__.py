"""Durable, versioned state: every commit of an engine written to a store before it is installed.

``norva.store.open(location)`` opens (creating on first use) a store; ``store.engine(chain)`` is
the :class:`StoredEngine` of one chain of versions, at the chain's head. Each version is kept as
what its commit changed (paths and new values, removed paths, signals, outbox messages), with a
snapshot of the whole state now and then, so that the store grows with the changes, not with
the state. See the README's "Durable state" section.
"""

from __future__ import annotations

import os
from typing import Literal

from norva.store.backend import (
    Backend,
    ChainLockedError,
    CorruptStoreError,
    Damage,
    HeadMovedError,
    StoreError,
)
from norva.store.codec import Codec, JsonCodec, PickleCodec, codec_named
from norva.store.diff import ABSENT, Change, diff
from norva.store.merge import MergeConflict, MergeResult, PathConflict
from norva.store.sqlite import SQLiteBackend
from norva.store.store import HistoryRecord, Lineage, Store, StoredEngine

__all__ = [
    "ABSENT",
    "Backend",
    "Change",
    "ChainLockedError",
    "Codec",
    "CorruptStoreError",
    "Damage",
    "HeadMovedError",
    "HistoryRecord",
    "JsonCodec",
    "Lineage",
    "MergeConflict",
    "MergeResult",
    "PathConflict",
    "PickleCodec",
    "Store",
    "StoreError",
    "StoredEngine",
    "diff",
    "open",
]

Sync = Literal["full", "normal", "off"]


def open(  # noqa: A001 - the name the package is used by: norva.store.open(path)
    location: str | os.PathLike[str],
    *,
    sync: Sync = "full",
    codec: Literal["json", "pickle"] = "json",
    watch_interval: float = 0.05,
    watch: bool = True,
    readonly: bool = False,
) -> Store:
    """Open the store at ``location``: a file path or ``sqlite:///path`` (an SQLite database in
    WAL mode, created on first use; ``":memory:"`` for one that lives as long as the store), or
    ``postgresql://user:password@host:port/database`` (a PostgreSQL database through psycopg 3,
    its tables created on first use; any libpq connection URL).

    ``sync`` is SQLite's ``synchronous`` setting: ``"full"`` (the default) makes every commit
    durable when it returns, power failure included; ``"normal"`` may lose the last commits
    acknowledged before a power failure or an operating-system crash (never those of a process
    that was killed), and never corrupts the file; ``"off"`` does not wait for the disk at all: a
    power failure may lose commits and damage the file. On PostgreSQL it sets the connection's
    ``synchronous_commit``: ``on`` for ``"full"``, ``off`` for the others (a crash of the server
    may lose the last acknowledged commits; the database is never damaged).

    ``codec="pickle"`` stores values as pickles, which may hold any picklable object, and runs
    code when they are loaded: only for stores that only trusted code writes. A store keeps the
    codec it was made with; opening it with another raises :class:`StoreError`.

    Engines of the store that share their chain with other writers (in other processes, or other
    stores of this one) install the versions those commit from a watcher thread, started with
    the first such engine: on PostgreSQL as soon as the server notifies them (``LISTEN``), on
    SQLite within ``watch_interval`` seconds (it polls the file's change counter). Either way a
    run catches up before it starts, so none starts from a version known to be stale.
    ``watch=False`` starts no thread: engines then catch up only before their runs (and when
    :meth:`StoredEngine.catch_up` is called), and receive other writers' signals only then.

    ``readonly=True`` opens the store for reading only: history, versions, diffs and chains are
    read as usual, and every commit (and every other write) raises :class:`StoreError`. An SQLite
    file that cannot be written (its permissions, or a read-only mount) is opened so without
    being asked. A store of an older schema must be opened once for writing first (that brings
    it up to date).

    Every record carries a checksum checked as it is read: damage raises
    :class:`CorruptStoreError` naming the chain and version, and :meth:`Store.verify` lists all
    of it. An SQLite store notices its file deleted, moved or replaced under it before it
    acknowledges a commit (:class:`StoreError`). A store stays usable across ``os.fork()`` in
    both processes (see the README's "Forking" section).
    """
    if not watch_interval > 0:
        raise ValueError(f"watch_interval must be a positive number of seconds, not {watch_interval!r}")
    text = os.fspath(location)
    chosen = codec_named(codec)
    backend: Backend
    if text.startswith(("postgresql://", "postgres://")):
        from norva.store.postgres import PostgresBackend

        backend = PostgresBackend(text, sync=sync, readonly=readonly)
        text = backend.location
    else:
        if text.startswith("sqlite:///"):
            text = text[len("sqlite:///") :]
        elif "://" in text:
            raise StoreError(
                f"no backend for {text!r}: a store is an SQLite file path, sqlite:///path or postgresql://..."
            )
        backend = SQLiteBackend(text, sync=sync, readonly=readonly)
    try:
        recorded = backend.get_meta("codec")
        if recorded is not None and recorded not in ("json", "pickle"):
            raise CorruptStoreError(f"the store {text!r} is damaged: it names an unknown codec {recorded!r}")
        if recorded is None and not getattr(backend, "readonly", False):
            backend.set_meta("codec", chosen.name)
        elif recorded != chosen.name:
            hint = " (pickles run code when loaded: only if you trust whoever wrote it)" if recorded == "pickle" else ""
            raise StoreError(f"the store {text!r} was written with codec={recorded!r}: open it with that{hint}")
    except BaseException:
        backend.close()
        raise
    return Store(backend, chosen, watch_interval if watch else None)
