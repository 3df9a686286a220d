"""Several engines on one chain, in one process (two stores, two connections) and in several OS
processes: no update lost, runs re-run or re-based on what others stored, signals delivered in
commit order, compare-and-swap against the store's head, committed messages dispatched once."""

from __future__ import annotations

import asyncio
import importlib.util
import os
import subprocess
import sys
import threading
import time
from collections.abc import Callable, Iterator
from contextlib import ExitStack, contextmanager
from pathlib import Path
from typing import Any

import pytest

import norva
import norva.store
from norva.store import Store, StoredEngine
from norva_core import ContextError, OutboxMsg, ProcessContext, State

ROOT = Path(__file__).resolve().parents[2]


@contextmanager
def two_engines(db: str, **options: Any) -> Iterator[tuple[StoredEngine, StoredEngine]]:
    """Two engines of the chain "main", each of a store (a connection) of its own."""
    with ExitStack() as stack:
        stores: list[Store] = [stack.enter_context(norva.store.open(db, **options)) for _ in range(2)]
        yield stores[0].engine(), stores[1].engine()


def wait_until(condition: Callable[[], bool], what: str) -> None:
    deadline = time.monotonic() + 60  # a guard against a hang, not a measure
    while not condition():
        assert time.monotonic() < deadline, f"never happened: {what}"
        time.sleep(0.01)


def update(engine: StoredEngine, **data: Any) -> None:
    with engine.transaction() as tx:
        tx.update(data={"domain": data})


def test_runs_on_a_stale_engine_are_run_again_or_rebased_on_what_others_stored(db: str) -> None:
    with two_engines(db, watch=False) as (a, b):
        update(a, counter=0)
        assert b.state.version == 0  # b has not looked yet

        # A serializable run of b reads the counter, and a commits meanwhile: b's commit finds the
        # store ahead, installs a's version, and the run is run again on it.
        runs = 0

        async def increment(ctx: ProcessContext) -> None:
            nonlocal runs
            runs += 1
            n = ctx.domain.counter
            if runs == 1:
                update(a, counter=10)  # another writer gets in first
            ctx.domain.counter = n + 1

        asyncio.run(norva.run_process(b, "increment", increment))
        assert runs == 2 and b.state.data["domain"]["counter"] == 11

        # A last-writer-wins transaction opened before a's commit is applied over it.
        tx = b.transaction()
        with tx:
            update(a, left=1)
            tx.update(data={"domain": {"right": 2}})
        assert b.state.data["domain"] == {"counter": 11, "left": 1, "right": 2}

        # A run of a starts from the newest version: it catches up first.
        update(b, counter=20)
        asyncio.run(norva.run_process(a, "increment", increment))
        assert runs == 3 and a.state.data["domain"] == {"counter": 21, "left": 1, "right": 2}
        assert a.state.version == b.state.version + 1 == a.store.head("main")
        assert [r.version for r in a.history()] == list(range(a.state.version, 0, -1))


def test_compare_and_swap_compares_with_the_store_head(db: str) -> None:
    with two_engines(db, watch=False) as (a, b):
        update(a, k=1)
        stale = b.state.version
        with pytest.raises(ContextError):
            b.compare_and_swap(stale, data={"domain": {"k": 2}})  # a wrote the key since
        assert b.state.data["domain"]["k"] == 1  # refused, and caught up meanwhile
        b.compare_and_swap(b.state.version, data={"domain": {"k": 2}})
        with pytest.raises(ContextError, match="its store holds newer versions"):
            a.commit_state(b.state)  # a State built elsewhere is not rebuilt
        assert a.state.data["domain"]["k"] == 2


def test_signals_reach_the_engines_of_other_stores_in_commit_order(db: str) -> None:
    with two_engines(db) as (a, b):
        receiver = b.state.signal.subscribe()
        for i in range(5):
            with a.transaction() as tx:
                tx.update(signal={"step": i})
                tx.update(signal={"done": i})
        wait_until(lambda: b.state.version == a.state.version, "b caught up by its store's watcher")
        with b.transaction() as tx:
            tx.update(signal={"b": "last"})

        async def received() -> list[str]:
            return [await asyncio.wait_for(receiver.recv_async(), 60) for _ in range(11)]

        expected = [line for i in range(5) for line in (f"step:{i}", f"done:{i}")] + ["b:last"]
        assert asyncio.run(received()) == expected
        assert dict(b.state.signals) == {"b": "last"}


PUBLISHER = """
import sys, norva.store
with norva.store.open(sys.argv[1]) as store:
    engine = store.engine()
    for i in range(5):
        with engine.transaction() as tx:
            tx.update(data={"domain": {"i": i}}, signal={"from_child": i})
"""


def test_signals_of_another_process_arrive_in_commit_order(db: str) -> None:
    with norva.store.open(db) as store:
        engine = store.engine()
        receiver = engine.state.signal.subscribe()
        env = {**os.environ, "NORVA_QUIET": "1"}
        subprocess.run([sys.executable, "-c", PUBLISHER, db], check=True, timeout=120, env=env)

        async def received() -> list[str]:
            return [await asyncio.wait_for(receiver.recv_async(), 60) for _ in range(5)]

        assert asyncio.run(received()) == [f"from_child:{i}" for i in range(5)]
        assert engine.state.data["domain"]["i"] == 4


def test_chains_are_listed_by_prefix_and_kept_apart(db: str) -> None:
    with norva.store.open(db) as store:
        names = [f"order-A-{i}" for i in range(120)] + [f"order-B-{i}" for i in range(30)] + ["tenant-1"]
        for name in names:
            update(store.engine(name, exclusive=True), n=name)
        assert store.chains(prefix="order-A-1") == [n for n in names if n.startswith("order-A-1")]
        assert store.chains(prefix="order-") == names[:-1]
        assert store.chains(prefix="nothing") == [] and store.chains() == names
        for _ in range(5):
            update(store._engines[0], n="more")
        assert store.prune("order-A-0", keep_last=1) == 5
        assert store.oldest("order-A-1") == store.head("order-A-1") == 1


# ---- committed messages ---------------------------------------------------------------------


def commit_messages(engine: StoredEngine, topics: list[str]) -> None:
    for topic in topics:
        with engine.transaction() as tx:
            tx.outbox.add(OutboxMsg(topic, {"topic": topic}))


DISPATCHER = """
import os, sys, time, norva.store
store = norva.store.open(sys.argv[1])
engine = store.engine()
out = open(sys.argv[2], "a")
def deliver(message):
    if sys.argv[3] == "hold":
        print("holding", message.topic, flush=True)
        time.sleep(600)
    out.write(f"{os.getpid()} {message.topic}\\n")
    out.flush()
    time.sleep(0.002)  # long enough for the other dispatchers to want the same messages
engine.attach_worker(deliver)
print("ready", flush=True)
sys.stdin.readline()
engine.process_outbox()
"""


def dispatcher(db: str, log: Path, mode: str) -> subprocess.Popen[str]:
    child = subprocess.Popen(
        [sys.executable, "-c", DISPATCHER, db, str(log), mode],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
        env={**os.environ, "NORVA_QUIET": "1"},
    )
    assert child.stdout is not None and child.stdout.readline() == "ready\n"
    return child


def test_committed_messages_are_dispatched_once_across_processes(db: str, tmp_path: Path) -> None:
    topics = [f"m{i}" for i in range(40)]
    with norva.store.open(db) as store:
        engine = store.engine()
        commit_messages(engine, topics)
        assert engine.outbox.len() == 0  # kept by the store, not by this engine
        assert [m.topic for m in engine.stored_messages()] == topics
        log = tmp_path / "delivered"
        children = [dispatcher(db, log, "deliver") for _ in range(3)]
        for child in children:
            assert child.stdin is not None
            child.stdin.write("go\n")
            child.stdin.flush()
        for child in children:
            assert child.wait(timeout=120) == 0
        delivered = [line.split() for line in log.read_text().splitlines()]
        assert sorted(topic for _, topic in delivered) == sorted(topics)  # each exactly once
        assert engine.stored_messages() == []


def test_a_message_held_by_a_live_dispatcher_is_not_handed_out_until_it_ends(db: str, tmp_path: Path) -> None:
    with norva.store.open(db) as store:
        engine = store.engine()
        commit_messages(engine, ["first", "second"])
        holder = dispatcher(db, tmp_path / "log", "hold")
        try:
            assert holder.stdin is not None and holder.stdout is not None
            holder.stdin.write("go\n")
            holder.stdin.flush()
            assert holder.stdout.readline() == "holding first\n"
            got: list[str] = []
            engine.attach_worker(lambda m: got.append(m.topic))
            engine.process_outbox()
            assert got == ["second"]  # never two dispatchers on one message
            holder.kill()
            holder.wait()

            def given_back() -> bool:
                engine.process_outbox()
                return got == ["second", "first"]

            wait_until(given_back, "the message given back")
        finally:
            holder.kill()
            holder.wait()


def test_failed_deliveries_are_counted_across_engines_before_a_message_is_dead(db: str) -> None:
    with two_engines(db) as (a, b):
        commit_messages(a, ["bad", "good"])
        delivered: list[str] = []

        def worker(message: OutboxMsg) -> None:
            if message.topic == "bad":
                raise ConnectionError("refused")
            delivered.append(message.topic)

        for engine in (a, b, a):  # three failures, in two processes' worth of engines
            engine.attach_worker(worker)
            with pytest.raises(ConnectionError):
                engine.process_outbox()
        assert [(m.topic, m.payload) for m in b.dead_messages()] == [("bad", {"topic": "bad"})]
        b.process_outbox()
        assert delivered == ["good"] and a.stored_messages() == []
        # Given back, a dead letter has its three attempts again, and a dispatch delivers it.
        assert a.store.retry_dead(a.chain, [10**9]) == 0
        assert a.store.retry_dead(a.chain) == 1
        assert b.dead_messages() == [] and [m.topic for m in b.stored_messages()] == ["bad"]
        b.attach_worker(lambda m: delivered.append(m.topic))
        b.process_outbox()
        assert delivered == ["good", "bad"] and a.stored_messages() == []


# ---- the load model, small ----------------------------------------------------------------------


def load_script() -> Any:
    spec = importlib.util.spec_from_file_location("shared_load", ROOT / "bench" / "shared.py")
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("kill", [False, True], ids=["all finish", "one killed"])
def test_processes_incrementing_one_chain_lose_nothing_and_count_nothing_twice(
    db: str, kill: bool, capsys: pytest.CaptureFixture[str]
) -> None:
    # bench/shared.py's model: the counter equals the distinct increments, every acknowledged
    # one is there, and without a kill there are exactly processes x increments.
    load_script().load(db, processes=3, increments=40, kill=kill)
    assert "FAILED" not in capsys.readouterr().out


def test_a_closed_engine_gives_its_chain_up_and_commits_nothing(db: str) -> None:
    with norva.store.open(db) as store:
        engine = store.engine("order-1", exclusive=True)
        update(engine, n=1)
        engine.close()
        engine.close()
        with pytest.raises(norva.store.StoreError, match="the engine's chain is closed"):
            update(engine, n=2)
        assert engine.state.data["domain"]["n"] == 1 and store.head("order-1") == 1
        again = store.engine("order-1", exclusive=True)  # its lock is released
        assert again.state.version == 1 and again in store._engines and engine not in store._engines


def test_an_empty_engine_takes_a_chain_that_starts_at_version_0(db: str) -> None:
    with two_engines(db, watch=False) as (a, b):
        a.commit_state(State(data={"domain": {"seed": 1}}, version=0))
        with b.transaction() as tx:  # b opened the chain empty; it catches up before the run
            tx.update(data={"domain": {"more": 2}})
        assert b.state.version == 1 and b.state.data["domain"] == {"seed": 1, "more": 2}
    with two_engines(db, watch=False) as (a, b):
        assert b.state.data == a.state.data  # and the chain says the same


def test_the_watcher_brings_sibling_engines_up_to_date_and_leaves_each_commit_to_its_maker(db: str) -> None:
    """Two engines of one store on one chain: what one commits reaches the other (by the
    watcher, where the database tells of it; else before the other's next transaction), and
    the watcher never reads a version back into the engine that is installing it."""
    with norva.store.open(db) as store:
        a, b = store.engine(), store.engine()
        read_back: list[int] = []
        catch_up = a.catch_up

        def counted() -> int:
            if threading.current_thread().name == "norva-store-watcher":
                read_back.append(a.state.version)
            return catch_up()

        a.catch_up = counted  # type: ignore[method-assign]
        for i in range(200):
            update(a, i=i)
        if db.startswith("postgresql"):
            wait_until(lambda: b.state.version == a.state.version, "b caught up by its store's watcher")
        update(b, j=1)
        assert b.state.version == 201 and b.state.data["domain"] == {"i": 199, "j": 1}
        assert read_back == []
