"""What the SQL backends share: the reads of the tables both keep, written once.

Both backends keep the same tables (``meta``, ``chains``, ``versions``, ``snapshots``, ``outbox``
and ``schema_version``) and talk to them through a DB-API connection: the statements here are
written with ``?`` placeholders, which :meth:`SQLBackend._sql` turns into the connection's own.
What differs, each backend keeps: how it opens and migrates, appends and locks, and how it waits
for the commits of others.
"""

from __future__ import annotations

import abc
import functools
from collections.abc import Callable
from contextlib import AbstractContextManager
from typing import Any, TypeVar

from norva.store.backend import Backend, ChainInfo, CorruptStoreError, LoadPlan, StoredMessage, StoreError, VersionRow

__all__ = ["SQLBackend"]

_T = TypeVar("_T")

_CHAIN = "SELECT id, name, created, origin_chain, origin_version FROM chains"
_ROW = "SELECT version, time, process, delta, tag FROM versions"


@functools.cache
def _format_placeholders(sql: str) -> str:
    return sql.replace("?", "%s")


def _chain_info(row: Any) -> ChainInfo:
    origin = None if row[3] is None else (str(row[3]), int(row[4]))
    return ChainInfo(int(row[0]), str(row[1]), float(row[2]), origin)


def _version_row(r: Any) -> VersionRow:
    return VersionRow(int(r[0]), float(r[1]), r[2], bytes(r[3]), r[4], *((bool(r[5]),) if len(r) > 5 else ()))


class SQLBackend(Backend):
    # The connection's placeholder style: "qmark" (?) or "format" (%s).
    paramstyle = "qmark"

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

    # ---- the schema --------------------------------------------------------------------------

    def _migrate(self, db: Any, migrations: list[tuple[int, list[str]]]) -> None:
        """Create the tables, or bring an older schema up to date (each entry of ``migrations``
        brings it from the number before to its own)."""
        newest = migrations[-1][0]
        with self._write_transaction(db, None):
            db.execute("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)")
            row = db.execute("SELECT version FROM schema_version").fetchone()
            current = 0 if row is None else int(row[0])
            if current > newest:
                raise StoreError(
                    f"the store {self.location!r} has schema version {current}, newer than this norva's "
                    f"{newest}: open it with a newer norva"
                )
            if current == 0 and (why := self._foreign_tables(db)) is not None:
                raise CorruptStoreError(why)
            for number, statements in migrations:
                if number > current:
                    for statement in statements:
                        db.execute(statement)
            if row is None:
                db.execute(self._sql("INSERT INTO schema_version VALUES (?)"), (newest,))
            elif current < newest:
                db.execute(self._sql("UPDATE schema_version SET version = ?"), (newest,))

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
        return None if row is None or row[0] is None else int(row[0])

    # ---- meta and chains ---------------------------------------------------------------------

    def get_meta(self, key: str) -> str | None:
        row = self._first("SELECT value FROM meta WHERE key = ?", (key,))
        return None if row is None else str(row[0])

    def set_meta(self, key: str, value: str) -> None:
        self._all(
            "INSERT INTO meta VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value RETURNING key",
            (key, value),
        )

    def chain(self, name: str) -> ChainInfo | None:
        row = self._first(f"{_CHAIN} WHERE name = ?", (name,))
        return None if row is None else _chain_info(row)

    def chains(self, prefix: str | None = None) -> list[ChainInfo]:
        if prefix:
            where, args = self._prefix_match("name", prefix)
            rows = self._all(f"{_CHAIN} WHERE {where} ORDER BY id", args)
        else:
            rows = self._all(f"{_CHAIN} ORDER BY id")
        return [_chain_info(r) for r in rows]

    # ---- versions ----------------------------------------------------------------------------

    def head(self, chain: int) -> int | None:
        return self._number("SELECT max(version) FROM versions WHERE chain = ?", (chain,))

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

    def plan(self, chain: int, version: int) -> LoadPlan:
        snapshot_sql = self._sql(
            "SELECT version, state FROM snapshots WHERE chain = ? AND version <= ? ORDER BY version DESC LIMIT 1"
        )
        rows_sql = self._sql(f"{_ROW} WHERE chain = ? AND version > ? AND version <= ? ORDER BY version")

        def plan(db: Any) -> LoadPlan:
            # One state of the database for both reads: a prune between them cannot split them.
            with self._consistent_read(db):
                snap = db.execute(snapshot_sql, (chain, version)).fetchone()
                after = -1 if snap is None else int(snap[0])
                rows = db.execute(rows_sql, (chain, after, version)).fetchall()
            return LoadPlan(
                None if snap is None else int(snap[0]),
                None if snap is None else bytes(snap[1]),
                [_version_row(r) for r in rows],
            )

        return self._run(plan)

    def row(self, chain: int, version: int) -> VersionRow | None:
        r = self._first(f"{_ROW} WHERE chain = ? AND version = ?", (chain, version))
        return None if r is None else _version_row(r)

    def rows(self, chain: int, limit: int | None, since: int | None, before: int | None = None) -> list[VersionRow]:
        sql = f"{_ROW} WHERE chain = ? AND version > ?"
        args: tuple[Any, ...] = (chain, -1 if since is None else since)
        if before is not None:
            sql, args = sql + " AND version < ?", (*args, before)
        sql += " ORDER BY version DESC"
        if limit is not None:
            sql, args = sql + " LIMIT ?", (*args, limit)
        return [_version_row(r) for r in self._all(sql, args)]

    def last_tagged(self, chain: int, prefix: str) -> VersionRow | None:
        where, args = self._prefix_match("tag", prefix)
        r = self._first(f"{_ROW} WHERE chain = ? AND {where} ORDER BY version DESC LIMIT 1", (chain, *args))
        return None if r is None else _version_row(r)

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
        rows = self._all(
            "SELECT v.version, v.time, v.process, v.delta, v.tag, s.version IS NOT NULL FROM versions v"
            " LEFT JOIN snapshots s ON s.chain = v.chain AND s.version = v.version"
            " WHERE v.chain = ? AND v.version > ? ORDER BY v.version",
            (chain, version),
        )
        return [_version_row(r) for r in rows]

    def prune(self, chain: int, keep_from: int, snapshot: bytes | None) -> int:
        upsert = self._sql(
            "INSERT INTO snapshots VALUES (?, ?, ?) ON CONFLICT (chain, version) DO UPDATE SET state = excluded.state"
        )
        drop_snapshots = self._sql("DELETE FROM snapshots WHERE chain = ? AND version < ?")
        drop_versions = self._sql("DELETE FROM versions WHERE chain = ? AND version < ?")

        def prune(db: Any) -> int:
            with self._write_transaction(db, chain):
                if snapshot is not None:
                    db.execute(upsert, (chain, keep_from, snapshot))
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
        sql = "UPDATE outbox SET dead = 0, attempts = 0, claimed_by = NULL WHERE chain = ? AND dead = 1"
        args: list[Any] = [chain]
        if ids is not None:
            if not ids:
                return 0
            sql += f" AND id IN ({','.join('?' * len(ids))})"
            args += ids
        q = self._sql(sql)

        def retry(db: Any) -> int:
            with self._write_transaction(db, chain):
                return int(db.execute(q, args).rowcount)

        return self._run(retry)

    def messages(self, chain: int, dead: bool) -> list[StoredMessage]:
        rows = self._all(
            "SELECT id, version, topic, payload, attempts FROM outbox WHERE chain = ? AND dead = ? ORDER BY id",
            (chain, int(dead)),
        )
        return [StoredMessage(int(r[0]), int(r[1]), str(r[2]), bytes(r[3]), int(r[4])) for r in rows]
