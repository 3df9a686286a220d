"""Nested dicts of the data zone are shared between versions, and nothing of it shows.

A commit that writes into a nested dict keeps that dict as a persistent structure; these tests
hold it to what a plain dict would have done: order, equality, JSON, identity of what was not
written, and the runs that write into it at any depth while others write beside them.
"""

import asyncio
import gc
import json
import sys
import tracemalloc
import weakref
from typing import Any

import norva
from norva_core import NorvaEngine, State


def nested_state() -> tuple[State, dict[str, Any]]:
    domain: dict[str, Any] = {"b": 1, "a": {"x": 1, "deep": {"q": [1, 2]}}, "c": {"k": 0}}
    return State(data={"domain": domain}, version=0), domain


def test_a_merged_dict_reads_as_the_plain_dict_a_copying_merge_makes() -> None:
    state, domain = nested_state()
    assert state.data["domain"] is domain  # what the constructor was given is what is stored
    after = state.update({"domain": {"z": 3, "a": {"w": 2, "x": 5}}})
    merged = after.data["domain"]

    assert type(merged) is dict and isinstance(merged["a"], dict)
    assert list(merged) == ["b", "a", "c", "z"]  # the base's order, new keys last
    assert list(merged["a"]) == ["x", "deep", "w"]  # an overwritten key keeps its place
    assert json.dumps(merged) == ('{"b": 1, "a": {"x": 5, "deep": {"q": [1, 2]}, "w": 2}, "c": {"k": 0}, "z": 3}')
    assert merged == {"b": 1, "a": {"x": 5, "deep": {"q": [1, 2]}, "w": 2}, "c": {"k": 0}, "z": 3}
    # Untouched values are the very objects of the base, and the base is unchanged.
    assert merged["c"] is domain["c"] and merged["a"]["deep"] is domain["a"]["deep"]
    assert domain == {"b": 1, "a": {"x": 1, "deep": {"q": [1, 2]}}, "c": {"k": 0}}
    # Each read of a version hands out the same dict, and versions share what neither wrote.
    assert after.data["domain"] is merged
    later = after.update({"domain": {"a": {"x": 6}}})
    assert later.data["domain"]["c"] is merged["c"]
    assert later.data["domain"]["a"]["deep"] is merged["a"]["deep"]
    assert merged["a"]["x"] == 5 and later.data["domain"]["a"]["x"] == 6


def test_read_only_views_of_a_shared_dict_answer_as_over_a_dict() -> None:
    state, _ = nested_state()
    state = state.update({"domain": {"a": {"w": 2}}})
    view = state.domain
    assert view is not None
    assert repr(view).startswith("<SupervisorProxy[dict] at path='domain'")
    assert list(view) == ["b", "a", "c"] and len(view) == 3 and "a" in view and "zz" not in view
    assert list(view.keys()) == ["b", "a", "c"]
    assert view["a"]["w"] == 2 and view.a.x == 1 and view.get("zz", 7) == 7
    assert view == {"b": 1, "a": {"x": 1, "deep": {"q": [1, 2]}, "w": 2}, "c": {"k": 0}}
    assert type(view.supervisor_target) is dict and view.supervisor_target == state.data["domain"]
    assert view.to_dict() == state.data["domain"]


def run(engine: NorvaEngine, func: Any, **kw: Any) -> Any:
    return asyncio.run(norva.run_process(engine, "p", func, **kw))


def test_runs_write_at_any_depth_and_keep_what_others_wrote_beside_them() -> None:
    engine = NorvaEngine()
    domain = {"stock": {"apple": 10, "pear": 4}, "n": 0, **{f"k{i}": i for i in range(200)}}
    engine.commit_state(State(data={"domain": domain}, version=0))

    async def two_runs_interleaved() -> None:
        first_read = asyncio.Event()

        async def buyer(ctx: Any) -> None:
            ctx.domain["stock"]["apple"] -= 3
            first_read.set()
            await asyncio.sleep(0)
            ctx.domain.pop("k5")

        async def counter(ctx: Any) -> None:
            await first_read.wait()
            ctx.domain["stock"]["pear"] += 1
            ctx.domain["n"] = ctx.domain["n"] + 1
            ctx.domain.setdefault("new", {"made": True})

        await asyncio.gather(
            norva.run_process(engine, "buyer", buyer, isolation="last_writer_wins"),
            norva.run_process(engine, "counter", counter, isolation="last_writer_wins"),
        )

    asyncio.run(two_runs_interleaved())
    domain = engine.state.data["domain"]
    assert domain["stock"] == {"apple": 7, "pear": 5}
    assert domain["n"] == 1 and domain["new"] == {"made": True}
    assert "k5" not in domain and domain["k6"] == 6 and len(domain) == 202

    def rewrite(ctx: Any) -> None:
        stock = ctx.domain["stock"]
        stock.update({"plum": 1})
        stock.pop("pear")
        ctx.domain["stock"]["apple"] = 0

    run(engine, rewrite)
    assert engine.state.data["domain"]["stock"] == {"apple": 0, "plum": 1}
    assert list(engine.state.data["domain"]["stock"]) == ["apple", "plum"]


def test_a_cycle_through_a_shared_dict_is_collected() -> None:
    class Holder:
        engine: Any = None

    engine = NorvaEngine()
    engine.commit_state(State(data={"domain": {"a": {"b": 1}}}, version=0))
    holder = Holder()
    holder.engine = engine
    with engine.transaction() as tx:
        tx.update(data={"domain": {"a": {"held": holder}}})
    gone = weakref.ref(holder)
    del engine, holder, tx
    gc.collect()
    assert gone() is None


def test_a_run_over_shared_dicts_is_handed_plain_values_and_keeps_writes_made_through_them() -> None:
    engine = NorvaEngine()
    engine.commit_state(State(data={"domain": {"stock": {"apple": 1}, "old": {"x": 1}, "n": 0}}, version=0))
    with engine.transaction() as tx:  # written into once: the dicts are shared from here on
        tx.update(data={"domain": {"stock": {"pear": 1}, "old": {"y": 2}}})
    seen: dict[str, Any] = {}

    def process(ctx: Any) -> None:
        for key, value in ctx.domain.items():
            if key == "stock":
                value["apple"] = 5  # through the proxy items() wraps it in
        seen["popped"] = ctx.domain.pop("old")
        seen["pending"] = ctx.tx.pending_data

    run(engine, process)
    assert type(seen["popped"]) is dict and seen["popped"] == {"x": 1, "y": 2}
    assert seen["pending"] == {"domain": {"stock": {"apple": 5, "pear": 1}}}
    assert type(seen["pending"]["domain"]["stock"]) is dict
    assert engine.state.data["domain"] == {"stock": {"apple": 5, "pear": 1}, "n": 0}


def test_runs_over_dicts_never_written_read_them_without_copying_them() -> None:
    """Dicts the state was given as they are: a run reading into them copies none of them whole
    (each is taken into the shared form once), and the state keeps handing out the given objects."""
    orders = {f"o{i}": {"qty": i} for i in range(20_000)}
    domain: dict[str, Any] = {"orders": orders, "n": 0, **{f"k{i}": i for i in range(20_000)}}
    engine = NorvaEngine()
    engine.commit_state(State(data={"domain": domain}, version=0))

    async def reader(ctx: Any) -> int:
        return int(ctx.domain["orders"]["o7"]["qty"] + ctx.domain.orders.o8.qty)

    async def writer(ctx: Any) -> None:
        ctx.domain["n"] += 1
        assert ctx.domain["orders"]["o9"]["qty"] == 9  # read after the run's own write

    async def runs(count: int) -> None:
        for _ in range(count):
            await norva.run_process(engine, "p", reader)
            await norva.run_process(engine, "p", writer)
            # Guarded runs reach the same dicts through their guards.
            await norva.run_process(engine, "p", reader, inputs=["domain.orders"])
            await norva.run_process(engine, "p", writer, inputs=["domain.orders"], outputs=["domain.n"])

    asyncio.run(runs(1))  # the first run takes the dicts it reaches into the shared form
    tracemalloc.start()
    try:
        asyncio.run(runs(10))
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    # A copy of either dict alone would take about a megabyte.
    assert peak < 200_000, peak
    assert engine.state.data["domain"]["orders"] is orders and engine.state.data["domain"]["n"] == 22
    assert asyncio.run(norva.run_process(engine, "p", reader)) == 15


def test_a_missing_tuple_key_is_reported_as_a_dict_reports_it() -> None:
    engine = NorvaEngine()
    engine.commit_state(State(data={"domain": {(1, 2): "here", "n": 0}}, version=0))
    caught: list[KeyError] = []

    def process(ctx: Any) -> None:
        assert ctx.domain[(1, 2)] == "here"
        try:
            ctx.domain[(3, 4)]
        except KeyError as exc:
            caught.append(exc)

    run(engine, process)
    assert caught[0].args == ((3, 4),)


def test_a_heavy_dict_below_domain_is_still_handed_out_to_be_changed_in_place() -> None:
    cache: dict[str, int] = {"a": 1}
    engine = NorvaEngine()
    engine.commit_state(State(data={"domain": {"heavy_cache": cache, "n": 0}}, version=0))

    def process(ctx: Any) -> None:
        ctx.domain["heavy_cache"]["b"] = 2
        ctx.domain.heavy_cache.c = 3
        ctx.domain["n"] += 1

    run(engine, process)
    assert cache == {"a": 1, "b": 2, "c": 3}
    assert engine.state.data["domain"] == {"heavy_cache": cache, "n": 1}

    # A merge into it copies it, as merges always did, and the copy is changed in place in turn.
    with engine.transaction() as tx:
        tx.update(data={"domain": {"heavy_cache": {"z": 9}}})
    merged = engine.state.data["domain"]["heavy_cache"]
    assert merged == {"a": 1, "b": 2, "c": 3, "z": 9} and cache == {"a": 1, "b": 2, "c": 3}
    run(engine, process)
    assert engine.state.data["domain"]["heavy_cache"] is merged and merged["b"] == 2
    assert engine.state.data["domain"]["n"] == 2


def test_a_restored_state_keeps_none_of_the_dicts_it_was_rebuilt_from() -> None:
    """What a store or a pickle decoded is the State's alone: none of its dicts stays alive as a
    view, so they are freed with the decoded tree, not by the first run that replaces the State
    (at a million keys, milliseconds inside that run)."""
    from norva_core import _restore_state

    inner = {"q": 1}
    domain = {"a": {"inner": inner}, "n": 1}
    counts = (sys.getrefcount(domain), sys.getrefcount(inner))
    state = _restore_state(None, {"domain": domain}, {}, {}, 3, 1000)
    assert (sys.getrefcount(domain), sys.getrefcount(inner)) == counts
    read = state.data["domain"]
    assert read == domain and read is not domain and state.version == 3

    async def bump(ctx: Any) -> None:
        ctx.domain.a.inner.q += 1

    engine = NorvaEngine()
    engine.commit_state(state)
    asyncio.run(norva.run_process(engine, "bump", bump))
    assert engine.state.data["domain"] == {"a": {"inner": {"q": 2}}, "n": 1} and inner == {"q": 1}
