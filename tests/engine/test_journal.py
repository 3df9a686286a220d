"""The engine's journal: every commit path hands it the successor, what it changed, the process
and the messages before installing, and a journal that raises fails the commit whole."""

import asyncio
from collections.abc import Callable
from typing import Any

import pytest

import norva
from norva_core import NorvaEngine, OutboxMsg, ProcessContext, State

Call = tuple[State, State, Any, Any, Any, list[OutboxMsg]]


def seeded() -> NorvaEngine:
    e = NorvaEngine()
    e.commit_state(State(data={"domain": {"stock": {"a": 1, "b": 2}, "tags": ["x"]}}, version=0))
    return e


async def sell(ctx: ProcessContext) -> None:
    ctx.domain.stock["a"] = 5
    ctx.domain.stock.pop("b")
    ctx.domain.tags.append("y")
    ctx.outbox.add(OutboxMsg("sold", {"n": 1}))


def run_sell(e: NorvaEngine) -> None:
    asyncio.run(norva.run_process(e, "sell", sell))


def run_plain_sell(e: NorvaEngine) -> None:
    def plain(ctx: ProcessContext) -> None:
        ctx.domain.stock["a"] = 5
        ctx.domain.stock.pop("b")
        ctx.domain.tags.append("y")
        ctx.outbox.add(OutboxMsg("sold", {"n": 1}))

    asyncio.run(norva.run_process(e, "sell", plain))


def tx_update(e: NorvaEngine) -> None:
    with e.transaction() as tx:
        tx.update(data={"domain": {"stock": {"a": 5}}}, signal={"ready": 1})


def cas(e: NorvaEngine) -> None:
    e.compare_and_swap(e.state.version, data={"domain": {"stock": {"a": 5}}}, requester="cas-er")


def commit_state(e: NorvaEngine) -> None:
    e.commit_state(State(data={"domain": {"stock": {"a": 5}}}, version=e.state.version + 1))


PATH_A = ("data", "domain", "stock", "a")
CASES: list[tuple[str, Callable[[NorvaEngine], None], Any, Any, Any, list[str]]] = [
    (
        "process",
        run_sell,
        [(PATH_A, 5), (("data", "domain", "tags"), ["x", "y"])],
        [("data", "domain", "stock", "b")],
        "sell",
        ["sold"],
    ),
    (
        "plain process",
        run_plain_sell,
        [(PATH_A, 5), (("data", "domain", "tags"), ["x", "y"])],
        [("data", "domain", "stock", "b")],
        "sell",
        ["sold"],
    ),
    ("transaction update", tx_update, [(PATH_A, 5)], [], None, []),
    ("compare_and_swap", cas, [(PATH_A, 5)], [], "cas-er", []),
    ("commit_state", commit_state, None, None, None, []),  # what changed is not known
]


@pytest.mark.parametrize(
    ("what", "commit", "changed", "removed", "process", "topics"), CASES, ids=[c[0] for c in CASES]
)
def test_every_commit_path_is_journaled_before_it_is_installed(
    what: str, commit: Callable[[NorvaEngine], None], changed: Any, removed: Any, process: Any, topics: list[str]
) -> None:
    e = seeded()
    calls: list[Call] = []

    def journal(successor: State, base: State, *rest: Any) -> None:
        assert e.state is base  # not installed yet
        calls.append((successor, base, *rest))

    e._set_journal(journal)
    commit(e)
    [(successor, base, got_changed, got_removed, got_process, messages)] = calls
    assert e.state is successor and base.version == 0 and successor.version == 1
    assert (sorted(got_changed) if got_changed else got_changed) == changed
    assert got_removed == removed
    assert got_process == process
    assert [m.topic for m in messages] == topics


@pytest.mark.parametrize(("what", "commit"), [(c[0], c[1]) for c in CASES], ids=[c[0] for c in CASES])
def test_a_journal_that_raises_fails_the_commit_whole(what: str, commit: Callable[[NorvaEngine], None]) -> None:
    e = seeded()
    before = e.state
    receiver = before.signal.subscribe()

    def journal(*_: Any) -> None:
        raise OSError("disk full")

    e._set_journal(journal)
    with pytest.raises(OSError, match="disk full"):
        commit(e)
    assert e.state is before
    assert e.outbox.len() == 0  # the messages never reached the engine outbox
    assert "pending=0" in repr(receiver)  # nor were the signals published
    e._set_journal(None)
    commit(e)
    assert e.state.version == 1


def test_the_journal_reads_the_engine_but_cannot_commit_through_it() -> None:
    e = seeded()
    seen = []

    def journal(successor: State, *_: Any) -> None:
        seen.append(e.state.version)  # reading the state takes no borrow
        e.commit_state(State(version=9))

    e._set_journal(journal)
    with pytest.raises(RuntimeError, match="Journal re-entered"):
        cas(e)
    assert seen == [0] and e.state.version == 0
    with pytest.raises(TypeError, match="journal must be callable or None, not int"):
        e._set_journal(3)  # type: ignore[arg-type]
