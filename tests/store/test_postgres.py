"""What only the PostgreSQL backend shows: its schema is the SQLite backend's, an older schema is
migrated, a database that is not a store or is out of reach is refused clearly, and a password
never shows in what the store reports."""

import sqlite3
from pathlib import Path
from typing import Any

import psycopg
import pytest

import norva.store
from norva.store import ChainLockedError, CorruptStoreError, StoreError
from norva.store.postgres import SCHEMA_VERSION


def columns_sqlite(path: Path) -> dict[str, list[str]]:
    db = sqlite3.connect(path)
    tables = [r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")]
    return {t: [r[1] for r in db.execute(f"PRAGMA table_info({t})")] for t in sorted(tables)}


def columns_postgres(url: str) -> dict[str, list[str]]:
    with psycopg.connect(url) as db:
        rows = db.execute(
            "SELECT table_name, column_name FROM information_schema.columns"
            " WHERE table_schema = current_schema() ORDER BY table_name, ordinal_position"
        ).fetchall()
    out: dict[str, list[str]] = {}
    for table, column in rows:
        out.setdefault(table, []).append(column)
    return out


def test_the_schema_is_the_sqlite_one_and_an_older_one_is_migrated(postgres_db: str, tmp_path: Path) -> None:
    norva.store.open(tmp_path / "same.db").close()
    with norva.store.open(postgres_db) as store:
        engine = store.engine()
        with engine.transaction() as tx:
            tx.update(data={"domain": {"n": 1}})
    assert columns_postgres(postgres_db) == columns_sqlite(tmp_path / "same.db")
    # Back to the first schema: the database an older norva wrote.
    with psycopg.connect(postgres_db) as db:
        db.execute("ALTER TABLE versions DROP COLUMN tag")
        db.execute("DROP TABLE outbox")
        db.execute("ALTER TABLE chains DROP COLUMN head")
        for table, column in [("meta", "sum"), ("chains", "sum"), ("versions", "prev"), ("versions", "sum")]:
            db.execute(f"ALTER TABLE {table} DROP COLUMN {column}")
        db.execute("ALTER TABLE snapshots DROP COLUMN sum")
        db.execute("UPDATE schema_version SET version = 1")
    with norva.store.open(postgres_db) as store:
        engine = store.engine()
        assert engine.state.data == {"domain": {"n": 1}}
        engine.tag = "step one"
        with engine.transaction() as tx:
            tx.update(data={"domain": {"n": 2}})
        assert [(r.version, r.tag) for r in store.history("main")] == [(2, "step one"), (1, None)]
        assert store.last_tagged("main", "step") == store.history("main", limit=1)[0]
        assert store.verify() == []  # the rows of the older schema got their checksums
    with psycopg.connect(postgres_db) as db:
        assert db.execute("SELECT version FROM schema_version").fetchone() == (SCHEMA_VERSION,)


def test_what_is_not_a_store_or_out_of_reach_is_refused_clearly(postgres_server: str, postgres_db: str) -> None:
    with psycopg.connect(postgres_db) as db:
        db.execute("CREATE TABLE orders (id INTEGER)")
    with pytest.raises(CorruptStoreError, match="other tables, not a norva store"):
        norva.store.open(postgres_db)
    with psycopg.connect(postgres_db) as db:
        db.execute("DROP TABLE orders")
    with norva.store.open(postgres_db) as store:
        store.engine()
    with psycopg.connect(postgres_db) as db:
        db.execute("UPDATE schema_version SET version = 99")
    with pytest.raises(StoreError, match="schema version 99, newer than this norva's"):
        norva.store.open(postgres_db)
    norva.store.open(postgres_server + "/postgres", codec="pickle").close()
    with pytest.raises(StoreError, match="was written with codec='pickle'"):
        norva.store.open(postgres_server + "/postgres")

    # Nothing listens on port 1; the password shows nowhere.
    with pytest.raises(StoreError, match="cannot open the store") as refused:
        norva.store.open("postgresql://app:s3cret@127.0.0.1:1/none")
    assert "s3cret" not in str(refused.value) and "app:***@127.0.0.1:1" in str(refused.value)


def terminate_sessions(url: str) -> None:
    with psycopg.connect(url, autocommit=True) as admin:
        admin.execute(
            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
            " WHERE application_name = 'norva' AND datname = current_database()"
        )


def test_a_lost_connection_is_reopened_with_its_locks(postgres_db: str) -> None:
    with norva.store.open(postgres_db) as store:
        engine = store.engine(exclusive=True)
        with engine.transaction() as tx:
            tx.update(data={"domain": {"n": 1}})
        terminate_sessions(postgres_db)
        with engine.transaction() as tx:  # the next commit opens a new connection, and goes through
            tx.update(data={"domain": {"n": 2}})
        assert store.head() == 2 and engine.state.data == {"domain": {"n": 2}}
        with norva.store.open(postgres_db) as other, pytest.raises(ChainLockedError):
            other.engine()  # the new connection took the exclusive lock again
        terminate_sessions(postgres_db)
        with norva.store.open(postgres_db) as other:
            # Between the loss and the next operation the lock is free: another writer takes it,
            # and the first engine's commit is refused, not stored beside it.
            other.engine(exclusive=True)
            with pytest.raises(ChainLockedError, match="lost its connection"), engine.transaction() as tx:
                tx.update(data={"domain": {"n": 3}})
        assert engine.state.version == 2
    with norva.store.open(postgres_db) as store:
        assert store.engine().state.data == {"domain": {"n": 2}}


def test_a_commit_in_flight_when_the_connection_breaks_is_found_stored_or_made_again(postgres_db: str) -> None:
    from norva.store.postgres import PostgresBackend

    with norva.store.open(postgres_db) as store:
        engine = store.engine()
        engine.compare_and_swap(0, data={"domain": {"n": 0}})
        backend = store._backend
        assert isinstance(backend, PostgresBackend)
        real = backend._run

        def breaking(before: bool) -> Any:
            def run(what: Any, retry: bool = True) -> Any:
                if getattr(what, "__name__", "") != "append":
                    return real(what, retry)
                backend._run = real  # type: ignore[method-assign]
                # The connection breaks with the append sent (its answer lost) or before.
                if not before:
                    real(what, retry)
                backend._db.close()  # type: ignore[union-attr]
                raise StoreError("the connection broke")

            return run

        for before in (False, True):
            backend._run = breaking(before)  # type: ignore[method-assign]
            with engine.transaction() as tx:
                tx.update(data={"domain": {"n": engine.state.data["domain"]["n"] + 1}})
        # Each acknowledged once and stored once: found stored, then made again.
        assert [r.version for r in store.history()] == [3, 2, 1] and engine.state.data == {"domain": {"n": 2}}
