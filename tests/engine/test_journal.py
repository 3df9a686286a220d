"""The engine's journal: every commit path hands it the successor, what it changed, the process
and the messages before installing, and a journal that raises fails the commit whole."""

import asyncio
from collections.abc import Callable
from typing import Any

import pytest

import norva
from norva_core import ContextError, NorvaEngine, OutboxMsg, ProcessContext, State

Call = tuple[State, State, Any, Any, Any, list[OutboxMsg], list[str]]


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
    [(successor, base, got_changed, got_removed, got_process, messages, published)] = calls
    assert e.state is successor and base.version == 0 and successor.version == 1
    assert (sorted(got_changed) if got_changed else got_changed) == changed
    assert got_removed == removed
    assert got_process == process
    assert [m.topic for m in messages] == topics
    assert published == (["ready:1"] if what == "transaction update" else [])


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


def remote_version(version: int, changed: list[tuple[tuple[Any, ...], Any]], line: str) -> Any:
    key, _, value = line.partition(":")
    return (version, changed, [], {key: value}, [line])


def behind_once(e: NorvaEngine, row: Any) -> list[int]:
    """A journal whose store holds `row`, committed by another writer, until the engine has it."""
    calls: list[int] = []

    def journal(successor: State, base: State, *_: Any) -> Any:
        calls.append(successor.version)
        return [row] if base.version < row[0] else None

    e._set_journal(journal)
    return calls


@pytest.mark.parametrize(("what", "commit"), [(c[0], c[1]) for c in CASES], ids=[c[0] for c in CASES])
def test_a_commit_behind_its_store_installs_the_newer_versions_and_is_built_again_on_them(
    what: str, commit: Callable[[NorvaEngine], None]
) -> None:
    e = seeded()
    receiver = e.state.signal.subscribe()
    calls = behind_once(e, remote_version(1, [(("data", "domain", "other"), 1)], "elsewhere:1"))
    if what == "commit_state":  # a State built on an old version is not rebuilt: refused
        with pytest.raises(ContextError, match="its store holds newer versions"):
            commit(e)
        assert e.state.version == 1 and e.state.data["domain"]["other"] == 1
        return
    commit(e)
    assert calls == [1, 2]
    assert e.state.version == 2
    assert e.state.data["domain"]["other"] == 1 and e.state.data["domain"]["stock"]["a"] == 5
    assert receiver.recv() == "elsewhere:1"  # the other writer's signals first, in commit order
    if what == "transaction update":
        assert receiver.recv() == "ready:1"


def test_a_serializable_run_behind_its_store_is_run_again_on_the_newer_version() -> None:
    e = NorvaEngine()
    e.commit_state(State(data={"domain": {"n": 0}}, version=0))
    calls = behind_once(e, remote_version(1, [(("data", "domain", "n"), 10)], "n:10"))

    async def increment(ctx: ProcessContext) -> None:
        ctx.domain.n = ctx.domain.n + 1

    asyncio.run(norva.run_process(e, "increment", increment))
    assert e.state.version == 2 and e.state.data["domain"]["n"] == 11  # not 1: the run read 10
    assert calls == [1, 2]


def test_compare_and_swap_behind_its_store_compares_with_the_newer_version() -> None:
    e = seeded()
    behind_once(e, remote_version(1, [(PATH_A, 9)], "a:9"))
    with pytest.raises(ContextError):
        cas(e)  # another writer wrote the key it writes
    assert e.state.version == 1 and e.state.data["domain"]["stock"]["a"] == 9


def test_versions_to_install_are_checked() -> None:
    e = seeded()
    bad: list[Any] = [(1, [], []), (1, [(("data",), 1)], [], {}, []), (1, [((3, "x"), 1)], [], {}, [])]
    for row in bad:
        with pytest.raises(TypeError, match="a version to install is a tuple"):
            e._install_versions([row])
    e._install_versions([remote_version(3, [(("heavy", "blob"), b"x")], "s:1"), remote_version(2, [], "s:2")])
    assert e.state.version == 3 and e.state.heavy["blob"] == b"x"  # an older one is skipped
    assert "State updated to version 3" in repr(e.state.meta[-1])  # a chain may skip numbers
