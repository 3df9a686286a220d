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
    Backend,
    ChainInfo,
    ChainLockedError,
    Claim,
    CorruptStoreError,
    HeadMovedError,
    LoadPlan,
    StoredMessage,
    StoreError,
    VersionRow,
    WriterLock,
    alive,
)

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


class SQLiteBackend(Backend):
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
            self._migrate(db)
        except sqlite3.DatabaseError as e:
            db.close()
            raise CorruptStoreError(f"{path!r} is not a norva store or is damaged: {e}") from e
        except BaseException:
            db.close()
            raise
        self._db = db
        self._watched = self.changes()

    # ---- plumbing ----------------------------------------------------------------------------

    def _migrate(self, db: sqlite3.Connection) -> None:
        db.execute("BEGIN IMMEDIATE")
        try:
            db.execute("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)")
            row = db.execute("SELECT version FROM schema_version").fetchone()
            current = 0 if row is None else int(row[0])
            if current > SCHEMA_VERSION:
                raise StoreError(
                    f"the store {self.location!r} has schema version {current}, newer than this norva's "
                    f"{SCHEMA_VERSION}: open it with a newer norva"
                )
            if current == 0 and db.execute("SELECT count(*) FROM sqlite_master").fetchone()[0] > 1:
                raise CorruptStoreError(f"{self.location!r} is an SQLite database, but not a norva store")
            for number, statements in MIGRATIONS:
                if number > current:
                    for statement in statements:
                        db.execute(statement)
            if row is None:
                db.execute("INSERT INTO schema_version VALUES (?)", (SCHEMA_VERSION,))
            elif current < SCHEMA_VERSION:
                db.execute("UPDATE schema_version SET version = ?", (SCHEMA_VERSION,))
            db.execute("COMMIT")
        except BaseException:
            db.execute("ROLLBACK")
            raise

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
    def _transaction(self, db: sqlite3.Connection) -> Iterator[None]:
        db.execute("BEGIN IMMEDIATE")
        try:
            yield
        except BaseException:
            if db.in_transaction:
                db.execute("ROLLBACK")
            raise
        db.execute("COMMIT")

    # ---- meta and chains ---------------------------------------------------------------------

    def get_meta(self, key: str) -> str | None:
        row = self._run(lambda db: db.execute("SELECT value FROM meta WHERE key = ?", (key,)).fetchone())
        return None if row is None else str(row[0])

    def set_meta(self, key: str, value: str) -> None:
        self._run(lambda db: db.execute("INSERT OR REPLACE INTO meta VALUES (?, ?)", (key, value)))

    @staticmethod
    def _info(row: Any) -> ChainInfo:
        origin = None if row[3] is None else (str(row[3]), int(row[4]))
        return ChainInfo(int(row[0]), str(row[1]), float(row[2]), origin)

    def chain(self, name: str) -> ChainInfo | None:
        row = self._run(
            lambda db: db.execute(
                "SELECT id, name, created, origin_chain, origin_version FROM chains WHERE name = ?", (name,)
            ).fetchone()
        )
        return None if row is None else self._info(row)

    def chains(self, prefix: str | None = None) -> list[ChainInfo]:
        select = "SELECT id, name, created, origin_chain, origin_version FROM chains"
        if prefix:
            # A range of the name's index: every name that starts with the prefix sorts in it.
            rows = self._run(
                lambda db: db.execute(
                    f"{select} WHERE name >= ? AND name < ? ORDER BY id", (prefix, prefix + "\U0010ffff")
                ).fetchall()
            )
        else:
            rows = self._run(lambda db: db.execute(f"{select} ORDER BY id").fetchall())
        return [self._info(r) for r in rows]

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
                raise ChainLockedError(
                    f"the chain {chain.name!r} of {self.location!r} already has {'a' if exclusive else 'an exclusive'}"
                    " writer in this process"
                )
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
                    raise ChainLockedError(
                        f"the chain {chain.name!r} of {self.location!r} has "
                        + (
                            "a writer in another process (an exclusive writer has the chain to itself)"
                            if exclusive
                            else "an exclusive writer in another process"
                        )
                    ) from None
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
            with self._transaction(db):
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

    def newer(self, chain: int, version: int) -> list[VersionRow]:
        rows = self._run(
            lambda db: db.execute(
                "SELECT v.version, v.time, v.process, v.delta, v.tag, s.version IS NOT NULL FROM versions v"
                " LEFT JOIN snapshots s ON s.chain = v.chain AND s.version = v.version"
                " WHERE v.chain = ? AND v.version > ? ORDER BY v.version",
                (chain, version),
            ).fetchall()
        )
        return [VersionRow(int(r[0]), float(r[1]), r[2], bytes(r[3]), r[4], bool(r[5])) for r in rows]

    def changes(self) -> int:
        # SQLite's own count, which moves with every commit of another connection (another
        # process, or another store of this one) and never with this connection's.
        return int(self._run(lambda db: db.execute("PRAGMA data_version").fetchone()[0]))

    def wait_changes(self, timeout: float, stop: threading.Event) -> set[int] | None:
        if stop.wait(timeout):
            return set()
        seen = self.changes()
        if seen == self._watched:
            return set()
        self._watched = seen
        return None

    def heads(self, chains: list[int]) -> dict[int, int | None]:
        found: dict[int, int | None] = dict.fromkeys(chains)
        for start in range(0, len(chains), 500):
            part = chains[start : start + 500]
            rows = self._run(
                lambda db, part=part: db.execute(  # type: ignore[misc]
                    f"SELECT chain, max(version) FROM versions WHERE chain IN ({','.join('?' * len(part))})"
                    " GROUP BY chain",
                    part,
                ).fetchall()
            )
            found.update((int(c), int(v)) for c, v in rows)
        return found

    @contextmanager
    def dispatch(self, chain: int, dispatcher: str) -> Iterator[Claim]:
        claim = _SQLiteClaim(self, chain, dispatcher)
        try:
            yield claim
        finally:
            claim.release()

    def messages(self, chain: int, dead: bool) -> list[StoredMessage]:
        rows = self._run(
            lambda db: db.execute(
                "SELECT id, version, topic, payload, attempts FROM outbox WHERE chain = ? AND dead = ? ORDER BY id",
                (chain, int(dead)),
            ).fetchall()
        )
        return [StoredMessage(int(r[0]), int(r[1]), str(r[2]), bytes(r[3]), int(r[4])) for r in rows]

    def head(self, chain: int) -> int | None:
        row = self._run(lambda db: db.execute("SELECT max(version) FROM versions WHERE chain = ?", (chain,)).fetchone())
        return None if row[0] is None else int(row[0])

    def oldest(self, chain: int) -> int | None:
        row = self._run(lambda db: db.execute("SELECT min(version) FROM versions WHERE chain = ?", (chain,)).fetchone())
        return None if row[0] is None else int(row[0])

    def first_since(self, chain: int, time: float) -> int | None:
        row = self._run(
            lambda db: db.execute(
                "SELECT min(version) FROM versions WHERE chain = ? AND time >= ?", (chain, time)
            ).fetchone()
        )
        return None if row[0] is None else int(row[0])

    def since_snapshot(self, chain: int) -> tuple[int, int]:
        def count(db: sqlite3.Connection) -> tuple[int, int]:
            snap = db.execute("SELECT max(version) FROM snapshots WHERE chain = ?", (chain,)).fetchone()[0]
            row = db.execute(
                "SELECT count(*), coalesce(sum(length(delta)), 0) FROM versions WHERE chain = ? AND version > ?",
                (chain, -1 if snap is None else snap),
            ).fetchone()
            return int(row[0]), int(row[1])

        return self._run(count)

    def plan(self, chain: int, version: int) -> LoadPlan:
        def plan(db: sqlite3.Connection) -> LoadPlan:
            snap = db.execute(
                "SELECT version, state FROM snapshots WHERE chain = ? AND version <= ? ORDER BY version DESC LIMIT 1",
                (chain, version),
            ).fetchone()
            after = -1 if snap is None else int(snap[0])
            rows = db.execute(
                "SELECT version, time, process, delta, tag FROM versions"
                " WHERE chain = ? AND version > ? AND version <= ? ORDER BY version",
                (chain, after, version),
            ).fetchall()
            return LoadPlan(
                None if snap is None else int(snap[0]),
                None if snap is None else bytes(snap[1]),
                [VersionRow(int(r[0]), float(r[1]), r[2], bytes(r[3]), r[4]) for r in rows],
            )

        return self._run(plan)

    def row(self, chain: int, version: int) -> VersionRow | None:
        r = self._run(
            lambda db: db.execute(
                "SELECT version, time, process, delta, tag FROM versions WHERE chain = ? AND version = ?",
                (chain, version),
            ).fetchone()
        )
        return None if r is None else VersionRow(int(r[0]), float(r[1]), r[2], bytes(r[3]), r[4])

    def rows(self, chain: int, limit: int | None, since: int | None) -> list[VersionRow]:
        rows = self._run(
            lambda db: db.execute(
                "SELECT version, time, process, delta, tag FROM versions WHERE chain = ? AND version > ?"
                " ORDER BY version DESC LIMIT ?",
                (chain, -1 if since is None else since, -1 if limit is None else limit),
            ).fetchall()
        )
        return [VersionRow(int(r[0]), float(r[1]), r[2], bytes(r[3]), r[4]) for r in rows]

    def last_tagged(self, chain: int, prefix: str) -> VersionRow | None:
        r = self._run(
            lambda db: db.execute(
                "SELECT version, time, process, delta, tag FROM versions WHERE chain = ? AND substr(tag, 1, ?) = ?"
                " ORDER BY version DESC LIMIT 1",
                (chain, len(prefix), prefix),
            ).fetchone()
        )
        return None if r is None else VersionRow(int(r[0]), float(r[1]), r[2], bytes(r[3]), r[4])

    def prune(self, chain: int, keep_from: int, snapshot: bytes | None) -> int:
        def prune(db: sqlite3.Connection) -> int:
            with self._transaction(db):
                if snapshot is not None:
                    db.execute("INSERT OR REPLACE INTO snapshots VALUES (?, ?, ?)", (chain, keep_from, snapshot))
                db.execute("DELETE FROM snapshots WHERE chain = ? AND version < ?", (chain, keep_from))
                return db.execute("DELETE FROM versions WHERE chain = ? AND version < ?", (chain, keep_from)).rowcount

        return self._run(prune)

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
            with self._backend._transaction(db):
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
