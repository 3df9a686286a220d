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
import urllib.parse
import weakref
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import Any, TypeVar

from norva.store.backend import (
    ChainInfo,
    ChainLockedError,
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
from norva.store.sql import Migration, SQLBackend, chain_sum, message_sum, snapshot_sum, version_sum

__all__ = ["MIGRATIONS", "SYNC_MODES", "SQLiteBackend"]

SYNC_MODES = {"full": "FULL", "normal": "NORMAL", "off": "OFF"}

# Each entry brings the schema from the version before it to its own number.
MIGRATIONS: list[tuple[int, Migration]] = [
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
    # A checksum on every record, and on each version the version it was built on (see sql.py).
    (
        5,
        [
            "ALTER TABLE meta ADD COLUMN sum INTEGER",
            "ALTER TABLE chains ADD COLUMN sum INTEGER",
            "ALTER TABLE versions ADD COLUMN prev INTEGER",
            "ALTER TABLE versions ADD COLUMN sum INTEGER",
            "ALTER TABLE snapshots ADD COLUMN sum INTEGER",
            "ALTER TABLE outbox ADD COLUMN sum INTEGER",
            SQLBackend._add_sums,
        ],
    ),
    # Snapshots in a table of rows found through an index of their keys. Where the whole row was
    # the key (WITHOUT ROWID), every search compared the keys of the rows on its way, and SQLite
    # reads a key that spills to overflow pages whole: a search read several whole states (10 ms
    # and more at 100,000 keys, to open a chain or to find the snapshot below a version).
    (
        6,
        [
            "CREATE TABLE snapshots_by_key (chain INTEGER NOT NULL, version INTEGER NOT NULL, state BLOB NOT NULL,"
            " sum INTEGER, PRIMARY KEY (chain, version))",
            "INSERT INTO snapshots_by_key SELECT chain, version, state, sum FROM snapshots",
            "DROP TABLE snapshots",
            "ALTER TABLE snapshots_by_key RENAME TO snapshots",
        ],
    ),
    # Versions the same way, for the same reason: a version record too large to sit on its page
    # (a commit_state or a revert of a large state) was read whole by every search that passed
    # it, such as the one that finds where the next version goes. Its key is now in the index.
    (
        7,
        [
            "CREATE TABLE versions_by_key (chain INTEGER NOT NULL, version INTEGER NOT NULL, time REAL NOT NULL,"
            " process TEXT, delta BLOB NOT NULL, tag TEXT, prev INTEGER, sum INTEGER, PRIMARY KEY (chain, version))",
            "INSERT INTO versions_by_key SELECT chain, version, time, process, delta, tag, prev, sum FROM versions",
            "DROP TABLE versions",
            "ALTER TABLE versions_by_key RENAME TO versions",
            "CREATE TRIGGER versions_head AFTER INSERT ON versions BEGIN"
            " UPDATE chains SET head = NEW.version WHERE id = NEW.chain; END",
        ],
    ),
]
SCHEMA_VERSION = MIGRATIONS[-1][0]

_T = TypeVar("_T")

# POSIX locks belong to the process and end when it closes any descriptor of the file: one
# descriptor per side file for the whole process, and the writers of each chain this process
# holds (a count of shared writers, or -1 for an exclusive one), kept here. A forked child
# inherits this table but none of the locks: it takes them again (see fork_done), and a chain
# whose lock it cannot take (its parent keeps it to itself) is lost to the child's engines.
_locks_guard = threading.Lock()
_lock_files: dict[str, tuple[int, dict[int, int]]] = {}
_lost_locks: set[tuple[str, int]] = set()

# SQLite's own codes for a file that is damaged, or not a database at all.
_SQLITE_CORRUPT, _SQLITE_NOTADB = 11, 26


def _is_busy(e: sqlite3.Error) -> bool:
    """Whether an error of SQLite's says another connection holds the file (busy or locked)."""
    code = getattr(e, "sqlite_errorcode", None)
    return code is not None and code & 0xFF in (5, 6)  # SQLITE_BUSY, SQLITE_LOCKED


def _is_damage(e: sqlite3.Error) -> bool:
    """Whether an error of SQLite's says the file is damaged (rather than busy, full or refused)."""
    code = getattr(e, "sqlite_errorcode", None)
    if code is not None and code & 0xFF in (_SQLITE_CORRUPT, _SQLITE_NOTADB):
        return True
    if type(e) is sqlite3.DatabaseError:
        return True
    text = str(e)
    # What a damaged schema or record reads as: tables or columns gone, text that is not UTF-8.
    return text.startswith(("malformed", "no such table", "no such column", "Could not decode")) or "malformed" in text


class _ChainLock(WriterLock):
    def __init__(self, path: str, chain: int) -> None:
        self._path, self._chain, self._held = path, chain, True

    def check(self) -> None:
        if (self._path, self._chain) in _lost_locks:
            raise ChainLockedError(
                "the chain's writer lock was not inherited by this process (forked while its parent keeps the chain"
                " to itself): open the engine again once it is free"
            )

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
            lost = (self._path, self._chain) in _lost_locks
            _lost_locks.discard((self._path, self._chain))
            if fd >= 0 and not lost:
                fcntl.lockf(fd, fcntl.LOCK_UN, 1, self._chain)
            if not held:
                if fd >= 0:
                    os.close(fd)
                del _lock_files[self._path]


class _NoLock(WriterLock):
    """The writer lock of a read-only store: nothing to take, since nothing is written."""

    def release(self) -> None:
        pass


def fork_prepare() -> None:
    _locks_guard.acquire()


def fork_done(child: bool) -> None:
    """After a fork, in the parent (nothing to do) or in the child: the locks its table names are
    taken again, as this process's own."""
    try:
        if child:
            for path, (fd, held) in _lock_files.items():
                for chain, count in held.items():
                    if fd < 0 or (path, chain) in _lost_locks:
                        continue
                    try:
                        fcntl.lockf(fd, (fcntl.LOCK_EX if count < 0 else fcntl.LOCK_SH) | fcntl.LOCK_NB, 1, chain)
                    except OSError:
                        _lost_locks.add((path, chain))
    finally:
        _locks_guard.release()


def _read_only_error(text: str) -> bool:
    return "readonly" in text or "read-only" in text or "unable to open database file" in text


def _identity(path: str) -> tuple[int, int] | None:
    try:
        st = os.stat(path)
    except OSError:
        return None
    return st.st_dev, st.st_ino


class SQLiteBackend(SQLBackend):
    _unindexed = " NOT INDEXED"

    def __init__(self, path: str, *, sync: str = "full", timeout: float = 5.0, readonly: bool = False) -> None:
        if sync not in SYNC_MODES:
            raise ValueError(f"sync must be 'full', 'normal' or 'off', not {sync!r}")
        self.location = path
        self._names = {}
        self._memory = path == ":memory:"
        self._sync, self._timeout = sync, timeout
        self._mutex = threading.RLock()
        self._db: sqlite3.Connection | None = None
        # Group commit: rows written without a sync of their own (numbered), the number of the
        # last made durable, and one sync at a time.
        self._written = 0
        self._durable = 0
        self._syncing = threading.Lock()
        self._log_named = False
        # Why the store takes no more operations (its file gone from under it), once it does not.
        self._broken: str | None = None
        # A file that cannot be written (a read-only file, directory or mount) is opened for reading.
        self.readonly = readonly
        if not self._memory and not readonly and os.path.exists(path):
            directory = os.path.dirname(os.path.abspath(path))
            if not os.access(path, os.W_OK) or not os.access(directory, os.W_OK):
                self.readonly = True
                self._why_readonly = "its file cannot be written"
        if readonly:
            self._why_readonly = "it was opened with readonly=True"
        if self.readonly and not os.path.exists(path):
            raise StoreError(f"cannot open the store {path!r} for reading: there is no such file")
        try:
            db = self._open_schema()
        except StoreError as e:
            # What a read-only mount answers to a writer (the permissions do not tell root).
            cause = str(e.__cause__ or "")
            if self.readonly or self._memory or not os.path.exists(path) or not _read_only_error(cause):
                raise
            self.readonly, self._why_readonly = True, "its file cannot be written"
            db = self._open_schema()
        self._db = db
        # The file this store was opened on: a commit is acknowledged only while the path still
        # names it (not deleted, moved or replaced under the open store).
        self._file = None if self._memory else _identity(path)
        self._watched = self.changes()
        _live.add(self)

    def _open_schema(self) -> sqlite3.Connection:
        # Another process's writer may hold the file for a moment (a commit, a checkpoint, the
        # log's recovery) where SQLite answers "locked" without waiting: tried again for as long
        # as the store waits for a lock, and never taken for damage.
        deadline = time.monotonic() + self._timeout
        while True:
            try:
                return self._open_schema_once()
            except (StoreError, sqlite3.Error) as e:
                cause = e if isinstance(e, sqlite3.Error) else e.__cause__
                if not (isinstance(cause, sqlite3.Error) and _is_busy(cause)):
                    raise
                if time.monotonic() >= deadline:
                    raise StoreError(f"cannot open the store {self.location!r}: {cause}") from cause
            time.sleep(0.01)

    def _open_schema_once(self) -> sqlite3.Connection:
        db = self._connect()
        try:
            if self.readonly:
                self._check_schema(db)
            else:
                self._migrate(db, MIGRATIONS)
        except sqlite3.OperationalError as e:
            db.close()
            if _read_only_error(str(e)):
                raise StoreError(f"cannot open the store {self.location!r}: {e}") from e
            raise CorruptStoreError(f"{self.location!r} is not a norva store or is damaged: {e}") from e
        except (sqlite3.DatabaseError, UnicodeDecodeError) as e:
            db.close()
            raise CorruptStoreError(f"{self.location!r} is not a norva store or is damaged: {e}") from e
        except BaseException:
            db.close()
            raise
        return db

    def _connect(self) -> sqlite3.Connection:
        path = self.location
        try:
            if self.readonly:
                # A WAL file's shared memory cannot be made where nothing can be written: then the
                # file is read as it is (nothing else can be writing it either).
                uri = f"file:{urllib.parse.quote(os.path.abspath(path))}?mode=ro"
                db = sqlite3.connect(
                    uri, uri=True, isolation_level=None, check_same_thread=False, timeout=self._timeout
                )
                try:
                    db.execute("SELECT count(*) FROM sqlite_master").fetchone()
                except sqlite3.OperationalError:
                    db.close()
                    db = sqlite3.connect(
                        uri + "&immutable=1",
                        uri=True,
                        isolation_level=None,
                        check_same_thread=False,
                        timeout=self._timeout,
                    )
            else:
                db = sqlite3.connect(path, isolation_level=None, check_same_thread=False, timeout=self._timeout)
        except sqlite3.Error as e:
            raise StoreError(f"cannot open the store {path!r}: {e}") from e
        try:
            if not self._memory and not self.readonly:
                mode = db.execute("PRAGMA journal_mode=WAL").fetchone()[0]
                if str(mode).lower() != "wal":
                    raise StoreError(f"cannot open the store {path!r}: WAL mode refused ({mode})")
            db.execute(f"PRAGMA synchronous={SYNC_MODES[self._sync]}")
            # Checks each b-tree cell's size as it is read: damage found there, not past it.
            db.execute("PRAGMA cell_size_check=ON")
        except (sqlite3.DatabaseError, UnicodeDecodeError) as e:
            db.close()
            raise CorruptStoreError(f"{path!r} is not a norva store or is damaged: {e}") from e
        except BaseException:
            db.close()
            raise
        return db

    def _check_schema(self, db: sqlite3.Connection) -> None:
        try:
            found = self._schema_number(db)
        except sqlite3.OperationalError:
            found = None
        if found is None:
            raise CorruptStoreError(f"{self.location!r} is not a norva store (it has no schema_version)")
        if found != SCHEMA_VERSION:
            raise StoreError(
                f"the store {self.location!r} has schema version {found}, and this norva reads {SCHEMA_VERSION}: "
                + (
                    "open it once where it can be written, to bring it up to date"
                    if found < SCHEMA_VERSION
                    else "open it with a newer norva"
                )
            )

    # ---- plumbing ----------------------------------------------------------------------------

    def _foreign_tables(self, db: sqlite3.Connection) -> str | None:
        if db.execute("SELECT count(*) FROM sqlite_master").fetchone()[0] > 1:
            return f"{self.location!r} is an SQLite database, but not a norva store"
        return None

    def _conn(self) -> sqlite3.Connection:
        if self._broken is not None:
            raise StoreError(self._broken)
        if self._db is None:
            if self._closed:
                raise StoreError(f"the store {self.location!r} is closed")
            # Closed before a fork (see fork_prepare): opened again on first use, on either side.
            self._db = self._connect()
            self._check_file()
        return self._db

    _closed = False

    def _run(self, what: Callable[[sqlite3.Connection], _T]) -> _T:
        with self._mutex:
            db = self._conn()
            try:
                return what(db)
            except sqlite3.Error as e:
                if _is_damage(e):
                    raise CorruptStoreError(f"the store {self.location!r} is damaged: {e}") from e
                raise StoreError(f"the store {self.location!r}: {e}") from e
            except UnicodeDecodeError as e:  # a text of the file that is not UTF-8
                raise CorruptStoreError(f"the store {self.location!r} is damaged: {e}") from e

    def chain_absent(self, name: str) -> None:
        # The index of names said no: the table itself is read to be sure (only where a chain
        # is reported missing, so it costs nothing on the way to an existing one).
        row = self._first("SELECT id FROM chains NOT INDEXED WHERE name = ?", (name,))
        if row is not None:
            raise CorruptStoreError(
                f"the store {self.location!r} is damaged: its index of chain names lacks the chain {name!r}"
            )

    def _check_file(self) -> None:
        """Raise StoreError (and take no more operations) when the path no longer names the file
        this store was opened on."""
        if self._memory:
            return
        now = _identity(self.location)
        if now == self._file:
            return
        what = "deleted or moved" if now is None else "replaced by another file"
        self._broken = (
            f"the store {self.location!r} was {what} while it was open: nothing more is written to it (open it again)"
        )
        raise StoreError(self._broken)

    def _writable(self, what: str) -> None:
        if self.readonly:
            raise StoreError(f"the store {self.location!r} is open read-only ({self._why_readonly}): {what} is refused")

    def _file_check(self) -> list[str]:
        def check(db: sqlite3.Connection) -> list[str]:
            return [str(r[0]) for r in db.execute("PRAGMA integrity_check") if r[0] != "ok"]

        return self._run(check)

    @contextmanager
    def _consistent_read(self, db: sqlite3.Connection) -> Iterator[None]:
        db.execute("BEGIN")
        try:
            yield
        finally:
            db.execute("COMMIT")

    def _prefix_match(self, column: str, prefix: str) -> tuple[str, tuple[Any, ...]]:
        # A range of the column's order (texts compare by their UTF-8 bytes, which is the order
        # of their code points): from the prefix up to the first text past every text that
        # starts with it, its last character that is not the greatest one incremented. An
        # index on the column serves it.
        end = prefix_end(prefix)
        if end is None:
            return f"{column} >= ?", (prefix,)
        return f"{column} >= ? AND {column} < ?", (prefix, end)

    @contextmanager
    def _write_transaction(self, db: sqlite3.Connection, chain: int | None) -> Iterator[None]:
        if chain is not None:
            self._writable("writing")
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

    def set_meta(self, key: str, value: str) -> None:
        self._writable(f"setting {key!r}")
        super().set_meta(key, value)

    def create_chain(self, name: str, origin: tuple[str, int] | None) -> ChainInfo:
        self._writable(f"creating the chain {name!r}")

        def create(db: sqlite3.Connection) -> ChainInfo:
            now = time.time()
            with self._write_transaction(db, None):
                try:
                    cur = db.execute(
                        "INSERT INTO chains (name, created, origin_chain, origin_version) VALUES (?, ?, ?, ?)",
                        (name, now, *(origin or (None, None))),
                    )
                except sqlite3.IntegrityError:
                    raise StoreError(f"the store already has a chain named {name!r}") from None
                chain = int(cur.lastrowid or 0)
                db.execute(
                    "UPDATE chains SET sum = ? WHERE id = ?",
                    (chain_sum(chain, name, now, *(origin or (None, None))), chain),
                )
            self._names[chain] = name
            return ChainInfo(chain, name, now, origin)

        return self._run(create)

    def lock_writer(self, chain: ChainInfo, exclusive: bool) -> WriterLock:
        if self.readonly:
            return _NoLock()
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
        *,
        durable: bool = True,
    ) -> int | None:
        self._writable(f"storing version {row.version}")
        # Group commit: written to the log without its own sync, and made durable, with every
        # row written before it, by the one sync of make_durable that covers it.
        deferred = not durable and self.defers
        # One statement appends on the expected head only; without a snapshot or messages it is
        # its own SQLite transaction, which keeps the common commit to a single call.
        insert = (
            "INSERT INTO versions (chain, version, time, process, delta, tag, prev, sum) SELECT ?, ?, ?, ?, ?, ?, ?, ?"
            " WHERE (SELECT max(version) FROM versions WHERE chain = ?) IS ?"
        )
        total = version_sum(chain, row.version, expected_head, row.time, row.process, row.tag, row.delta)
        values = (
            chain, row.version, row.time, row.process, row.delta, row.tag, expected_head, total, chain, expected_head,
        )  # fmt: skip

        def append(db: sqlite3.Connection) -> int | None:
            if deferred:
                db.execute("PRAGMA synchronous=NORMAL")
                try:
                    write(db)
                finally:
                    db.execute(f"PRAGMA synchronous={SYNC_MODES[self._sync]}")
            else:
                write(db)
            # Written: acknowledged only if the file written is still the one the path names (a
            # file deleted, moved or replaced under the store takes the commit with it). One
            # stat after the write is enough: a commit written to a file no longer there is not
            # acknowledged, and the store takes nothing more.
            self._check_file()
            if not deferred:
                return None
            self._written += 1
            return self._written

        def write(db: sqlite3.Connection) -> None:
            if snapshot is None and not messages:
                if db.execute(insert, values).rowcount != 1:
                    raise HeadMovedError(f"the chain's head is no longer {expected_head}")
            else:
                with self._write_transaction(db, chain):
                    if db.execute(insert, values).rowcount != 1:
                        raise HeadMovedError(f"the chain's head is no longer {expected_head}")
                    if snapshot is not None:
                        db.execute(
                            "INSERT OR REPLACE INTO snapshots VALUES (?, ?, ?, ?)",
                            (chain, row.version, snapshot, snapshot_sum(chain, row.version, snapshot)),
                        )
                    if messages:
                        db.executemany(
                            "INSERT INTO outbox (chain, version, topic, payload, sum) VALUES (?, ?, ?, ?, ?)",
                            [
                                (chain, row.version, topic, payload, message_sum(chain, row.version, topic, payload))
                                for topic, payload in messages
                            ],
                        )

        return self._run(append)

    @property
    def defers(self) -> bool:  # type: ignore[override]
        # Only where each commit would sync on its own: "normal" and "off" sync none.
        return self._sync == "full" and not self._memory and not self.readonly

    def is_durable(self, ticket: int) -> bool:
        return self._durable >= ticket

    def make_durable(self, ticket: int) -> None:
        if self._durable >= ticket:
            return
        with self._syncing:
            if self._durable >= ticket:
                return  # the sync another waiter made covered it
            if self._broken is not None:
                raise StoreError(self._broken)
            # Every row written so far is in the log: one sync of the log makes them all durable.
            covered = self._written
            try:
                self._sync_log()
            except OSError as e:
                # What the log held may be lost: nothing more is acknowledged from this store.
                self._broken = f"the store {self.location!r} could not make its commits durable ({e}): open it again"
                raise StoreError(self._broken) from e
            self._durable = max(self._durable, covered)

    def _sync_log(self) -> None:
        """Sync the write-ahead log to the disk: what SQLite's ``synchronous=FULL`` does at each
        commit, done once for the commits written since the last sync. The log stays while this
        store's connection is open (SQLite removes it when its last connection closes, after
        copying it into the database and syncing that): the connection is only closed after a
        sync (close, fork)."""
        try:
            fd = os.open(self.location + "-wal", os.O_RDONLY)
        except FileNotFoundError:
            # Copied into the database file and removed: that file holds the commits.
            fd = os.open(self.location, os.O_RDONLY)
        try:
            os.fdatasync(fd)
        finally:
            os.close(fd)
        if not self._log_named:
            # The log file's own name, made when it was created, must outlive a crash too.
            folder = os.open(os.path.dirname(os.path.abspath(self.location)), os.O_RDONLY)
            try:
                os.fsync(folder)
            finally:
                os.close(folder)
            self._log_named = True

    def _sync_written(self) -> None:
        """Make what was written durable before the connection closes (close, fork)."""
        if self._durable < self._written and self._broken is None:
            try:
                self.make_durable(self._written)
            except StoreError:
                pass  # said to the runs that wait for it, and by every later operation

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

    def prune(self, chain: int, keep_from: int, snapshot: bytes | None) -> int:
        self._writable("pruning")
        return super().prune(chain, keep_from, snapshot)

    def vacuum(self) -> None:
        self._writable("vacuuming")

        def vacuum(db: sqlite3.Connection) -> None:
            db.execute("VACUUM")
            if not self._memory:
                db.execute("PRAGMA wal_checkpoint(TRUNCATE)")

        self._run(vacuum)

    def close(self) -> None:
        self._sync_written()
        with self._mutex:
            self._closed = True
            if self._db is not None:
                self._db.close()
                self._db = None
        _live.discard(self)

    # ---- fork --------------------------------------------------------------------------------

    def fork_prepare(self) -> None:
        # No SQLite connection may be carried across a fork: its process-wide table of file
        # locks would be copied into the child, where the locks do not exist. The connection is
        # closed (when no thread is inside it) and each side opens a new one on first use.
        self._sync_written()
        self._syncing.acquire()  # no sync in flight on either side
        self._mutex.acquire()
        if self._db is not None and not self._memory and not self._db.in_transaction:
            self._db.close()
            self._db = None
            self._log_named = False

    def fork_done(self, child: bool) -> None:
        if child and self._db is not None and not self._memory:
            # The forking thread was inside a transaction of this connection: the child never
            # uses it (the parent goes on with it).
            self._db = None
            self._broken = (
                f"the store {self.location!r} was inside a database transaction when this process was forked: "
                "open it again in this process"
            )
        if child:
            self._watched = -1  # the counter of a new connection: whatever it reads is news
        self._mutex.release()
        self._syncing.release()


# The backends open in this process, closed around a fork (see SQLiteBackend.fork_prepare).
_live: weakref.WeakSet[SQLiteBackend] = weakref.WeakSet()


def prefix_end(prefix: str) -> str | None:
    """The least text greater than every text that starts with ``prefix`` (in code point order),
    or None when there is none (the prefix is all U+10FFFF)."""
    chars = list(prefix)
    while chars:
        last = ord(chars.pop())
        if last < 0x10FFFF:
            nxt = last + 1
            if 0xD800 <= nxt <= 0xDFFF:  # no text holds a lone surrogate: skip them
                nxt = 0xE000
            return "".join(chars) + chr(nxt)
    return None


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
                    "SELECT id, version, topic, payload, attempts, sum FROM outbox"
                    " WHERE chain = ? AND dead = 0 AND claimed_by IS NULL ORDER BY id LIMIT 1",
                    (self._chain,),
                ).fetchone()
                if r is None:
                    return None
                message = self._backend._message(self._chain, r)
                db.execute("UPDATE outbox SET claimed_by = ? WHERE id = ?", (self._me, r[0]))
            self._held.add(message.id)
            return message

        return self._backend._run(claim)

    def delivered(self, message: StoredMessage) -> None:
        self._backend._run(lambda db: db.execute("DELETE FROM outbox WHERE id = ?", (message.id,)))
        self._held.discard(message.id)

    def failed(self, message: StoredMessage, dead: bool) -> None:
        self._backend._run(
            lambda db: db.execute(
                "UPDATE outbox SET attempts = attempts + 1, dead = ?, claimed_by = NULL, sum = ? WHERE id = ?",
                (
                    int(dead),
                    message_sum(self._chain, message.version, message.topic, message.payload, int(dead)),
                    message.id,
                ),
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
