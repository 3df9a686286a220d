"""Concurrent runs keep every write: precise commits, read validation with retries, removals,
signals of refused commits, awaitable results, time-outs and list slices."""

import asyncio
import time
from collections.abc import Awaitable, Callable, Coroutine
from typing import Any, TypeVar

import pytest

import norva
from norva_core import ContextError, ContextGuard, NorvaEngine, ProcessContext, State, Transaction, WriteTimeoutError
from tests.conftest import Declared, RunOptions

T = TypeVar("T")


def engine_with(data: dict[str, object]) -> NorvaEngine:
    e = NorvaEngine()
    e.commit_state(State(data=data, version=0))
    return e


def gather(*coros: Awaitable[T]) -> list[T]:
    async def main() -> list[T]:
        return await asyncio.gather(*coros)

    return asyncio.run(main())


# ---- concurrent runs writing different keys never undo each other ------------------------------


def nested_writer(i: int) -> Callable[[ProcessContext], Coroutine[Any, Any, None]]:
    async def write(ctx: ProcessContext) -> None:
        await asyncio.sleep(0)
        ctx.domain.stock[f"k{i}"] = i + 1

    return write


def guarded_writer(i: int) -> Callable[[ContextGuard], Coroutine[Any, Any, None]]:
    async def write(g: ContextGuard) -> None:
        await asyncio.sleep(0)
        setattr(g.domain, f"k{i}", i + 1)

    return write


def plain_writer(i: int) -> Callable[[ProcessContext], None]:
    def write(ctx: ProcessContext) -> None:
        time.sleep(0.001)
        ctx.domain.deep.stock[f"k{i}"] = i + 1

    return write


@pytest.mark.parametrize(
    "layout, runner, outputs, runs",
    [
        ({"stock": {f"k{i}": 0 for i in range(300)}}, nested_writer, None, 300),
        ({f"k{i}": 0 for i in range(40)}, guarded_writer, lambda i: [f"domain.k{i}"], 40),
        ({"deep": {"stock": {f"k{i}": 0 for i in range(20)}}}, plain_writer, None, 20),
    ],
    ids=["gathered nested", "guarded", "threads"],
)
def test_distinct_keys_are_all_kept_without_conflicts(
    layout: dict[str, object],
    runner: Callable[[int], Callable[..., object]],
    outputs: Callable[[int], list[str]] | None,
    runs: int,
) -> None:
    e = engine_with({"domain": layout})
    kw: Callable[[int], Declared] = lambda i: {"outputs": outputs(i)} if outputs else {}  # noqa: E731
    gather(*(norva.run_process(e, f"w{i}", runner(i), retries=0, **kw(i)) for i in range(runs)))
    flat = e.state.data["domain"]
    while "k0" not in flat:
        flat = next(iter(flat.values()))
    assert flat == {f"k{i}": i + 1 for i in range(runs)}
    assert e.state.version == runs


def test_read_modify_write_runs_are_retried_until_none_is_lost() -> None:
    e = engine_with({"domain": {"n": 0, "stock": 10, "sold": 0}})

    async def inc(ctx: ProcessContext) -> None:
        n = ctx.domain.n
        await asyncio.sleep(0)
        ctx.domain.n = n + 1

    def plain_inc(ctx: ProcessContext) -> None:
        n = ctx.domain.n
        time.sleep(0.001)
        ctx.domain.n = n + 1

    async def buy(ctx: ProcessContext) -> str:
        left = ctx.domain.stock
        await asyncio.sleep(0)
        if left <= 0:
            return "sold out"
        ctx.domain.stock = left - 1
        ctx.domain.sold += 1
        return "sold"

    gather(*(norva.run_process(e, "inc", inc, retries=1000) for _ in range(100)))
    gather(*(norva.run_process(e, "plain", plain_inc, retries=1000) for _ in range(20)))
    results = gather(*(norva.run_process(e, "buy", buy, retries=1000) for _ in range(30)))
    assert e.state.data["domain"] == {"n": 120, "stock": 0, "sold": 10}
    assert results.count("sold") == 10 and results.count("sold out") == 20


def test_a_run_out_of_retries_raises_conflict_error_naming_the_stale_path() -> None:
    e = engine_with({"domain": {"n": 0}})
    events: list[asyncio.Event] = []

    async def reader(ctx: ProcessContext) -> None:
        n = ctx.domain.n
        await events[-1].wait()
        ctx.domain.n = n + 1

    async def writer(ctx: ProcessContext) -> None:
        ctx.domain.n = 100
        events[-1].set()

    async def main() -> norva.ConflictError:
        events.append(asyncio.Event())
        first = asyncio.ensure_future(norva.run_process(e, "reader", reader, retries=0))
        await asyncio.sleep(0)
        await norva.run_process(e, "writer", writer)
        with pytest.raises(norva.ConflictError) as info:
            await first
        return info.value

    error = asyncio.run(main())
    assert isinstance(error, ContextError) and isinstance(error, norva.ConflictError)
    assert error.stale_paths == ["domain.n"]
    assert e.state.data["domain"] == {"n": 100}
    # the same pair without validation: the last writer wins, as a plain transaction does
    e = engine_with({"domain": {"n": 0}})

    async def lww() -> None:
        events.append(asyncio.Event())
        first = asyncio.ensure_future(norva.run_process(e, "reader", reader, isolation="last_writer_wins"))
        await asyncio.sleep(0)
        await norva.run_process(e, "writer", writer)
        await first

    asyncio.run(lww())
    assert e.state.data["domain"] == {"n": 1}


@pytest.mark.parametrize(("written", "stale"), [("m", False), ("n", True)])
def test_a_serializable_commit_is_kept_for_the_runs_that_watch_while_it_lands(written: str, stale: bool) -> None:
    # The writer validates too: it watches the history itself, which must not count, while the
    # reader's watch must, so the reader is judged by exactly what the writer wrote.
    e = engine_with({"domain": {"n": 0, "m": 0}})
    go = asyncio.Event()

    async def reader(ctx: ProcessContext) -> None:
        n = ctx.domain.n
        await go.wait()
        ctx.domain.r = n + 1

    async def writer(ctx: ProcessContext) -> None:
        ctx.domain[written] = 5
        go.set()

    async def main() -> None:
        first = asyncio.ensure_future(norva.run_process(e, "reader", reader, retries=0))
        await asyncio.sleep(0)
        await norva.run_process(e, "writer", writer)
        if stale:
            with pytest.raises(norva.ConflictError, match="domain.n"):
                await first
        else:
            await first

    asyncio.run(main())
    expected = {"n": 5, "m": 0} if stale else {"n": 0, "m": 5, "r": 1}
    assert e.state.data["domain"] == expected


@pytest.mark.parametrize("outcome", ["retried", "out of retries", "raised"])
def test_a_run_that_ends_without_suspending_is_retried_and_leaves_no_active_transaction(outcome: str) -> None:
    # The run never suspends: its refused commit, its retry and its failure all happen in the
    # attempt's first step.
    e = engine_with({"domain": {"n": 0}})
    seen: list[int] = []

    async def proc(ctx: ProcessContext) -> int:
        n: int = ctx.domain["n"]
        seen.append(n)
        if outcome == "raised":
            raise KeyError("boom")
        if len(seen) == 1:  # a commit after this attempt's snapshot writes what it read
            e.compare_and_swap(e.state.version, {"domain": {"n": 10}})
        ctx.domain["m"] = n + 1
        return n

    async def main() -> object:
        try:
            return await norva.run_process(e, "p", proc, retries=0 if outcome == "out of retries" else 3)
        except (norva.ConflictError, KeyError) as error:
            return error
        finally:
            assert norva.guards._current_tx.get() is None

    result = asyncio.run(main())
    if outcome == "retried":
        assert result == 10 and seen == [0, 10]
        assert e.state.data["domain"] == {"n": 10, "m": 11}
    elif outcome == "out of retries":
        assert isinstance(result, norva.ConflictError) and result.stale_paths == ["domain.n"]
        assert str(result).startswith("Process 'p' conflicted on 1 attempts; last: ")
        assert e.state.data["domain"] == {"n": 10}
    else:
        assert isinstance(result, KeyError) and seen == [0]
        assert e.state.data["domain"] == {"n": 0}


def test_a_serializable_transaction_refuses_a_stale_read_and_installs_nothing() -> None:
    e = engine_with({"domain": {"n": 0, "m": 0}})
    tx = e.transaction()
    tx.set_isolation("serializable")
    assert tx.isolation == "serializable"
    with pytest.raises(ValueError):
        tx.set_isolation("eventual")  # type: ignore[arg-type]  # a wrong value, on purpose
    rx = e.state.signal.subscribe()
    before: State | None = None
    with pytest.raises(Transaction.ConflictError) as info:
        with tx:
            c = ProcessContext(e.state, {}, tx)
            assert c.domain.n == 0
            c.domain.m = 5
            with e.transaction() as other:
                other.update(data={"domain": {"n": 7}})
            before = e.state
            tx.update(signal={"go": 1})
    assert info.value.stale_paths == ["domain.n"] and before is not None and e.state is before
    assert e.state.data["domain"] == {"n": 7, "m": 0}
    # nothing of the refused commit was broadcast
    e.commit_state(e.state.update(signal={"next": 1}))
    assert rx.recv() == "next:1"


def test_isolation_chosen_after_the_snapshot_is_read_still_sees_the_commits_since() -> None:
    # No run watched the commit in between, so what it wrote was not kept: the late choice is
    # validated conservatively rather than waved through.
    e = engine_with({"domain": {"n": 0, "m": 0}})
    with pytest.raises(Transaction.ConflictError) as info:
        with e.transaction() as tx:
            c = ProcessContext(e.state, {}, tx)
            with e.transaction() as other:
                other.update(data={"domain": {"n": 7}})
            tx.set_isolation("serializable")
            c.domain.m = c.domain.n + 1
    assert info.value.stale_paths == ["domain.n"]
    assert e.state.data["domain"] == {"n": 7, "m": 0}


# ---- removals, None, list indexes --------------------------------------------------------------


def test_removals_and_none_reach_the_committed_state_and_the_key_version_table() -> None:
    e = engine_with({"domain": {"d": {"a": 1, "b": 2, "c": 3}, "e": {"x": 1}, "l": [1, 2, 3], "x": 5, "gone": 1}})

    async def change(ctx: ProcessContext) -> None:
        assert ctx.domain.d.pop("a") == 1
        ctx.domain.d.popitem()
        ctx.domain.e.clear()
        ctx.domain.l.remove(2)
        ctx.domain.x = None
        ctx.domain.pop("gone")

    asyncio.run(norva.run_process(e, "change", change))
    assert e.state.data["domain"] == {"d": {"b": 2}, "e": {}, "l": [1, 3], "x": None}
    # a writer of domain.gone that read version 0 sees the removal as a conflict
    with pytest.raises(ContextError, match="Keys Changed"):
        e.compare_and_swap(0, data={"domain": {"gone": 2}})
    with e.transaction() as tx:
        tx.remove("domain.l")
        tx.remove("domain.nothing.there")
    assert "l" not in e.state.data["domain"]


def test_path_deltas_write_into_the_containers_the_state_holds() -> None:
    e = engine_with({"domain": {"items": [10, 20, 30], "m": {"0": "text key"}}})
    with e.transaction() as tx:
        tx.log_delta("domain.items[1]", None, 99)
        tx.log_delta("domain.m[0]", None, "still a text key")
    assert e.state.data["domain"] == {"items": [10, 99, 30], "m": {"0": "still a text key"}}


def test_keys_that_are_not_text_are_written_as_they_are() -> None:
    e = engine_with({"domain": {"d": {3: "three", "3": "text"}}})

    async def change(ctx: ProcessContext) -> None:
        ctx.domain.d[3] = "THREE"

    asyncio.run(norva.run_process(e, "c", change))
    assert e.state.data["domain"]["d"] == {3: "THREE", "3": "text"}


# A value equal to the one there but of another type is a change: kept, not dropped as a no-op.
EQUAL_BUT_OTHER: list[tuple[str, str, Callable[[Any], None], object]] = [
    ("True over 1", "x", lambda d: d.__setattr__("x", True), True),
    ("1.0 over 1", "x", lambda d: d.__setattr__("x", 1.0), 1.0),
    ("-0.0 over 0.0", "f", lambda d: d.__setattr__("f", -0.0), -0.0),
    ("a list item True over 1, in place", "items_", lambda d: d.items_.__setitem__(0, True), [True, 2]),
    ("a nested dict's value True over 1", "nested", lambda d: d.nested.__setitem__("a", True), {"a": True}),
]


@pytest.mark.parametrize(("what", "key", "write", "expected"), EQUAL_BUT_OTHER, ids=[c[0] for c in EQUAL_BUT_OTHER])
def test_a_value_equal_but_of_another_type_is_committed(
    what: str, key: str, write: Callable[[Any], None], expected: object
) -> None:
    e = engine_with({"domain": {"x": 1, "f": 0.0, "items_": [1, 2], "nested": {"a": 1}}})

    async def run(ctx: ProcessContext) -> None:
        write(ctx.domain)

    asyncio.run(norva.run_process(e, "p", run))
    got = e.state.data["domain"][key]
    assert got == expected and repr(got) == repr(expected)


def test_a_reassigned_container_is_written_as_the_run_left_it() -> None:
    e = engine_with({"domain": {"cfg": {"a": 1}}})

    async def change(ctx: ProcessContext) -> None:
        ctx.domain.cfg.a = 2  # a shadow of the old cfg, then replaced below
        ctx.domain.cfg = {"b": 1, "c": 1}
        ctx.domain.cfg.pop("c")

    asyncio.run(norva.run_process(e, "c", change))
    assert e.state.data["domain"] == {"cfg": {"b": 1}}


def replace_after_writing_inside(ctx: ProcessContext) -> None:
    ctx.domain.cfg = {}
    ctx.domain.cfg["a"] = 0  # a copy of the new dict
    ctx.domain.cfg = 0


def drop_a_dict_written_inside_a_copy(ctx: ProcessContext) -> None:
    ctx.domain.cfg = {}
    ctx.domain.cfg["inner"] = {}
    ctx.domain.cfg["inner"]["x"] = 1
    ctx.domain.cfg.pop("inner")


def int_and_text_keys(ctx: ProcessContext) -> None:
    ctx.domain[1] = "int"
    ctx.domain["1"] = "text"


def one_key_two_spellings(ctx: ProcessContext) -> None:
    ctx.domain.update({1: 0})
    ctx.domain.update({True: 1})


@pytest.mark.parametrize(
    ("process", "expected"),
    [
        (replace_after_writing_inside, {"cfg": 0}),
        (drop_a_dict_written_inside_a_copy, {"cfg": {}}),
        (int_and_text_keys, {1: "int", "1": "text"}),
        (one_key_two_spellings, {1: 1}),
    ],
    ids=[
        "the last assignment wins over a copy written before it",
        "a dict dropped from a copy takes what was written into it along",
        "1 and '1' are two keys",
        "1 and True are one",
    ],
)
def test_the_run_s_last_word_on_each_key_is_committed(
    process: Callable[[ProcessContext], None], expected: dict[object, object]
) -> None:
    e = engine_with({"domain": {}})
    asyncio.run(norva.run_process(e, "p", process))
    committed = e.state.data["domain"]
    assert committed == expected
    assert [type(k) for k in committed] == [type(k) for k in expected]


# ---- processes: awaitables, time-outs, slices -------------------------------------------------


class AsyncCallable:
    async def __call__(self, ctx: ProcessContext) -> str:
        ctx.domain.called = True
        return "done"


@pytest.mark.parametrize(
    "process",
    [AsyncCallable(), lambda ctx: AsyncCallable()(ctx)],
    ids=["async __call__", "lambda returning a coroutine"],
)
def test_every_awaitable_result_is_awaited(process: Callable[[ProcessContext], Awaitable[str]]) -> None:
    e = engine_with({"domain": {}})
    assert asyncio.run(norva.run_process(e, "p", process)) == "done"
    assert e.state.data["domain"] == {"called": True}


def test_a_coroutine_still_running_at_the_time_out_is_cancelled_and_commits_nothing() -> None:
    e = engine_with({"domain": {}})
    cancelled: list[bool] = []

    async def slow(ctx: ProcessContext) -> None:
        ctx.domain.partial = 1
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            cancelled.append(True)
            raise

    with pytest.raises(WriteTimeoutError, match=r"Transaction timed out after \d+ms \(limit 50ms\)"):
        asyncio.run(norva.run_process(e, "slow", slow, write_timeout_ms=50))
    assert cancelled == [True]
    assert e.state.data["domain"] == {} and e.state.version == 0


def test_a_list_slice_is_a_plain_new_list() -> None:
    e = engine_with({"domain": {"tags": ["a", "b", "c"]}})

    async def take(ctx: ProcessContext) -> list[str]:
        part: list[str] = ctx.domain.tags[0:2]
        part.append("x")
        ctx.domain.seen = part
        return part

    assert asyncio.run(norva.run_process(e, "t", take)) == ["a", "b", "x"]
    assert e.state.data["domain"] == {"tags": ["a", "b", "c"], "seen": ["a", "b", "x"]}


@pytest.mark.parametrize("bad", [{"isolation": "eventual"}, {"retries": -1}])
def test_run_process_refuses_unknown_isolation_and_negative_retries(bad: RunOptions) -> None:
    with pytest.raises(ValueError):
        asyncio.run(norva.run_process(NorvaEngine(), "p", lambda ctx: None, **bad))


def test_a_guarded_run_that_reads_an_input_container_is_validated() -> None:
    e = engine_with({"domain": {"cfg": {"rate": 2}, "total": 0}})
    events: list[asyncio.Event] = []

    async def bill(g: ContextGuard) -> None:
        rate = g.domain.cfg.rate  # through a read-only proxy over the run's copy
        await events[-1].wait()
        g.domain.total = rate * 10

    async def change_rate(ctx: ProcessContext) -> None:
        ctx.domain.cfg.rate = 3
        events[-1].set()

    async def main() -> None:
        events.append(asyncio.Event())
        run = asyncio.ensure_future(
            norva.run_process(e, "bill", bill, inputs=["domain.cfg"], outputs=["domain.total"], retries=5)
        )
        await asyncio.sleep(0)
        await norva.run_process(e, "rate", change_rate)
        await run

    asyncio.run(main())
    assert e.state.data["domain"] == {"cfg": {"rate": 3}, "total": 30}
