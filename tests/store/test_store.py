"""The durable store: what a chain keeps of each commit, reopening at the head, values encoded
exactly or refused by path, history, rebuilt versions, diffs, forks, reverts, retention, one
writer per chain, and damaged files."""

import asyncio
import contextlib
import datetime as dt
import decimal
import enum
import math
import os
import re
import sqlite3
import subprocess
import sys
import threading
import tracemalloc
from collections.abc import Iterator
from pathlib import Path
from typing import Any, Literal

import pytest

import norva
import norva.store
from norva.store import ABSENT, ChainLockedError, CorruptStoreError, StoreError
from norva_core import ContextError, NorvaEngine, OutboxMsg, ProcessContext, State


def run(engine: NorvaEngine, func: Any, name: str = "step") -> Any:
    return asyncio.run(norva.run_process(engine, name, func))


def plain(state: State) -> dict[str, Any]:
    return {"data": dict(state.data), "heavy": dict(state.heavy), "signals": dict(state.signals)}


# Each step commits through another road; `seen` keeps what the engine held after each.
async def set_nested(ctx: ProcessContext) -> None:
    ctx.domain.stock["apple"] = 3
    ctx.domain.new = {"deep": {"er": [1, 2]}}


async def remove_and_append(ctx: ProcessContext) -> None:
    ctx.domain.stock.pop("pear")
    ctx.domain.lines.append({"sku": "x", "qty": None})
    ctx.outbox.add(OutboxMsg("reserved", {"sku": "x"}))


def through_update(e: NorvaEngine) -> None:
    with e.transaction() as tx:
        tx.update(data={"domain": {"stock": {"plum": 1}}}, heavy={"blob": b"\x00\x01"}, signal={"ready": 1})


def through_cas(e: NorvaEngine) -> None:
    e.compare_and_swap(e.state.version, data={"global": {"mode": "fast"}}, requester="cas")


def through_commit_state(e: NorvaEngine) -> None:
    data = {k: v for k, v in e.state.data.items() if k != "global"}
    e.commit_state(State(data=data, heavy=dict(e.state.heavy), version=e.state.version + 1))


STEPS = [
    lambda e: run(e, set_nested, "set"),
    lambda e: run(e, remove_and_append, "remove"),
    through_update,
    through_cas,
    through_commit_state,
]
FIRST = {"domain": {"stock": {"apple": 1, "pear": 2}, "lines": []}}


def build_chain(db: str, **options: Any) -> list[dict[str, Any]]:
    seen = []
    with norva.store.open(db) as store:
        e = store.engine(**options)
        e.commit_state(State(data=FIRST, version=0))
        seen.append(plain(e.state))
        for step in STEPS:
            step(e)
            seen.append(plain(e.state))
    return seen


@pytest.mark.parametrize("snapshot_every", [1000, 2, 1])
def test_every_version_comes_back_at_reopen_and_by_state_at(db: str, snapshot_every: int) -> None:
    seen = build_chain(db, snapshot_every=snapshot_every)
    with norva.store.open(db) as store:
        e = store.engine(snapshot_every=snapshot_every)
        assert e.state.version == len(seen) - 1
        assert plain(e.state) == seen[-1]
        for version, expected in enumerate(seen):
            assert plain(e.state_at(version)) == expected
        # and it goes on from its head
        run(e, set_nested)
        assert e.state.version == len(seen)


def test_history_records_what_each_commit_did(db: str) -> None:
    build_chain(db)
    with norva.store.open(db) as store:
        e = store.engine()
        records = e.history()
        assert [r.version for r in records] == [5, 4, 3, 2, 1, 0]
        by_version = {r.version: r for r in records}
        assert by_version[1].process == "set"
        assert by_version[1].changed == {"domain.stock.apple": 3, "domain.new": {"deep": {"er": [1, 2]}}}
        assert by_version[2].removed == ("domain.stock.pear",)
        assert [(m.topic, m.payload) for m in by_version[2].messages] == [("reserved", {"sku": "x"})]
        assert by_version[3].signals == {"ready": "1"}
        assert by_version[3].changed == {"domain.stock.plum": 1, "heavy.blob": b"\x00\x01"}
        assert (by_version[4].process, by_version[4].changed) == ("cas", {"global.mode": "fast"})
        assert by_version[5].removed == ("global",)  # a whole state committed: stored as its difference
        assert [r.version for r in e.history(limit=2)] == [5, 4]
        assert [r.version for r in e.history(since=3)] == [5, 4]
        # A page of a long chain: the versions below `before`, newest first.
        assert [r.version for r in e.history(limit=2, before=4)] == [3, 2]
        assert [r.version for r in store.history("main", since=1, before=4)] == [3, 2]
        assert e.history(limit=0) == []
        assert all(r.bytes > 0 and r.time > 0 for r in records)


def test_storage_grows_with_the_change_not_the_state(db: str) -> None:
    with norva.store.open(db) as store:
        e = store.engine()
        e.commit_state(State(data={"domain": {f"k{i}": i for i in range(10_000)}}, version=0))

        async def one(ctx: ProcessContext) -> None:
            ctx.domain["k5"] += 1

        for _ in range(20):
            run(e, one)
        first, *rest = reversed(e.history())
        assert first.bytes > 100_000
        assert max(r.bytes for r in rest) < 200


def test_runs_on_a_reopened_chain_cost_what_they_change_not_what_the_state_holds(db: str) -> None:
    with norva.store.open(db) as store:
        store.engine().commit_state(State(data={"domain": {f"k{i}": i for i in range(20_000)}}, version=0))

    async def one(ctx: ProcessContext) -> None:
        ctx.domain["k5"] += 1

    with norva.store.open(db) as store:
        e = store.engine()
        run(e, one)
        tracemalloc.start()
        try:
            for _ in range(5):
                run(e, one)
            _, peak = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
        # The state's dict made again (for a commit to read the state it was built on) would
        # take about a megabyte.
        assert peak < 200_000, peak
        assert e.state.data["domain"]["k5"] == 11


SAME = [
    None, True, False, 0, -(10**40), 2**63, 1.5, -0.0, math.inf, -math.inf, "", "é\x00\u2028",
    [], {}, [1, [2, {"a": None}]], {"\x00d": 1, "x": {"y": 2}}, {1: "int key", (1, "t"): "tuple key", None: 0},
    (1, (2, 3)), b"\xff\x00", bytearray(b"ab"), decimal.Decimal("1.10"), decimal.Decimal("NaN"),
    dt.datetime(2024, 5, 6, 7, 8, 9, 10), dt.datetime(2024, 1, 1, tzinfo=dt.timezone(dt.timedelta(hours=-3))),
    dt.date(2024, 2, 29), dt.time(23, 59, 1, 5),
]  # fmt: skip


@pytest.mark.parametrize("codec", ["json", "pickle"])
def test_values_come_back_exactly(db: str, codec: Literal["json", "pickle"]) -> None:
    with norva.store.open(db, codec=codec) as store:
        e = store.engine()
        e.commit_state(State(data={"domain": {"values": SAME, "nan": math.nan}}, version=0))
    with norva.store.open(db, codec=codec) as store:
        got = store.engine().state.data["domain"]
    assert math.isnan(got["nan"])
    for want, back in zip(SAME, got["values"], strict=True):
        expected = bytes(want) if isinstance(want, bytearray) and codec == "json" else want
        assert type(back) is type(expected) and repr(back) == repr(expected)


class Opaque:
    pass


class Level(enum.IntEnum):
    HIGH = 1


class Shifted(dt.tzinfo):
    def dst(self, _: object) -> None:
        return None

    def tzname(self, _: object) -> None:
        return None

    def utcoffset(self, _: object) -> dt.timedelta:
        return dt.timedelta(hours=1)


def nested(levels: int) -> list[Any]:
    value: list[Any] = []
    for _ in range(levels - 1):
        value = [value]
    return value


@pytest.mark.parametrize(
    ("value", "named"),
    [
        ({"a": [1, Opaque()]}, "domain.x.a[1]: values of type 'Opaque'"),
        ({1, 2}, "domain.x: values of type 'set'"),
        (Level.HIGH, "domain.x: values of type 'Level'"),  # a subclass of int would come back as an int
        (
            {"when": [dt.datetime(2024, 1, 1, tzinfo=Shifted())]},
            "domain.x.when[0]: a datetime with the time zone Shifted",
        ),
        (dt.time(1, tzinfo=Shifted()), "domain.x: a time with the time zone Shifted"),
        (nested(10_000), "nests deeper than 200 levels"),  # never a RecursionError
    ],
)
def test_an_unencodable_value_fails_its_commit_by_path(db: str, value: Any, named: str) -> None:
    with norva.store.open(db) as store:
        e = store.engine()
        e.commit_state(State(data={"domain": {"ok": 1}}, version=0))

        async def write(ctx: ProcessContext) -> None:
            ctx.domain.x = value
            ctx.outbox.add(OutboxMsg("never", None))

        with pytest.raises(TypeError, match=re.escape(named)):
            run(e, write)
        assert e.state.version == 0 and e.outbox.len() == 0
        assert [r.version for r in e.history()] == [0]
        with pytest.raises(TypeError, match="the payload of the outbox message 'm'"):
            with e.transaction() as tx:
                tx.outbox.add(OutboxMsg("m", Opaque()))
        assert e.state.version == 0


def test_diff_of_states_and_of_versions(db: str) -> None:
    a = State(data={"domain": {"stock": {"a": 1, "b": 2}, "tags": [1]}, "gone": 1})
    b = State(data={"domain": {"stock": {"a": 1, "b": 3, "c": 4}, "tags": [1, 2]}})
    got = {c.path: (c.old, c.new) for c in norva.diff(a, b)}
    assert got == {
        "domain.stock.b": (2, 3),
        "domain.stock.c": (ABSENT, 4),
        "domain.tags": ([1], [1, 2]),
        "gone": (1, ABSENT),
    }
    assert norva.diff(a, a) == []
    assert [(c.path, c.old, c.new) for c in norva.diff(a, a.update(signal={"go": 1}))] == [("signals.go", ABSENT, "1")]
    build_chain(db)
    with norva.store.open(db) as store:
        e = store.engine()
        assert {c.path: (c.old, c.new) for c in norva.diff(0, 1, chain=e)} == {
            "domain.stock.apple": (1, 3),
            "domain.new": (ABSENT, {"deep": {"er": [1, 2]}}),
        }
        assert e.diff(3, 3) == []
        with pytest.raises(TypeError, match="needs the chain"):
            norva.diff(0, 1)


def test_fork_and_revert(db: str) -> None:
    seen = build_chain(db)
    with norva.store.open(db) as store:
        e = store.engine()
        what_if = e.fork(1, chain="what_if")
        assert (what_if.state.version, plain(what_if.state)["data"]) == (1, seen[1]["data"])
        run(what_if, remove_and_append)
        assert store.chains() == ["main", "what_if"]
        assert e.state.version == 5  # the source chain goes on untouched
        reverted = e.revert_to(1)
        assert (reverted.version, e.state.version, dict(e.state.data)) == (6, 6, seen[1]["data"])
        assert set(e.history(limit=1)[0].changed) | set(e.history(limit=1)[0].removed) == {
            "domain.stock.pear", "domain.stock.plum", "domain.lines", "heavy.blob",
        }  # fmt: skip
        with pytest.raises(StoreError, match="already has a chain named 'what_if'"):
            e.fork(2, chain="what_if")
    with norva.store.open(db) as store:
        assert store.engine("what_if").state.version == 2
        assert store.engine("what_if2", create=True).state.version == 0
        with pytest.raises(KeyError):
            store.engine("nothing", create=False)


@pytest.mark.parametrize("snapshot_every", [1000, 3])
def test_prune_keeps_every_kept_version_whole(db: str, snapshot_every: int) -> None:
    seen = build_chain(db, snapshot_every=snapshot_every)
    with norva.store.open(db) as store:
        assert store.prune("main", keep_last=3) == 3
        store.vacuum()
        e = store.engine()
        assert [r.version for r in e.history()] == [5, 4, 3]
        for version in (3, 4, 5):
            assert plain(e.state_at(version)) == seen[version]
        with pytest.raises(LookupError, match="no version 2 \\(it keeps 3 to 5\\)"):
            e.state_at(2)
        assert store.prune("main", older_than=dt.timedelta(days=1)) == 0
        assert store.prune("main", older_than=dt.datetime.now() + dt.timedelta(days=1)) == 2  # the head stays
        assert plain(e.state_at(5)) == seen[5]
    with norva.store.open(db) as store:
        assert plain(store.engine().state) == seen[5]


def test_a_closed_store_takes_no_commit(db: str) -> None:
    store = norva.store.open(db)
    e = store.engine()
    store.close()
    store.close()
    with pytest.raises(StoreError, match="closed"):
        through_cas(e)
    assert e.state.version == 0
    with norva.store.open(db) as again:
        again.engine()  # the chain was given up


def test_versions_only_grow_on_a_stored_chain(db: str) -> None:
    with norva.store.open(db) as store:
        e = store.engine()
        e.commit_state(State(data={"a": 1}, version=4))
        with pytest.raises(ValueError, match="at version 4: a stored chain only grows"):
            e.commit_state(State(data={"a": 2}, version=4))
        assert e.state.data["a"] == 1


HOLD = """
import sys, time, norva.store
store = norva.store.open(sys.argv[1])
store.engine(sys.argv[2], exclusive=sys.argv[3] == "exclusive")
print("holding", flush=True)
time.sleep(60)
"""


@contextlib.contextmanager
def holder(db: str, chain: str, mode: str) -> Iterator[subprocess.Popen[str]]:
    """Another process with an engine of ``chain`` (``mode``: "exclusive" or "shared")."""
    child = subprocess.Popen([sys.executable, "-c", HOLD, db, chain, mode], stdout=subprocess.PIPE, text=True,
                             env={**os.environ, "NORVA_QUIET": "1"})  # fmt: skip
    try:
        assert child.stdout is not None and child.stdout.readline() == "holding\n"
        yield child
    finally:
        child.kill()
        child.wait()


def test_writers_share_a_chain_unless_one_keeps_it_to_itself(db: str) -> None:
    with holder(db, "main", "exclusive") as child, norva.store.open(db) as store:
        with pytest.raises(ChainLockedError, match="has an exclusive writer in another process"):
            store.engine("main")
        with pytest.raises(ChainLockedError, match="has a writer in another process"):
            store.engine("main", exclusive=True)
        store.engine("other", exclusive=True)  # another chain of the same store is free
        with pytest.raises(ChainLockedError, match="already has an exclusive writer in this process"):
            store.engine("other")
        child.kill()
        child.wait()
        store.engine("main", exclusive=True)  # a killed writer leaves nothing locked
    with holder(db, "main", "shared"), norva.store.open(db) as store:
        with pytest.raises(ChainLockedError, match="has a writer in another process"):
            store.engine("main", exclusive=True)
        first, second = store.engine("main"), store.engine("main")
        assert not first.exclusive and second.state.version == first.state.version


def rows_of(store: norva.store.Store, chain_id: int) -> dict[str, int]:
    """How many rows each table holds of the chain with id ``chain_id``."""
    backend: Any = store._backend
    tables = {"versions": "chain", "snapshots": "chain", "outbox": "chain", "chains": "id"}
    return {t: backend._all(f"SELECT count(*) FROM {t} WHERE {c} = ?", (chain_id,))[0][0] for t, c in tables.items()}


def test_delete_chain_erases_every_record_of_it_and_nothing_else(db: str) -> None:
    # Only main's versions after the fork point (and a snapshot of one), and its messages, hold
    # the secret: the fork keeps what it holds.
    secret = "customer-4711-" * 200
    with norva.store.open(db) as store:
        with store.engine("main", snapshot_every=2) as e:
            e.commit_state(State(data={"domain": {"who": "public", "n": 0}}, version=0))
            for n in range(1, 6):
                with e.transaction() as tx:
                    tx.update(data={"domain": {"n": n, **({"who": secret} if n > 3 else {})}})
                    tx.outbox.add(OutboxMsg("sent", {"who": secret, "n": n}))  # no worker: they wait
            fork = e.fork(3, chain="what_if")
            through_cas(fork)
            fork.close()
            main_id = store._chain("main").id
        other = store.engine("other")
        other.commit_state(State(data={"x": 1}, version=0))
        before = rows_of(store, main_id)
        assert all(before.values()) and before["snapshots"] > 1 and before["outbox"] == 5
        what_if = plain(store.state_at("what_if", 4))

        with store.engine("main"), pytest.raises(ChainLockedError, match="open in an engine of this process"):
            store.delete_chain("main")
        with holder(db, "main", "shared"), pytest.raises(ChainLockedError, match="open in an engine of another"):
            store.delete_chain("main")
        assert rows_of(store, main_id) == before  # a refusal leaves everything

        assert store.delete_chain("main") == 6
        assert rows_of(store, main_id) == dict.fromkeys(before, 0)
        assert store.chains() == ["what_if", "other"]
        with pytest.raises(KeyError):
            store.delete_chain("main")
        with pytest.raises(KeyError):
            store.engine("main", create=False)
        assert plain(store.state_at("what_if", 4)) == what_if  # a fork keeps its own versions
        assert other.state.data["x"] == 1
        through_cas(other)  # and the other chain's engine goes on
        store.vacuum()
        again = store.engine("main")  # the name makes a new, empty chain
        assert (again.state.version, dict(again.state.data), again.stored_messages()) == (0, {}, [])
    if "://" not in db:
        assert secret.encode() not in b"".join(p.read_bytes() for p in Path(db).parent.glob("app.db*"))


def test_a_chain_deleted_between_the_lookup_of_its_name_and_its_lock(db: str) -> None:
    with norva.store.open(db) as store:
        backend: Any = store._backend
        take_lock = backend.lock_writer

        def deleted_first(made: str) -> None:
            def lock(info: Any, exclusive: bool) -> Any:
                # Another process deletes "x" between the lookup of its name and the lock, and
                # makes another chain, which on SQLite gets the id "x" had.
                backend.lock_writer = take_lock
                with norva.store.open(db) as other:
                    other.delete_chain("x")
                    with other.engine(made) as e:
                        e.commit_state(State(data={made: 1}, version=0))
                return take_lock(info, exclusive)

            backend.lock_writer = lock

        store.engine("keep").close()
        with store.engine("x") as x:
            x.commit_state(State(data={"old": 1}, version=0))
        deleted_first("y")
        with store.engine("x") as e:  # opens what the name names now: a new chain
            assert (e.state.version, dict(e.state.data)) == (0, {})
            e.commit_state(State(data={"new": 1}, version=1))
        assert [r.changed for r in store.history("x")] == [{"new": 1}]
        deleted_first("z")
        with pytest.raises(KeyError):
            store.delete_chain("x")  # and deletes nothing of the chain its id names now
        assert [r.changed for r in store.history("z")] == [{"z": 1}]
        assert store.chains() == ["keep", "y", "z"]


def test_an_engine_is_a_context_manager_that_closes_it(db: str) -> None:
    with norva.store.open(db) as store:
        with store.engine("main", exclusive=True) as e:
            through_cas(e)
        with pytest.raises(StoreError, match="closed"):
            through_cas(e)
        assert e.state.version == 1
        with store.engine("main", exclusive=True) as again:  # the chain was given up
            assert again.state.version == 1


def test_damaged_files_give_a_clear_error(sqlite_db: str, tmp_path: Path) -> None:
    db = sqlite_db
    build_chain(db, snapshot_every=2)
    data = Path(db).read_bytes()
    cases = {
        "not a database": b"hello, world" * 100,
        "truncated": data[: len(data) // 3],
        "overwritten": data[:4096] + bytes(len(data) - 4096),
    }
    for name, content in cases.items():
        path = tmp_path / f"{name}.db"
        path.write_bytes(content)
        with pytest.raises(CorruptStoreError):
            with norva.store.open(path) as store:
                e = store.engine()
                for v in range(e.state.version + 1):
                    e.state_at(v)
    other = tmp_path / "other.db"
    with sqlite3.connect(other) as c:
        c.execute("CREATE TABLE t (x)")
    with pytest.raises(CorruptStoreError, match="not a norva store"):
        norva.store.open(other)
    with pytest.raises(StoreError, match="codec='json'"):
        norva.store.open(db, codec="pickle")
    with pytest.raises(StoreError, match="no backend"):
        norva.store.open("mysql://host/db")
    assert norva.store.open(f"sqlite:///{db}").chains() == ["main"]


def test_a_store_of_the_first_schema_is_migrated_and_tags_its_new_versions(tmp_path: Path) -> None:
    from norva.store.sqlite import MIGRATIONS, SCHEMA_VERSION

    path = tmp_path / "old.db"
    with norva.store.open(path) as store:
        engine = store.engine()
        with engine.transaction() as tx:
            tx.update(data={"domain": {"n": 1}})
    # Back to the first schema: the file an older norva wrote.
    old = sqlite3.connect(path)
    old.executescript(
        "CREATE TABLE v1 AS SELECT chain, version, time, process, delta FROM versions; DROP TABLE versions;"
        + str(MIGRATIONS[0][1][2])
        + "; INSERT INTO versions SELECT * FROM v1; DROP TABLE v1; DROP TABLE outbox;"
        + " DROP TRIGGER IF EXISTS versions_head; ALTER TABLE chains DROP COLUMN head;"
        + " ALTER TABLE chains DROP COLUMN sum; ALTER TABLE meta DROP COLUMN sum;"
        + " ALTER TABLE snapshots DROP COLUMN sum;"
        + " UPDATE schema_version SET version = 1;"
    )
    old.close()
    with norva.store.open(path) as store:
        engine = store.engine()
        assert engine.state.data == {"domain": {"n": 1}}
        engine.tag = "step one"
        with engine.transaction() as tx:
            tx.update(data={"domain": {"n": 2}})
        engine.tag = None
        with engine.transaction() as tx:
            tx.update(data={"domain": {"n": 3}})
        assert [(r.version, r.tag) for r in store.history("main")] == [(3, None), (2, "step one"), (1, None)]
        assert store.last_tagged("main", "step ") == store.history("main", limit=2)[1]
        assert store.verify() == []  # the rows of the older schema got their checksums
    assert sqlite3.connect(path).execute("SELECT version FROM schema_version").fetchone() == (SCHEMA_VERSION,)


def test_snapshots_and_versions_of_the_fifth_schema_move_to_tables_searched_by_index(tmp_path: Path) -> None:
    path = tmp_path / "five.db"
    with norva.store.open(path) as store:
        engine = store.engine(snapshot_every=2)
        for n in range(1, 6):
            with engine.transaction() as tx:
                tx.update(data={"domain": {"n": n, "text": "x" * 5000}})
        states = {v: plain(store.state_at("main", v)) for v in range(1, 6)}
    # Snapshots and versions as the fifth schema kept them: the whole row its key.
    old = sqlite3.connect(path)
    old.executescript(
        "CREATE TABLE s5 (chain INTEGER NOT NULL, version INTEGER NOT NULL, state BLOB NOT NULL, sum INTEGER,"
        " PRIMARY KEY (chain, version)) WITHOUT ROWID; INSERT INTO s5 SELECT * FROM snapshots;"
        " DROP TABLE snapshots; ALTER TABLE s5 RENAME TO snapshots;"
        " CREATE TABLE v5 (chain INTEGER NOT NULL, version INTEGER NOT NULL, time REAL NOT NULL, process TEXT,"
        " delta BLOB NOT NULL, tag TEXT, prev INTEGER, sum INTEGER, PRIMARY KEY (chain, version)) WITHOUT ROWID;"
        " INSERT INTO v5 SELECT * FROM versions; DROP TABLE versions; ALTER TABLE v5 RENAME TO versions;"
        " CREATE TRIGGER versions_head AFTER INSERT ON versions BEGIN"
        " UPDATE chains SET head = NEW.version WHERE id = NEW.chain; END;"
        " UPDATE schema_version SET version = 5;"
    )
    snapshots = old.execute("SELECT count(*) FROM snapshots").fetchone()[0]
    old.close()
    assert snapshots >= 2
    with norva.store.open(path) as store:
        assert {v: plain(store.state_at("main", v)) for v in range(1, 6)} == states
        assert store.verify() == []
        # The chain goes on from its head in the new table, and its head moves with it.
        engine = store.engine()
        with engine.transaction() as tx:
            tx.update(data={"domain": {"n": 6}})
        assert [r.version for r in store.history("main", limit=2)] == [6, 5]
        assert store.verify() == []
    moved = sqlite3.connect(path)
    for table, rows in (("snapshots", snapshots), ("versions", 6)):
        sql = moved.execute("SELECT sql FROM sqlite_master WHERE name = ?", (table,)).fetchone()[0]
        assert "WITHOUT ROWID" not in sql
        assert moved.execute(f"SELECT count(*) FROM {table}").fetchone()[0] == rows
    assert moved.execute("SELECT head FROM chains WHERE name = 'main'").fetchone() == (6,)


def test_a_commit_while_another_thread_dispatches_goes_through_and_is_stored(db: str) -> None:
    """Another thread is inside the engine, dispatching its outbox to a worker that waits: a
    commit meanwhile neither fails nor waits for the worker, and is stored."""
    with norva.store.open(db) as store:
        engine = store.engine()
        engine.commit_state(State(data={"domain": {"n": 0}}, version=1))
        engine.outbox.add(OutboxMsg("ping", 1))
        dispatching, release = threading.Event(), threading.Event()

        def worker(_: OutboxMsg) -> None:
            dispatching.set()
            release.wait(10)

        engine.attach_worker(worker)
        busy = threading.Thread(target=engine.process_outbox)
        busy.start()
        try:
            assert dispatching.wait(10)
            with engine.transaction() as tx:
                tx.update(data={"domain": {"n": 1}})
            assert not release.is_set() and busy.is_alive()  # the worker still holds its message
        finally:
            release.set()
            busy.join()
        assert engine.state.data["domain"]["n"] == 1 and [r.version for r in engine.history()] == [2, 1]


def test_compare_and_swap_on_a_reopened_chain_never_takes_a_key_for_unwritten(db: str) -> None:
    # The chain keeps no record of which version wrote each nested key: after a reopen every key
    # counts as written at the head, so an expected version older than the head is refused for
    # any key (a false conflict at worst, never a lost write).
    with norva.store.open(db) as store:
        engine = store.engine()
        engine.compare_and_swap(0, data={"domain": {"reserved": 0}})
        engine.compare_and_swap(1, data={"domain": {"reserved": 4}})
    with norva.store.open(db) as store:
        engine = store.engine()
        with pytest.raises(ContextError, match="Keys Changed"):
            engine.compare_and_swap(0, data={"domain": {"reserved": 0}})
        engine.compare_and_swap(2, data={"domain": {"reserved": 5}})
        assert engine.state.data["domain"]["reserved"] == 5
