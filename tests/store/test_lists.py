"""Lists stored by their change: what is stored, and that every reader rebuilds the list committed."""

from __future__ import annotations

import asyncio
import datetime as dt
import decimal
import json
import tempfile
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import norva
from norva import store as norva_store
from norva.store.lists import Splice, apply, edit, same
from norva_core import ProcessContext, State
from tests.host.test_cli import norva as norva_command


def exact(value: Any) -> Any:
    """``value`` with every type spelled out, so that equal values of other types (1 and True,
    0.0 and -0.0, dicts in another key order) compare unequal."""
    t = type(value)
    if t is list or t is tuple:
        return (t.__name__, [exact(v) for v in value])
    if t is dict or t.__name__ == "FrozenDict":
        return ("dict", [(exact(k), exact(v)) for k, v in value.items()])
    return (t.__name__, repr(value))


def run(engine: Any, process: Callable[[ProcessContext], None]) -> None:
    async def body(ctx: ProcessContext) -> None:
        process(ctx)

    asyncio.run(norva.run_process(engine, "edit", body))


def start(engine: Any, msgs: list[Any]) -> None:
    engine.commit_state(State(data={"domain": {"msgs": msgs, "other": [0], "n": 0}}, version=1))


# ---- the splices -----------------------------------------------------------------------------------

ITEMS = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]


@pytest.mark.parametrize(
    "new, splices",
    [
        (ITEMS + [10], [Splice(10, 10, [10])]),
        ([-1] + ITEMS, [Splice(0, 0, [-1])]),
        (ITEMS[:4] + ["x", "y"] + ITEMS[4:], [Splice(4, 4, ["x", "y"])]),
        (ITEMS[:3] + ITEMS[5:], [Splice(3, 5, [])]),
        (ITEMS[:2] + ["a"] + ITEMS[3:8] + ["b"] + ITEMS[9:], [Splice(2, 3, ["a"]), Splice(8, 9, ["b"])]),
        (["a"] + ITEMS[1:] + [10], [Splice(0, 1, ["a"]), Splice(10, 10, [10])]),
        (ITEMS[:5] + [True] + ITEMS[6:], [Splice(5, 6, [True])]),  # 5 -> True is a change
        (list(ITEMS), []),
        (list(reversed(ITEMS)), None),  # moves everything: the list is stored whole
        ([], None),
    ],
)
def test_edit_finds_the_least_splices_and_they_rebuild_the_list(new: list[Any], splices: list[Splice] | None) -> None:
    found = edit(ITEMS, new)
    assert found == splices
    if found is not None:
        rebuilt = list(ITEMS)
        apply(rebuilt, found)
        assert exact(rebuilt) == exact(new)


@pytest.mark.parametrize(
    "a, b",
    [
        (1, True),
        (0.0, -0.0),
        ([1], [True]),
        ({"a": 1, "b": 2}, {"b": 2, "a": 1}),
        ((1, [2]), (1, [2.0])),
        (decimal.Decimal("1.0"), decimal.Decimal("1.00")),
        (
            dt.datetime(2026, 1, 1, 12, tzinfo=dt.UTC),
            dt.datetime(2026, 1, 1, 13, tzinfo=dt.timezone(dt.timedelta(hours=1))),
        ),
        (1.0, 1),
    ],
)
def test_items_equal_in_python_but_stored_differently_are_changes(a: Any, b: Any, tmp_path: Path) -> None:
    assert same(a, a) and not same(a, b)
    with norva_store.open(tmp_path / "app.db") as store:
        e = store.engine()
        start(e, [a] * 20)

        def change(ctx: ProcessContext) -> None:
            ctx.domain.msgs[7] = b
            ctx.domain.msgs.append("end")  # the engine takes a write of an equal value as none

        run(e, change)
        assert e.history(limit=1)[0].edited == {"domain.msgs": (Splice(7, 8, [b]), Splice(20, 20, ["end"]))}
        assert exact(e.state_at(2).data) == exact(e.state.data)
    with norva_store.open(tmp_path / "app.db") as store:
        assert exact(store.engine().state.data) == exact(e.state.data)


def test_splices_that_do_not_fit_the_list_are_refused() -> None:
    for splices in ([[3, 2, []]], [[0, 11, []]], [[5, 6, []], [4, 5, []]], [[0, 1, "x"]]):
        with pytest.raises(ValueError, match="does not fit a list of 10 items"):
            apply(list(ITEMS), splices)


# ---- what is stored ------------------------------------------------------------------------------


def test_appending_stores_the_item_and_one_item_of_a_long_list_stores_that_item(tmp_path: Path) -> None:
    message = {"role": "user", "text": "m" * 1000}
    raw = len(json.dumps(message))
    with norva_store.open(tmp_path / "app.db") as store:
        e = store.engine()
        start(e, [])
        for _ in range(50):

            def append(ctx: ProcessContext) -> None:
                ctx.domain.msgs.append(dict(message))

            run(e, append)
        records = e.history(limit=48)  # the first append stores its list of one item whole
        assert all(r.bytes < raw + 100 for r in records), [r.bytes for r in records]
        assert records[0].edited == {"domain.msgs": (Splice(49, 49, [message]),)} and records[0].changed == {}

        e.commit_state(State(data={"domain": {"msgs": list(range(10_000))}}, version=e.state.version + 1))

        def one(ctx: ProcessContext) -> None:
            ctx.domain.msgs[5000] = "changed"

        run(e, one)
        last = e.history(limit=1)[0]
        assert last.bytes < 100 and last.edited == {"domain.msgs": (Splice(5000, 5001, ["changed"]),)}
        assert e.state_at(last.version).data["domain"]["msgs"][4999:5002] == [4999, "changed", 5001]


def test_history_shows_the_splices(tmp_path: Path) -> None:
    with norva_store.open(tmp_path / "app.db") as store:
        e = store.engine()
        start(e, list(range(20)))

        def change(ctx: ProcessContext) -> None:
            ctx.domain.msgs.append(20)
            ctx.domain.msgs[3] = "three"
            ctx.domain.n = 1

        run(e, change)
    r = norva_command("history", tmp_path / "app.db", "--limit", "1")
    assert r.returncode == 0, r.stderr
    assert "domain.n, domain.msgs ([3] set, +1 at 20)" in r.stdout.splitlines()[1]
    record = json.loads(norva_command("history", tmp_path / "app.db", "--json", "--limit", "1").stdout)[0]
    assert record["changed"] == {"domain.n": 1}
    assert record["edited"] == {"domain.msgs": [[3, 4, ["three"]], [20, 20, [20]]]}


# ---- every reader rebuilds what was committed --------------------------------------------------------

values = st.recursive(
    st.none() | st.booleans() | st.integers(-2, 2) | st.sampled_from([0.0, -0.0, 1.0]) | st.text("ab", max_size=2),
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text("ab", max_size=1), inner, max_size=2),
    max_leaves=4,
)
positions = st.integers(-5, 5)
operations = st.one_of(
    st.tuples(st.just("append"), values),
    st.tuples(st.just("extend"), st.lists(values, max_size=3)),
    st.tuples(st.just("insert"), positions, values),
    st.tuples(st.just("pop"), positions),
    st.tuples(st.just("remove"), positions),
    st.tuples(st.just("set"), positions, values),
    st.tuples(st.just("slice"), positions, positions, st.lists(values, max_size=3)),
    st.tuples(st.just("sort")),
    st.tuples(st.just("reverse")),
    st.tuples(st.just("inside"), positions, values),
    st.tuples(st.just("whole"), st.lists(values, max_size=4)),
    st.tuples(st.just("other"), values),
)
# Commits of a few operations each; after each, whether the second writer catches up there.
commits = st.lists(st.tuples(st.lists(operations, min_size=1, max_size=4), st.booleans()), min_size=1, max_size=6)


def operate(ctx: ProcessContext, op: tuple[Any, ...]) -> None:
    msgs = ctx.domain.msgs
    n = len(msgs)
    kind = op[0]
    if kind == "append":
        msgs.append(op[1])
    elif kind == "extend":
        msgs.extend(op[1])
    elif kind == "insert":
        msgs.insert(op[1], op[2])
    elif kind == "pop" and n:
        msgs.pop(op[1] % n)
    elif kind == "remove" and n:
        msgs.remove(msgs[op[1] % n])
    elif kind == "set" and n:
        msgs[op[1] % n] = op[2]
    elif kind == "slice":
        msgs[op[1] : op[2]] = op[3]  # with no items: a deletion
    elif kind == "sort":
        msgs.sort(key=repr)
    elif kind == "reverse":
        msgs.reverse()
    elif kind == "inside" and n and isinstance(msgs[op[1] % n], list):
        msgs[op[1] % n].append(op[2])  # a list inside the list
    elif kind == "whole":
        ctx.domain.msgs = op[1]
    elif kind == "other":
        ctx.domain.other.append(op[1])
        ctx.domain.n = ctx.domain.n + 1


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(initial=st.lists(values, max_size=6), steps=commits, snapshot_every=st.sampled_from([2, 1000]))
def test_any_mix_of_list_operations_is_rebuilt_exactly(
    initial: list[Any], steps: list[tuple[list[tuple[Any, ...]], bool]], snapshot_every: int
) -> None:
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "app.db"
        with norva_store.open(path, watch=False) as store, norva_store.open(path, watch=False) as other:
            e = store.engine(snapshot_every=snapshot_every)
            start(e, initial)
            reader = other.engine()  # another writer of the chain, catching up in batches
            committed = {1: exact(e.state.data)}
            for ops, catch_up in steps:

                def commit(ctx: ProcessContext, ops: list[tuple[Any, ...]] = ops) -> None:
                    for op in ops:
                        operate(ctx, op)

                run(e, commit)
                committed[e.state.version] = exact(e.state.data)
                if catch_up:
                    reader.catch_up()
            reader.catch_up()
            assert exact(reader.state.data) == committed[e.state.version]
            for version, data in committed.items():
                assert exact(e.state_at(version).data) == data, version
            assert store.verify() == []
        with norva_store.open(path) as store:
            assert exact(store.engine().state.data) == committed[max(committed)]


def test_another_writer_builds_its_commit_on_edits_it_installs(db: str) -> None:
    """Two writers appending in turn: each append is built on the other's, installed from its
    splices (on a head that moved, the commit is made again on what it installs)."""
    with norva_store.open(db, watch=False) as store, norva_store.open(db, watch=False) as other:
        a, b = store.engine(), other.engine()
        start(a, [])
        for n in range(6):
            writer = a if n % 2 else b

            def append(ctx: ProcessContext, n: int = n) -> None:
                ctx.domain.msgs.append({"n": n, "by": "ab"[n % 2]})
                ctx.domain.msgs[0] = n

            run(writer, append)
        expected = [5] + [{"n": n, "by": "ab"[n % 2]} for n in range(1, 6)]
        for engine in (a, b):
            engine.catch_up()
            assert engine.state.data["domain"]["msgs"] == expected
        assert any(r.edited for r in a.history())
        assert [store.state_at("main", v).data["domain"]["msgs"] for v in (2, 7)] == [[0], expected]
        store.prune("main", keep_last=2)
        assert store.state_at("main", 7).data["domain"]["msgs"] == expected


def test_the_inspector_lists_the_edited_list_among_the_written_paths(tmp_path: Path) -> None:
    pytest.importorskip("starlette")
    from tests.inspect.conftest import client

    with norva_store.open(tmp_path / "app.db", watch=False) as store:
        e = store.engine()
        start(e, list(range(20)))

        def append(ctx: ProcessContext) -> None:
            ctx.domain.msgs.append(20)

        run(e, append)
        assert store.history(limit=1)[0].edited
        e.close()
        page = client(store).get("/c/main").text
        row = page[page.index('<tr data-version="2">') : page.index('<tr data-version="1">')]
        assert "<code>domain.msgs</code>" in row


@pytest.mark.parametrize(
    "edits",
    [
        [[["data", "domain", "n"], [[0, 0, [1]]]]],  # no list there
        [[["data", "domain", "msgs"], [[2, 9, []]]]],  # past its end
        [[["data", "domain", "gone"], [[0, 0, [1]]]]],  # nothing there
    ],
)
def test_splices_that_do_not_fit_the_version_before_are_damage(edits: list[Any], tmp_path: Path) -> None:
    from norva.store.backend import VersionRow

    with norva_store.open(tmp_path / "app.db", watch=False) as store, norva_store.open(tmp_path / "app.db") as other:
        e = store.engine()
        start(e, [1, 2, 3])
        reader = other.engine()
        info = store._chain("main")
        delta = store._codec.dumps({"c": [], "r": [], "s": {}, "m": [], "l": edits})
        store._backend.append(info.id, 1, VersionRow(2, 0.0, None, delta), None)
        with pytest.raises(norva_store.CorruptStoreError, match=r"damaged record \(version 2\)"):
            store.state_at("main", 2)
        with pytest.raises(norva_store.StoreError, match=r"damaged record \(version 2\)"):
            reader.catch_up()
        assert reader.state.version == 1 and reader.state.data["domain"]["msgs"] == [1, 2, 3]


def test_a_writer_whose_commit_finds_the_head_moved_installs_the_edits_first(tmp_path: Path) -> None:
    path = tmp_path / "app.db"
    with norva_store.open(path, watch=False) as store, norva_store.open(path, watch=False) as other:
        a = store.engine()
        start(a, list(range(10)))
        b = other.engine()
        for _ in range(3):

            def append(ctx: ProcessContext) -> None:
                ctx.domain.msgs.append(len(ctx.domain.msgs))

            run(a, append)
        # compare_and_swap does not look for newer versions first: its append finds the head moved.
        b.compare_and_swap(1, data={"x": 1})
        assert b.state.version == 5 and b.state.data["domain"]["msgs"] == list(range(13))
        assert exact(store.state_at("main", 5).data) == exact(b.state.data)


@pytest.mark.parametrize(
    "old, new",
    [
        ([1], [True]),
        (0.0, -0.0),
        ([{"a": 1, "b": 2}], [{"b": 2, "a": 1}]),
        ([decimal.Decimal("1.0")], [decimal.Decimal("1.00")]),
    ],
)
def test_a_state_committed_whole_keeps_values_equal_in_python_but_stored_differently(
    old: Any, new: Any, tmp_path: Path
) -> None:
    with norva_store.open(tmp_path / "app.db") as store:
        e = store.engine()
        e.commit_state(State(data={"v": old}, version=1))
        e.commit_state(State(data={"v": new}, version=2))
        assert exact(e.state_at(2).data) == exact(e.state.data) == exact({"v": new})
