"""What made each version (lineage), and forks merged back: three-way from the common ancestor,
over the writes each side recorded."""

from __future__ import annotations

import asyncio
from collections.abc import Callable
from typing import Any

import pytest

import norva
import norva.store
from norva.store import MergeConflict, Store, StoredEngine, StoreError
from norva_core import ProcessContext, _restore_state

Step = Callable[[ProcessContext], None]


def run(engine: StoredEngine, step: Step, name: str = "step") -> None:
    async def main() -> None:
        await norva.run_process(engine, name, step)

    asyncio.run(main())


def fresh(store: Store, chain: str) -> StoredEngine:
    engine = store.engine(chain)
    engine.compare_and_swap(0, data={"domain": {}})
    return engine


def put(**values: Any) -> Step:
    def step(ctx: ProcessContext) -> None:
        for k, v in values.items():
            ctx.domain[k] = v

    return step


def test_every_version_records_what_made_it(db: str) -> None:
    with norva.store.open(db) as store:
        main = store.engine("main")
        main.commit_state(_restore_state(None, {"domain": {"n": 0}}, {}, {}, 1, 1000))
        main.tag = "step 1"
        run(main, put(n=1), "inc")
        with main.transaction() as tx:
            tx.update(data={"domain": {"n": 2}})
        main.revert_to(2)
        trial = main.fork(3, "trial")
        deeper = trial.fork(3, "deeper")
        run(trial, put(t=1))
        result = store.merge("trial", into="main")
        made = [(r.version, r.kind, r.process, r.base, r.source, r.merge_base, r.tag) for r in store.history("main")]
        assert made == [
            (5, "merge", None, 4, ("trial", 4), ("main", 3), "merge trial@4"),
            (4, "revert", None, 3, ("main", 2), None, "revert to 2"),
            (3, "transaction", None, 2, None, None, "step 1"),
            (2, "process", "inc", 1, None, None, "step 1"),
            (1, "commit_state", None, None, None, None, None),
        ]
        assert result.version == 5 and result.changed == ("domain.t",)
        first = store.history("deeper")[-1]
        assert (first.kind, first.source, first.tag) == ("fork", ("trial", 3), "fork of trial@3")
        deeper.close()
        trial.close()
        store.delete_chain("trial")  # an origin deleted since is still named
    with norva.store.open(db) as store:
        lineage = store.lineage("deeper")
        assert (lineage.origin, lineage.ancestry, lineage.forks) == (("trial", 3), (("trial", 3),), ())
        main_lineage = store.lineage("main")
        assert main_lineage.origin is None and main_lineage.forks == ()
        assert [r.version for r in main_lineage.merges] == [5] and [r.source for r in main_lineage.reverts] == [
            ("main", 2)
        ]
        with pytest.raises(KeyError):
            store.lineage("nowhere")


def test_lineage_follows_forks_of_forks(tmp_path: Any) -> None:
    with norva.store.open(str(tmp_path / "s.db")) as store:
        a = fresh(store, "a")
        run(a, put(x=1))
        b = a.fork(2, "b")
        run(b, put(x=2))
        b.fork(3, "c")
        a.fork(1, "d")
        assert store.lineage("c").ancestry == (("b", 3), ("a", 2))
        assert store.lineage("a").forks == (("b", 2), ("d", 1))


# ---- merges -----------------------------------------------------------------------------------

BASE = {"n": 0, "lines": ["a"], "cfg": {"x": 1, "y": 1}, "gone": 1, "keep": 1}

# (what, the source's change, the target's change, the merged domain, or the conflicting paths)
MERGES: list[tuple[str, Step, Step, dict[str, Any] | list[str]]] = [
    ("different keys", put(n=1), put(keep=2), {**BASE, "n": 1, "keep": 2}),
    (
        "a list appended on one side, a dict key set on the other",
        lambda c: c.domain.lines.append("s"),
        lambda c: c.domain.cfg.__setitem__("z", 3),
        {**BASE, "lines": ["a", "s"], "cfg": {"x": 1, "y": 1, "z": 3}},
    ),
    (
        "appends on both sides: the source's first",
        lambda c: c.domain.lines.extend(["s1", "s2"]),
        lambda c: c.domain.lines.append("t"),
        {**BASE, "lines": ["a", "s1", "s2", "t"]},
    ),
    (
        "different keys of one nested dict",
        lambda c: c.domain.cfg.__setitem__("x", 2),
        lambda c: c.domain.cfg.__setitem__("y", 3),
        {**BASE, "cfg": {"x": 2, "y": 3}},
    ),
    (
        "a dict written whole on one side, a key of it on the other",
        lambda c: c.domain.cfg.__setitem__("x", 2),
        put(cfg={"x": 1, "y": 5, "w": 0}),
        {**BASE, "cfg": {"x": 2, "y": 5, "w": 0}},
    ),
    ("the same change on both sides", put(n=5), put(n=5), {**BASE, "n": 5}),
    (
        "a key removed on one side",
        lambda c: c.domain.pop("gone"),
        put(n=1),
        {k: v for k, v in {**BASE, "n": 1}.items() if k != "gone"},
    ),
    ("one key set to different values", put(n=1), put(n=2), ["domain.n"]),
    ("removed on one side, changed on the other", lambda c: c.domain.pop("gone"), put(gone=2), ["domain.gone"]),
    ("1 and True differ", put(n=1), put(n=True), ["domain.n"]),
    (
        "a list changed in place on both sides",
        lambda c: c.domain.lines.__setitem__(0, "s"),
        lambda c: c.domain.lines.append("t"),
        ["domain.lines"],
    ),
]


def forked(store: Store) -> tuple[StoredEngine, StoredEngine]:
    main = fresh(store, "main")
    run(main, put(**BASE))
    return main, main.fork(main.state.version, "trial")


@pytest.mark.parametrize(("what", "source", "target", "expected"), MERGES, ids=[m[0] for m in MERGES])
def test_three_way_merges(tmp_path: Any, what: str, source: Step, target: Step, expected: Any) -> None:
    with norva.store.open(str(tmp_path / "s.db")) as store:
        main, trial = forked(store)
        run(trial, source)
        run(main, target)
        head = main.state.version
        if isinstance(expected, list):
            with pytest.raises(MergeConflict) as caught:
                store.merge("trial", into="main")
            assert [c.path for c in caught.value.conflicts] == expected
            assert main.state.version == head and store.head("main") == head  # nothing committed
            c = caught.value.conflicts[0]
            for strategy, side in (("ours", c.target), ("theirs", c.source)):
                fresh = tmp_path / f"{strategy}.db"
                with norva.store.open(str(fresh)) as other:
                    m, t = forked(other)
                    run(t, source)
                    run(m, target)
                    result = other.merge("trial", into="main", strategy=strategy)  # type: ignore[arg-type]
                    assert [r.path for r in result.resolved] == expected
                    got = m.state.data["domain"].get(c.keys[-1], norva.store.ABSENT)
                    assert got == side and type(got) is type(side)
            return
        result = store.merge("trial", into="main")
        assert dict(main.state.data["domain"]) == expected
        assert result.version == main.state.version == head + 1 and result.base == ("main", head - 1)
        assert result.version is not None
        assert dict(store.state_at("main", result.version).data["domain"]) == expected


def test_a_second_merge_starts_from_the_first(db: str) -> None:
    """After a merge, the merged version is what both sides share: changing a merged path again
    on the target is no conflict with the source's older change of it."""
    with norva.store.open(db) as store:
        main, trial = forked(store)
        run(trial, put(n=1))
        assert store.merge("trial", into="main").base == ("main", 2)
        run(main, put(n=7))
        run(trial, put(keep=3))
        second = store.merge("trial", into="main")
        assert second.base == ("trial", 3) and second.changed == ("domain.keep",)
        assert (main.state.data["domain"]["n"], main.state.data["domain"]["keep"]) == (7, 3)
        assert store.merge("trial", into="main").version is None  # nothing new on the source
        # The other way: the target merged into the fork starts from the last merge too.
        back = store.merge("main", into="trial")
        assert trial.state.data["domain"]["n"] == 7 and back.base == ("trial", 4)


def test_siblings_merge_through_their_common_origin_and_strangers_do_not(tmp_path: Any) -> None:
    with norva.store.open(str(tmp_path / "s.db")) as store:
        main, left = forked(store)
        right = main.fork(2, "right")
        run(left, put(n=1))
        run(right, put(keep=2))
        run(main, put(n=9))
        result = store.merge("trial", into="right")
        assert result.base == ("main", 2) and dict(right.state.data["domain"]) == {**BASE, "n": 1, "keep": 2}
        run(fresh(store, "alone"), put(n=1))
        with pytest.raises(StoreError, match="share no ancestor"):
            store.merge("alone", into="main")
        with pytest.raises(ValueError, match="into itself"):
            store.merge("main", into="main")


def test_merging_into_a_chain_with_no_open_engine_and_after_pruning(tmp_path: Any) -> None:
    path = str(tmp_path / "s.db")
    with norva.store.open(path) as store:
        main, trial = forked(store)
        for i in range(5):
            run(trial, put(n=i + 1))
        run(main, put(keep=2))
        main.close()
        trial.close()
        store.prune("trial", keep_last=1)  # what it wrote since the fork is found by comparing states
    with norva.store.open(path) as store:
        merged = store.merge("trial", into="main").version
        assert merged is not None and merged == store.head("main")
        assert dict(store.state_at("main", merged).data["domain"]) == {**BASE, "n": 5, "keep": 2}
