"""The embedded backend: one SQLite database file, through the standard library's ``sqlite3``.

The database runs in WAL mode. Each version is one row of ``versions`` (its changes as the
codec's bytes), written in one SQLite transaction together with the snapshot of that version when
one is due; a crash leaves either the whole version or none of it. ``schema_version`` holds the
schema's number, and :data:`MIGRATIONS` brings older files up to date when they are opened.

Writers of a chain hold a POSIX lock on one byte (at the chain's id) of the side file
``<database>-writers``: a shared lock for each of the writers that share the chain, an
exclusive one for a writer that keeps the chain to itself. The system drops the lock when the
process ends, however it ends, so a killed writer never leaves its chain locked.

The messages committed with a version are rows of ``outbox``, written in the version's
transaction. A dispatcher claims one by writing its name (host, process id and the process's
start time) on it; a claim whose process is gone is taken over by the next dispatcher, so a
message is delivered at least once, and never by two live processes at the same time. A store
is a file on one machine, which is what lets the name alone tell a live process from a dead one.
"""

from __future__ import annotations

import fcntl
import os
import sqlite3
import threading
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import Any, TypeVar

from norva.store.backend import (
    ChainInfo,
    Claim,
    CorruptStoreError,
    HeadMovedError,
    StoredMessage,
    StoreError,
    VersionRow,
    WriterLock,
    alive,
    chain_locked,
)
from norva.store.sql import SQLBackend

__all__ = ["MIGRATIONS", "SYNC_MODES", "SQLiteBackend"]

SYNC_MODES = {"full": "FULL", "normal": "NORMAL", "off": "OFF"}

# Each entry brings the schema from the version before it to its own number.
MIGRATIONS: list[tuple[int, list[str]]] = [
    (
        1,
        [
            "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
            "CREATE TABLE chains (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, created REAL NOT NULL,"
            " origin_chain TEXT, origin_version INTEGER)",
            "CREATE TABLE versions (chain INTEGER NOT NULL, version INTEGER NOT NULL, time REAL NOT NULL,"
            " process TEXT, delta BLOB NOT NULL, PRIMARY KEY (chain, version)) WITHOUT ROWID",
            "CREATE TABLE snapshots (chain INTEGER NOT NULL, version INTEGER NOT NULL, state BLOB NOT NULL,"
            " PRIMARY KEY (chain, version)) WITHOUT ROWID",
        ],
    ),
    # What produced a version, as its writer names it (norva run: the run and the step of its walk).
    (2, ["ALTER TABLE versions ADD COLUMN tag TEXT"]),
    # The messages committed with each version, until a dispatcher delivered them (or gave up).
    (
        3,
        [
            "CREATE TABLE outbox (id INTEGER PRIMARY KEY, chain INTEGER NOT NULL, version INTEGER NOT NULL,"
            " topic TEXT NOT NULL, payload BLOB NOT NULL, attempts INTEGER NOT NULL DEFAULT 0, claimed_by TEXT,"
            " dead INTEGER NOT NULL DEFAULT 0)",
            "CREATE INDEX outbox_pending ON outbox (chain, dead, id)",
        ],
    ),
    # Each chain's head on its row: the compare-and-swap of an append, where a database checks
    # it on the row (here the file's one writer serializes appends, and a trigger keeps it).
    (
        4,
        [
            "ALTER TABLE chains ADD COLUMN head INTEGER",
            "UPDATE chains SET head = (SELECT max(version) FROM versions WHERE versions.chain = chains.id)",
            "CREATE TRIGGER versions_head AFTER INSERT ON versions BEGIN"
            " UPDATE chains SET head = NEW.version WHERE id = NEW.chain; END",
        ],
    ),
]
SCHEMA_VERSION = MIGRATIONS[-1][0]

_T = TypeVar("_T")

# POSIX locks belong to the process and end when it closes any descriptor of the file: one
# descriptor per side file for the whole process, and the writers of each chain this process
# holds (a count of shared writers, or -1 for an exclusive one), kept here.
_locks_guard = threading.Lock()
_lock_files: dict[str, tuple[int, dict[int, int]]] = {}


class _ChainLock(WriterLock):
    def __init__(self, path: str, chain: int) -> None:
        self._path, self._chain, self._held = path, chain, True

    def release(self) -> None:
        with _locks_guard:
            if not self._held:
                return
            self._held = False
            fd, held = _lock_files[self._path]
            count = held[self._chain]
            if count > 1:
                held[self._chain] = count - 1
                return
            del held[self._chain]
            if fd >= 0:
                fcntl.lockf(fd, fcntl.LOCK_UN, 1, self._chain)
            if not held:
                if fd >= 0:
                    os.close(fd)
                del _lock_files[self._path]


class SQLiteBackend(SQLBackend):
    def __init__(self, path: str, *, sync: str = "full", timeout: float = 5.0) -> None:
        if sync not in SYNC_MODES:
            raise ValueError(f"sync must be 'full', 'normal' or 'off', not {sync!r}")
        self.location = path
        self._memory = path == ":memory:"
        self._mutex = threading.RLock()
        self._db: sqlite3.Connection | None = None
        try:
            db = sqlite3.connect(path, isolation_level=None, check_same_thread=False, timeout=timeout)
        except sqlite3.Error as e:
            raise StoreError(f"cannot open the store {path!r}: {e}") from e
        try:
            if not self._memory:
                mode = db.execute("PRAGMA journal_mode=WAL").fetchone()[0]
                if str(mode).lower() != "wal":
                    raise StoreError(f"cannot open the store {path!r}: WAL mode refused ({mode})")
            db.execute(f"PRAGMA synchronous={SYNC_MODES[sync]}")
            self._migrate(db, MIGRATIONS)
        except sqlite3.DatabaseError as e:
            db.close()
            raise CorruptStoreError(f"{path!r} is not a norva store or is damaged: {e}") from e
        except BaseException:
            db.close()
            raise
        self._db = db
        self._watched = self.changes()

    # ---- plumbing ----------------------------------------------------------------------------

    def _foreign_tables(self, db: sqlite3.Connection) -> str | None:
        if db.execute("SELECT count(*) FROM sqlite_master").fetchone()[0] > 1:
            return f"{self.location!r} is an SQLite database, but not a norva store"
        return None

    def _conn(self) -> sqlite3.Connection:
        if self._db is None:
            raise StoreError(f"the store {self.location!r} is closed")
        return self._db

    def _run(self, what: Callable[[sqlite3.Connection], _T]) -> _T:
        with self._mutex:
            db = self._conn()
            try:
                return what(db)
            except sqlite3.DatabaseError as e:
                if isinstance(e, sqlite3.IntegrityError | sqlite3.OperationalError):
                    raise StoreError(f"the store {self.location!r}: {e}") from e
                raise CorruptStoreError(f"the store {self.location!r} is damaged: {e}") from e
            except sqlite3.Error as e:
                raise StoreError(f"the store {self.location!r}: {e}") from e

    @contextmanager
    def _consistent_read(self, db: sqlite3.Connection) -> Iterator[None]:
        db.execute("BEGIN")
        try:
            yield
        finally:
            db.execute("COMMIT")

    def _prefix_match(self, column: str, prefix: str) -> tuple[str, tuple[Any, ...]]:
        # A range of the column's order: every text that starts with the prefix sorts in it (and
        # an index on the column serves it).
        return f"{column} >= ? AND {column} < ?", (prefix, prefix + "\U0010ffff")

    @contextmanager
    def _write_transaction(self, db: sqlite3.Connection, chain: int | None) -> Iterator[None]:
        # SQLite has one writer for the whole file: taking it at the start is the lock.
        db.execute("BEGIN IMMEDIATE")
        try:
            yield
        except BaseException:
            if db.in_transaction:
                db.execute("ROLLBACK")
            raise
        db.execute("COMMIT")

    # ---- meta and chains ---------------------------------------------------------------------

    def create_chain(self, name: str, origin: tuple[str, int] | None) -> ChainInfo:

        def create(db: sqlite3.Connection) -> ChainInfo:
            try:
                cur = db.execute(
                    "INSERT INTO chains (name, created, origin_chain, origin_version) VALUES (?, ?, ?, ?)",
                    (name, time.time(), *(origin or (None, None))),
                )
            except sqlite3.IntegrityError:
                raise StoreError(f"the store already has a chain named {name!r}") from None
            return ChainInfo(int(cur.lastrowid or 0), name, time.time(), origin)

        return self._run(create)

    def lock_writer(self, chain: ChainInfo, exclusive: bool) -> WriterLock:
        path = f":memory:{id(self)}" if self._memory else os.path.realpath(self.location) + "-writers"
        with _locks_guard:
            entry = _lock_files.get(path)
            held = 0 if entry is None else entry[1].get(chain.id, 0)
            if held and (exclusive or held < 0):
                raise chain_locked(self.location, chain, exclusive, in_process=True)
            if held:
                entry[1][chain.id] = held + 1  # type: ignore[index]
                return _ChainLock(path, chain.id)
            if entry is None:
                fd = -1 if self._memory else os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
                entry = _lock_files[path] = (fd, {})
            if entry[0] >= 0:
                try:
                    fcntl.lockf(entry[0], (fcntl.LOCK_EX if exclusive else fcntl.LOCK_SH) | fcntl.LOCK_NB, 1, chain.id)
                except OSError:
                    if not entry[1]:
                        os.close(entry[0])
                        del _lock_files[path]
                    raise chain_locked(self.location, chain, exclusive, in_process=False) from None
            entry[1][chain.id] = -1 if exclusive else 1
            return _ChainLock(path, chain.id)

    # ---- versions ----------------------------------------------------------------------------

    def append(
        self,
        chain: int,
        expected_head: int | None,
        row: VersionRow,
        snapshot: bytes | None,
        messages: list[tuple[str, bytes]] = [],  # noqa: B006 - never changed
    ) -> None:
        # One statement appends on the expected head only; without a snapshot or messages it is
        # its own SQLite transaction, which keeps the common commit to a single call.
        insert = (
            "INSERT INTO versions (chain, version, time, process, delta, tag) SELECT ?, ?, ?, ?, ?, ?"
            " WHERE (SELECT max(version) FROM versions WHERE chain = ?) IS ?"
        )
        values = (chain, row.version, row.time, row.process, row.delta, row.tag, chain, expected_head)

        def append(db: sqlite3.Connection) -> None:
            if snapshot is None and not messages:
                if db.execute(insert, values).rowcount != 1:
                    raise HeadMovedError(f"the chain's head is no longer {expected_head}")
                return
            with self._write_transaction(db, chain):
                if db.execute(insert, values).rowcount != 1:
                    raise HeadMovedError(f"the chain's head is no longer {expected_head}")
                if snapshot is not None:
                    db.execute("INSERT OR REPLACE INTO snapshots VALUES (?, ?, ?)", (chain, row.version, snapshot))
                if messages:
                    db.executemany(
                        "INSERT INTO outbox (chain, version, topic, payload) VALUES (?, ?, ?, ?)",
                        [(chain, row.version, topic, payload) for topic, payload in messages],
                    )

        self._run(append)

    def changes(self) -> int:
        # SQLite's own count, which moves with every commit of another connection (another
        # process, or another store of this one) and never with this connection's.
        return int(self._run(lambda db: db.execute("PRAGMA data_version").fetchone()[0]))

    def wait_changes(self, timeout: float, stop: threading.Event) -> dict[int, int] | None:
        if stop.wait(timeout):
            return {}
        seen = self.changes()
        if seen == self._watched:
            return {}
        self._watched = seen
        return None

    @contextmanager
    def dispatch(self, chain: int, dispatcher: str) -> Iterator[Claim]:
        claim = _SQLiteClaim(self, chain, dispatcher)
        try:
            yield claim
        finally:
            claim.release()

    def vacuum(self) -> None:
        def vacuum(db: sqlite3.Connection) -> None:
            db.execute("VACUUM")
            if not self._memory:
                db.execute("PRAGMA wal_checkpoint(TRUNCATE)")

        self._run(vacuum)

    def close(self) -> None:
        with self._mutex:
            if self._db is not None:
                self._db.close()
                self._db = None


class _SQLiteClaim(Claim):
    def __init__(self, backend: SQLiteBackend, chain: int, dispatcher: str) -> None:
        self._backend, self._chain, self._me = backend, chain, dispatcher
        self._held: set[int] = set()

    def next(self) -> StoredMessage | None:
        def claim(db: sqlite3.Connection) -> StoredMessage | None:
            with self._backend._write_transaction(db, self._chain):
                claimants = [
                    str(r[0])
                    for r in db.execute(
                        "SELECT DISTINCT claimed_by FROM outbox"
                        " WHERE chain = ? AND dead = 0 AND claimed_by IS NOT NULL",
                        (self._chain,),
                    )
                ]
                # A claim of a process that is gone is taken over; one of a live process is not.
                gone = [c for c in claimants if c != self._me and not alive(c)]
                for name in gone:
                    db.execute("UPDATE outbox SET claimed_by = NULL WHERE claimed_by = ?", (name,))
                r = db.execute(
                    "SELECT id, version, topic, payload, attempts FROM outbox"
                    " WHERE chain = ? AND dead = 0 AND claimed_by IS NULL ORDER BY id LIMIT 1",
                    (self._chain,),
                ).fetchone()
                if r is None:
                    return None
                db.execute("UPDATE outbox SET claimed_by = ? WHERE id = ?", (self._me, r[0]))
            self._held.add(int(r[0]))
            return StoredMessage(int(r[0]), int(r[1]), str(r[2]), bytes(r[3]), int(r[4]))

        return self._backend._run(claim)

    def delivered(self, message: StoredMessage) -> None:
        self._backend._run(lambda db: db.execute("DELETE FROM outbox WHERE id = ?", (message.id,)))
        self._held.discard(message.id)

    def failed(self, message: StoredMessage, dead: bool) -> None:
        self._backend._run(
            lambda db: db.execute(
                "UPDATE outbox SET attempts = attempts + 1, dead = ?, claimed_by = NULL WHERE id = ?",
                (int(dead), message.id),
            )
        )
        self._held.discard(message.id)

    def release(self) -> None:
        held, self._held = self._held, set()
        if held:
            self._backend._run(
                lambda db: db.executemany(
                    "UPDATE outbox SET claimed_by = NULL WHERE id = ? AND claimed_by = ?",
                    [(i, self._me) for i in held],
                )
            )
