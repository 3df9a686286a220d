"""What the SQL backends share: the reads of the tables both keep, written once.

Both backends keep the same tables (``meta``, ``chains``, ``versions``, ``snapshots``, ``outbox``
and ``schema_version``) and talk to them through a DB-API connection: the statements here are
written with ``?`` placeholders, which :meth:`SQLBackend._sql` turns into the connection's own.
What differs, each backend keeps: how it opens and migrates, appends and locks, and how it waits
for the commits of others.

Every record carries a checksum (the ``sum`` column, see :func:`record_sum`) of its key, its
fields and its bytes, checked on every read: a record that does not match raises
:class:`CorruptStoreError` naming it, so damage is never returned as data. A version also keeps
the version it was built on (``prev``), which links each version to the one before it: a
version missing from the middle of a chain, or a chain read from a snapshot whose versions are
gone, is told from one that was never committed. The mutable columns of a message (its
attempts, its claim, whether it is dead) and a chain's ``head`` are not summed: the head is
checked against the chain's newest version instead.
"""

from __future__ import annotations

import abc
import functools
from collections.abc import Callable, Iterator
from contextlib import AbstractContextManager
from typing import Any, TypeVar

import norva_core
from norva.store.backend import (
    Backend,
    ChainInfo,
    CorruptStoreError,
    Damage,
    LoadPlan,
    StoredMessage,
    StoreError,
    VersionRow,
    record_sum,
)

__all__ = ["Migration", "SQLBackend", "chain_sum", "message_sum", "meta_sum", "snapshot_sum", "version_sum"]

_T = TypeVar("_T")

# One step of a schema's migrations: statements, or a function of the backend and its connection
# for what SQL alone cannot do (the checksums of the rows already there).
Migration = list[str | Callable[[Any, Any], None]]

_CHAIN = "SELECT id, name, created, origin_chain, origin_version, sum FROM chains"
_ROW = "SELECT version, time, process, delta, tag, prev, sum FROM versions"
# Below every version number, so that a range from it leaves no row out (not even one whose
# number damage made negative, which then fails its checksum).
_BEFORE_ALL = -(2**63)
_MESSAGE = "SELECT id, version, topic, payload, attempts, sum, dead FROM outbox"


@functools.cache
def _format_placeholders(sql: str) -> str:
    return sql.replace("?", "%s")


def chain_sum(id: int, name: str, created: float, origin_chain: str | None, origin_version: int | None) -> int:  # noqa: A002
    return record_sum(("c", id, name, created, origin_chain, origin_version))


# record_sum(("v", chain, version, prev, time, process, tag), delta), computed by the extension:
# every version read is checked with it, so a history or a diff that reads a thousand versions pays
# it a thousand times (a quarter of the cost in Python, without the tuple and the hasher object).
version_sum = norva_core._version_sum


def snapshot_sum(chain: int, version: int, state: bytes) -> int:
    return record_sum(("s", chain, version), state)


def message_sum(chain: int, version: int, topic: str, payload: bytes, dead: int = 0) -> int:
    return record_sum(("m", chain, version, topic, dead), payload)


def meta_sum(key: str, value: str) -> int:
    return record_sum(("k", key, value))


def _matches(expected: Callable[[], int], found: Any) -> bool:
    """Whether a record's stored checksum ``found`` is the one its fields make; a field of a type
    no record holds (damage that changed a value's type) does not match either."""
    try:
        return type(found) is int and expected() == found
    except (TypeError, ValueError, AttributeError, UnicodeError):
        return False


class SQLBackend(Backend):
    # The connection's placeholder style: "qmark" (?) or "format" (%s).
    paramstyle = "qmark"
    # Chain ids to names, as read: what a damaged record is reported as.
    _names: dict[int, str]
    # How a read of the outbox does without its index, where the database has a way to say it:
    # the list of a chain's messages is read from the table itself, so that an index that lost
    # a message cannot hide it (the outbox holds only what waits, and the dead letters).
    _unindexed = ""

    @abc.abstractmethod
    def _run(self, what: Callable[[Any], _T]) -> _T:
        """``what(connection)`` under the backend's lock, its database errors made StoreErrors."""

    @abc.abstractmethod
    def _consistent_read(self, db: Any) -> AbstractContextManager[None]:
        """A read of several statements that sees one state of the database."""

    @abc.abstractmethod
    def _prefix_match(self, column: str, prefix: str) -> tuple[str, tuple[Any, ...]]:
        """A condition on ``column`` true of the texts that start with ``prefix``, and its arguments."""

    @abc.abstractmethod
    def _write_transaction(self, db: Any, chain: int | None) -> AbstractContextManager[None]:
        """A transaction that writes ``chain`` (or, for None, the schema), alone among writers
        of it: committed at the end, rolled back on an error."""

    @abc.abstractmethod
    def _foreign_tables(self, db: Any) -> str | None:
        """Why the database, holding no store yet, is not one to make a store in (it holds other
        tables), or None."""

    def _file_check(self) -> list[str]:
        """What the database's own check of its file finds wrong (nothing, where it has none)."""
        return []

    # ---- the schema --------------------------------------------------------------------------

    def _schema_number(self, db: Any) -> int | None:
        row = db.execute("SELECT version FROM schema_version").fetchone()
        return None if row is None else int(row[0])

    def _migrate(self, db: Any, migrations: list[tuple[int, Migration]]) -> None:
        """Create the tables, or bring an older schema up to date (each entry of ``migrations``
        brings it from the number before to its own)."""
        newest = migrations[-1][0]
        with self._write_transaction(db, None):
            db.execute("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)")
            found = self._schema_number(db)
            current = 0 if found is None else found
            if current > newest:
                raise StoreError(
                    f"the store {self.location!r} has schema version {current}, newer than this norva's "
                    f"{newest}: open it with a newer norva"
                )
            if current == 0 and (why := self._foreign_tables(db)) is not None:
                raise CorruptStoreError(why)
            for number, steps in migrations:
                if number > current:
                    for step in steps:
                        if isinstance(step, str):
                            db.execute(step)
                        else:
                            step(self, db)
            if found is None:
                db.execute(self._sql("INSERT INTO schema_version VALUES (?)"), (newest,))
            elif current < newest:
                db.execute(self._sql("UPDATE schema_version SET version = ?"), (newest,))

    def _add_sums(self, db: Any) -> None:
        """The migration step that links and sums the rows an older schema wrote (each version's
        ``prev`` is the chain's version before it)."""
        db.execute(
            "UPDATE versions SET prev = (SELECT max(v.version) FROM versions v"
            " WHERE v.chain = versions.chain AND v.version < versions.version)"
        )
        q = self._sql
        for key, value in db.execute("SELECT key, value FROM meta").fetchall():
            db.execute(q("UPDATE meta SET sum = ? WHERE key = ?"), (meta_sum(key, value), key))
        for r in db.execute("SELECT id, name, created, origin_chain, origin_version FROM chains").fetchall():
            db.execute(q("UPDATE chains SET sum = ? WHERE id = ?"), (chain_sum(*r), r[0]))
        for chain, version, prev, time, process, tag in db.execute(
            "SELECT chain, version, prev, time, process, tag FROM versions"
        ).fetchall():
            (delta,) = db.execute(
                q("SELECT delta FROM versions WHERE chain = ? AND version = ?"), (chain, version)
            ).fetchone()
            db.execute(
                q("UPDATE versions SET sum = ? WHERE chain = ? AND version = ?"),
                (version_sum(chain, version, prev, time, process, tag, bytes(delta)), chain, version),
            )
        for chain, version in db.execute("SELECT chain, version FROM snapshots").fetchall():
            (state,) = db.execute(
                q("SELECT state FROM snapshots WHERE chain = ? AND version = ?"), (chain, version)
            ).fetchone()
            db.execute(
                q("UPDATE snapshots SET sum = ? WHERE chain = ? AND version = ?"),
                (snapshot_sum(chain, version, bytes(state)), chain, version),
            )
        for id_, chain, version, topic, payload, dead in db.execute(
            "SELECT id, chain, version, topic, payload, dead FROM outbox"
        ).fetchall():
            db.execute(
                q("UPDATE outbox SET sum = ? WHERE id = ?"),
                (message_sum(chain, version, topic, bytes(payload), dead), id_),
            )

    def _sql(self, sql: str) -> str:
        return sql if self.paramstyle == "qmark" else _format_placeholders(sql)

    def _all(self, sql: str, args: tuple[Any, ...] | list[Any] = ()) -> list[Any]:
        q = self._sql(sql)
        return self._run(lambda db: db.execute(q, args).fetchall())

    def _first(self, sql: str, args: tuple[Any, ...] = ()) -> Any:
        q = self._sql(sql)
        return self._run(lambda db: db.execute(q, args).fetchone())

    def _number(self, sql: str, args: tuple[Any, ...]) -> int | None:
        row = self._first(sql, args)
        if row is None or row[0] is None:
            return None
        if type(row[0]) is not int:
            raise CorruptStoreError(f"the store {self.location!r} is damaged: a version number reads {row[0]!r}")
        return row[0]

    # ---- checked records ---------------------------------------------------------------------

    def _chain_name(self, chain: int) -> str:
        name = self._names.get(chain)
        return f"#{chain}" if name is None else repr(name)

    def _damaged(self, what: str) -> CorruptStoreError:
        return CorruptStoreError(f"the store {self.location!r} is damaged: {what} does not match its checksum")

    def _chain_info(self, r: Any) -> ChainInfo:
        if not _matches(lambda: chain_sum(r[0], r[1], r[2], r[3], r[4]), r[5]):
            raise self._damaged(f"the record of the chain {r[1]!r}")
        info = ChainInfo(r[0], r[1], r[2], None if r[3] is None else (r[3], r[4]))
        self._names[info.id] = info.name
        return info

    def _version_row(self, chain: int, r: Any, snapshot: bool = False) -> VersionRow:
        # What _matches does, inline: this runs for every version read.
        try:
            ok = type(r[6]) is int and version_sum(chain, r[0], r[5], r[1], r[2], r[4], r[3]) == r[6]
        except (TypeError, ValueError, AttributeError, UnicodeError):
            ok = False
        if not ok:
            raise self._damaged(f"version {r[0]!r} of the chain {self._chain_name(chain)}")
        return VersionRow.read(r[0], r[1], r[2], bytes(r[3]), r[4], snapshot, r[5])

    def _snapshot(self, chain: int, version: Any, state: Any, found: Any) -> bytes:
        if not _matches(lambda: snapshot_sum(chain, version, bytes(state)), found):
            raise self._damaged(f"the snapshot of version {version!r} of the chain {self._chain_name(chain)}")
        return bytes(state)

    def _message(self, chain: int, r: Any) -> StoredMessage:
        """A row of :data:`_MESSAGE`, or of its first six columns for a message not dead (its
        ``attempts`` and claim are not summed: they move with every dispatch)."""
        dead = r[6] if len(r) > 6 else 0
        if not _matches(lambda: message_sum(chain, r[1], r[2], bytes(r[3]), dead), r[5]) or type(r[4]) is not int:
            raise self._damaged(f"message {r[0]!r} of version {r[1]!r} of the chain {self._chain_name(chain)}")
        return StoredMessage(r[0], r[1], r[2], bytes(r[3]), r[4])

    def _linked(self, chain: int, older: VersionRow, newer: VersionRow) -> None:
        if newer.prev != older.version:
            raise CorruptStoreError(
                f"the store {self.location!r} is damaged: the chain {self._chain_name(chain)} lacks the versions"
                f" between {older.version} and {newer.version} (version {newer.version} was built on {newer.prev})"
            )

    # ---- meta and chains ---------------------------------------------------------------------

    def get_meta(self, key: str) -> str | None:
        row = self._first("SELECT value, sum FROM meta WHERE key = ?", (key,))
        if row is None:
            return None
        if not _matches(lambda: meta_sum(key, row[0]), row[1]):
            raise self._damaged(f"its setting {key!r}")
        return str(row[0])

    def set_meta(self, key: str, value: str) -> None:
        self._all(
            "INSERT INTO meta VALUES (?, ?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value,"
            " sum = excluded.sum RETURNING key",
            (key, value, meta_sum(key, value)),
        )

    def chain(self, name: str) -> ChainInfo | None:
        row = self._first(f"{_CHAIN} WHERE name = ?", (name,))
        if row is None:
            return None
        info = self._chain_info(row)
        if info.name != name:
            raise self._damaged(f"the record of the chain {name!r}")
        return info

    def chains(self, prefix: str | None = None) -> list[ChainInfo]:
        if prefix:
            where, args = self._prefix_match("name", prefix)
            rows = self._all(f"{_CHAIN} WHERE {where} ORDER BY id", args)
        else:
            rows = self._all(f"{_CHAIN} ORDER BY id")
        return [self._chain_info(r) for r in rows]

    # ---- versions ----------------------------------------------------------------------------

    def head(self, chain: int) -> int | None:
        # The head kept on the chain's row moves with every append, in its transaction: a newest
        # version that differs from it is a version lost, or one that should not be there.
        row = self._first(
            "SELECT head, (SELECT max(version) FROM versions WHERE chain = ?) FROM chains WHERE id = ?", (chain, chain)
        )
        if row is None:
            return None
        if row[0] != row[1] or (row[1] is not None and type(row[1]) is not int):
            raise CorruptStoreError(
                f"the store {self.location!r} is damaged: the chain {self._chain_name(chain)} has version "
                f"{row[1]!r} as its newest, but {row[0]!r} as its head"
            )
        return row[1]

    def heads(self, chains: list[int]) -> dict[int, int | None]:
        found: dict[int, int | None] = dict.fromkeys(chains)
        for start in range(0, len(chains), 500):
            part = chains[start : start + 500]
            rows = self._all(
                f"SELECT chain, max(version) FROM versions WHERE chain IN ({','.join('?' * len(part))}) GROUP BY chain",
                part,
            )
            found.update((int(c), int(v)) for c, v in rows)
        return found

    def oldest(self, chain: int) -> int | None:
        return self._number("SELECT min(version) FROM versions WHERE chain = ?", (chain,))

    def first_since(self, chain: int, time: float) -> int | None:
        return self._number("SELECT min(version) FROM versions WHERE chain = ? AND time >= ?", (chain, time))

    def since_snapshot(self, chain: int) -> tuple[int, int]:
        row = self._first(
            "SELECT count(*), coalesce(sum(length(delta)), 0) FROM versions WHERE chain = ? AND version >"
            " coalesce((SELECT max(version) FROM snapshots WHERE chain = ?), -1)",
            (chain, chain),
        )
        return int(row[0]), int(row[1])

    def snapshot_version(self, chain: int, version: int) -> int | None:
        r = self._first("SELECT max(version) FROM snapshots WHERE chain = ? AND version <= ?", (chain, version))
        return None if r is None or r[0] is None else int(r[0])

    def plan(self, chain: int, version: int) -> LoadPlan:
        snapshot_sql = self._sql(
            "SELECT version, state, sum FROM snapshots WHERE chain = ? AND version <= ? ORDER BY version DESC LIMIT 1"
        )
        rows_sql = self._sql(f"{_ROW} WHERE chain = ? AND version > ? AND version <= ? ORDER BY version")
        next_sql = self._sql(f"{_ROW} WHERE chain = ? AND version > ? ORDER BY version LIMIT 1")
        newest_sql = self._sql("SELECT max(version) FROM versions WHERE chain = ?")

        def plan(db: Any) -> tuple[Any, list[Any], Any]:
            # One state of the database for all reads: a prune between them cannot split them.
            with self._consistent_read(db):
                snap = db.execute(snapshot_sql, (chain, version)).fetchone()
                after = _BEFORE_ALL if snap is None else snap[0]
                rows = db.execute(rows_sql, (chain, after, version)).fetchall()
                following = newest = None
                if not rows or rows[-1][0] != version:
                    following = db.execute(next_sql, (chain, version)).fetchone()
                    if following is None:
                        newest = db.execute(newest_sql, (chain,)).fetchone()[0]
            if following is None and newest is not None and (type(newest) is not int or newest > version):
                raise CorruptStoreError(
                    f"the store {self.location!r} is damaged: the chain {self._chain_name(chain)} has version "
                    f"{newest!r} as its newest, but none after {version} can be read"
                )
            return snap, rows, following

        snap, raw, following = self._run(plan)
        state = None if snap is None else self._snapshot(chain, snap[0], snap[1], snap[2])
        rows = [self._version_row(chain, r) for r in raw]
        # Each row must be built on the one before it, the first on the snapshot (or, without
        # one, be the chain's first version): anything else is a version lost.
        start = None if snap is None else snap[0]
        if rows and rows[0].prev != start:
            raise CorruptStoreError(
                f"the store {self.location!r} is damaged: the chain {self._chain_name(chain)} lacks the versions"
                f" before {rows[0].version} (built on {rows[0].prev}), "
                + ("and has no snapshot to start from" if snap is None else f"after its snapshot of version {start}")
            )
        for older, newer in zip(rows, rows[1:], strict=False):
            self._linked(chain, older, newer)
        if following is not None and (rows or snap is not None):
            # The version asked for is not kept: the version after it says whether it ever was
            # (built on the last one read: no; on a later one: it was, and is lost). Below the
            # oldest version kept, nothing is read to tell.
            nxt = self._version_row(chain, following)
            last = rows[-1].version if rows else start
            if nxt.prev != last:
                raise CorruptStoreError(
                    f"the store {self.location!r} is damaged: the chain {self._chain_name(chain)} lacks version "
                    f"{nxt.prev} (version {nxt.version} was built on it)"
                )
        return LoadPlan(start, state, rows)

    def row(self, chain: int, version: int) -> VersionRow | None:
        r = self._first(f"{_ROW} WHERE chain = ? AND version = ?", (chain, version))
        return None if r is None else self._version_row(chain, r)

    def rows(self, chain: int, limit: int | None, since: int | None, before: int | None = None) -> list[VersionRow]:
        sql = f"{_ROW} WHERE chain = ? AND version > ?"
        args: tuple[Any, ...] = (chain, -1 if since is None else since)
        if before is not None:
            sql, args = sql + " AND version < ?", (*args, before)
        sql += " ORDER BY version DESC"
        if limit is not None:
            sql, args = sql + " LIMIT ?", (*args, limit)
        rows = [self._version_row(chain, r) for r in self._all(sql, args)]
        for newer, older in zip(rows, rows[1:], strict=False):
            self._linked(chain, older, newer)
        return rows

    def tagged(self, chain: int, prefix: str) -> list[VersionRow]:
        where, args = self._prefix_match("tag", prefix)
        rows = self._all(f"{_ROW} WHERE chain = ? AND {where} ORDER BY version", (chain, *args))
        return [self._version_row(chain, r) for r in rows]

    def last_tagged(self, chain: int, prefix: str) -> VersionRow | None:
        where, args = self._prefix_match("tag", prefix)
        r = self._first(f"{_ROW} WHERE chain = ? AND {where} ORDER BY version DESC LIMIT 1", (chain, *args))
        return None if r is None else self._version_row(chain, r)

    def sizes(self, chains: list[int]) -> dict[int, tuple[int, int, float | None]]:
        found: dict[int, tuple[int, int, float | None]] = dict.fromkeys(chains, (0, 0, None))
        for start in range(0, len(chains), 500):
            part = chains[start : start + 500]
            marks = ",".join("?" * len(part))
            rows = self._all(
                "SELECT v.chain, count(*), sum(length(v.delta)), max(v.time),"
                " (SELECT coalesce(sum(length(s.state)), 0) FROM snapshots s WHERE s.chain = v.chain)"
                f" FROM versions v WHERE v.chain IN ({marks}) GROUP BY v.chain",
                part,
            )
            found.update((int(c), (int(n), int(b) + int(s), float(t))) for c, n, b, t, s in rows)
        return found

    def newer(self, chain: int, version: int) -> list[VersionRow]:
        raw = self._all(
            "SELECT v.version, v.time, v.process, v.delta, v.tag, v.prev, v.sum, s.version IS NOT NULL FROM versions v"
            " LEFT JOIN snapshots s ON s.chain = v.chain AND s.version = v.version"
            " WHERE v.chain = ? AND v.version > ? ORDER BY v.version",
            (chain, version),
        )
        rows = [self._version_row(chain, r, bool(r[7])) for r in raw]
        if rows and version >= 0 and rows[0].prev != version:
            oldest = self.oldest(chain)
            if oldest is not None and oldest > version + 1 and rows[0].version == oldest:
                raise StoreError(
                    f"the chain {self._chain_name(chain)} was pruned past version {version} (it keeps {oldest} and"
                    " later): open its engine again"
                )
            raise CorruptStoreError(
                f"the store {self.location!r} is damaged: the chain {self._chain_name(chain)} lacks the versions"
                f" between {version} and {rows[0].version} (built on {rows[0].prev})"
            )
        for older, newer in zip(rows, rows[1:], strict=False):
            self._linked(chain, older, newer)
        return rows

    def prune(self, chain: int, keep_from: int, snapshot: bytes | None) -> int:
        upsert = self._sql(
            "INSERT INTO snapshots VALUES (?, ?, ?, ?) ON CONFLICT (chain, version) DO UPDATE SET"
            " state = excluded.state, sum = excluded.sum"
        )
        drop_snapshots = self._sql("DELETE FROM snapshots WHERE chain = ? AND version < ?")
        drop_versions = self._sql("DELETE FROM versions WHERE chain = ? AND version < ?")

        def prune(db: Any) -> int:
            with self._write_transaction(db, chain):
                if snapshot is not None:
                    db.execute(upsert, (chain, keep_from, snapshot, snapshot_sum(chain, keep_from, snapshot)))
                db.execute(drop_snapshots, (chain, keep_from))
                return int(db.execute(drop_versions, (chain, keep_from)).rowcount)

        return self._run(prune)

    def delete_chain(self, chain: int) -> int:
        statements = [
            self._sql(f"DELETE FROM {table} WHERE chain = ?") for table in ("outbox", "snapshots", "versions")
        ]
        drop_chain = self._sql("DELETE FROM chains WHERE id = ?")

        def delete(db: Any) -> int:
            with self._write_transaction(db, chain):
                removed = [int(db.execute(statement, (chain,)).rowcount) for statement in statements]
                db.execute(drop_chain, (chain,))
            return removed[-1]

        return self._run(delete)

    # ---- committed messages ------------------------------------------------------------------

    def retry_dead(self, chain: int, ids: list[int] | None) -> int:
        if ids is not None and not ids:
            return 0
        select = self._sql(f"{_MESSAGE} WHERE chain = ? AND dead = 1 ORDER BY id")
        update = self._sql("UPDATE outbox SET dead = 0, attempts = 0, claimed_by = NULL, sum = ? WHERE id = ?")
        wanted = None if ids is None else set(ids)

        def retry(db: Any) -> int:
            with self._write_transaction(db, chain):
                rows = [r for r in db.execute(select, (chain,)).fetchall() if wanted is None or r[0] in wanted]
                for r in rows:
                    self._message(chain, r)  # a damaged dead letter is reported, not revived
                    # The dead flag is part of the record's checksum: it is made again with it.
                    db.execute(update, (message_sum(chain, r[1], r[2], bytes(r[3]), 0), r[0]))
                return len(rows)

        return self._run(retry)

    def messages(self, chain: int, dead: bool) -> list[StoredMessage]:
        # Every message of the chain is read and checked, the dead and the others: a flag that
        # damage turned is found by the checksum, not taken for a message gone.
        # So are those of no chain: damage that changed a message's chain is found here too.
        rows = self._all(
            f"{_MESSAGE}{self._unindexed} WHERE chain = ? OR chain NOT IN (SELECT id FROM chains) ORDER BY id", (chain,)
        )
        return [m for r in rows if (m := self._message(chain, r)) and r[6] == int(dead)]

    # ---- verification ------------------------------------------------------------------------

    def verify(self, chains: list[str] | None, decode: Callable[[bytes], object]) -> tuple[list[Damage], int]:
        """Every record of the store (or of the chains named), checked: the damage found, and how
        many records were read. Goes on past damage, so that all of it is listed."""
        try:
            problems = self._file_check()
        except StoreError as e:
            problems = [str(e)]
        found = [Damage(None, None, "file", why) for why in problems]
        counted = 0

        def raw(sql: str, args: tuple[Any, ...] = ()) -> Iterator[Any]:
            q = self._sql(sql)
            try:
                yield from self._run(lambda db: db.execute(q, args).fetchall())
            except StoreError as e:
                found.append(Damage(None, None, "file", str(e)))

        def decodes(data: bytes) -> str | None:
            try:
                decode(data)
            except Exception as e:  # noqa: BLE001 - whatever the codec says, it is damage
                return f"its bytes do not decode: {e}"
            return None

        if chains is None:
            for r in raw("SELECT key, value, sum FROM meta"):
                counted += 1
                key, value, found_sum = r
                if not _matches(functools.partial(meta_sum, key, value), found_sum):
                    found.append(Damage(None, None, "meta", f"the setting {r[0]!r} does not match its checksum"))
        infos: list[ChainInfo] = []
        for r in raw(f"{_CHAIN} ORDER BY id"):
            counted += 1
            try:
                info = self._chain_info(r)
            except CorruptStoreError:
                found.append(Damage(str(r[1]), None, "chain", "its record does not match its checksum"))
                continue
            if chains is None or info.name in chains:
                infos.append(info)
        for info in infos:
            c, name = info.id, info.name
            previous: VersionRow | None = None
            for r in raw(f"{_ROW} WHERE chain = ? ORDER BY version", (c,)):
                counted += 1
                try:
                    row = self._version_row(c, r)
                except CorruptStoreError:
                    found.append(
                        Damage(name, r[0] if type(r[0]) is int else None, "version", "does not match its checksum")
                    )
                    previous = None
                    continue
                if previous is not None and row.prev != previous.version:
                    found.append(
                        Damage(
                            name,
                            row.version,
                            "version",
                            f"built on {row.prev}, but the version before it is {previous.version}",
                        )
                    )
                elif (why := decodes(row.delta)) is not None:
                    found.append(Damage(name, row.version, "version", why))
                previous = row
            for r in raw("SELECT version, state, sum FROM snapshots WHERE chain = ? ORDER BY version", (c,)):
                counted += 1
                try:
                    state = self._snapshot(c, r[0], r[1], r[2])
                except (CorruptStoreError, TypeError, ValueError):
                    found.append(
                        Damage(name, r[0] if type(r[0]) is int else None, "snapshot", "does not match its checksum")
                    )
                    continue
                if (why := decodes(state)) is not None:
                    found.append(Damage(name, r[0], "snapshot", why))
            for r in raw(f"{_MESSAGE} WHERE chain = ? ORDER BY id", (c,)):
                counted += 1
                try:
                    m = self._message(c, r)
                except (CorruptStoreError, TypeError, ValueError):
                    found.append(
                        Damage(
                            name,
                            r[1] if type(r[1]) is int else None,
                            "message",
                            f"message {r[0]!r} does not match its checksum",
                        )
                    )
                    continue
                if (why := decodes(m.payload)) is not None:
                    found.append(Damage(name, m.version, "message", f"message {m.id}: {why}"))
            try:
                self.head(c)
            except StoreError as e:
                found.append(Damage(name, None, "head", str(e)))
        return found, counted
