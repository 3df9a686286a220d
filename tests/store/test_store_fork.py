"""A store opened before os.fork() works in both processes: no acknowledged commit of either is
lost, writer locks are the child's own, and a transaction begun before the fork is not committed
by the child (bench/store_fork.py runs the same under load)."""

import asyncio
import os
import subprocess
import sys
from collections.abc import Callable

import pytest

import norva
import norva.store
from norva.store import ChainLockedError, StoreError
from norva_core import ProcessContext


def in_child(body: Callable[[], None]) -> int:
    """Run ``body`` in a forked child; its exit status (0: it returned)."""
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            body()
        except BaseException as e:  # noqa: BLE001 - the status says it, the text tells why
            print(f"child: {type(e).__name__}: {e}", file=sys.stderr)
            code = 1
        os._exit(code)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])


def bump(engine: norva.store.StoredEngine, key: str, times: int) -> None:
    async def main() -> None:
        for _ in range(times):

            async def step(ctx: ProcessContext) -> None:
                ctx.domain[key] = (ctx.domain.get(key) or 0) + 1

            await norva.run_process(engine, key, step)

    asyncio.run(main())


def test_parent_and_children_both_commit_and_close_in_any_order(db: str) -> None:
    store = norva.store.open(db)
    engine = store.engine()
    engine.compare_and_swap(0, data={"domain": {}})
    pids = []
    for n in range(3):
        pid = os.fork()
        if pid == 0:
            try:
                if n == 0:
                    bump(engine, "inherited", 15)  # the engine it inherited
                else:
                    with norva.store.open(db) as own:  # a store of its own on the same location
                        bump(own.engine(), f"own{n}", 15)
                os._exit(0)
            except BaseException as e:  # noqa: BLE001
                print(f"child {n}: {type(e).__name__}: {e}", file=sys.stderr)
                os._exit(1)
        pids.append(pid)
    bump(engine, "parent", 15)
    store.close()  # the children may still be committing
    assert [os.waitstatus_to_exitcode(os.waitpid(p, 0)[1]) for p in pids] == [0, 0, 0]
    with norva.store.open(db) as store:
        data = store.engine().state.data["domain"]
        assert dict(data) == {"inherited": 15, "own1": 15, "own2": 15, "parent": 15}
        assert store.head() == 61 and store.verify() == []


LOCKER = """
import sys, norva.store
store = norva.store.open(sys.argv[1])
try:
    store.engine(exclusive=True)
except norva.store.ChainLockedError:
    print("refused")
else:
    print("taken")
"""


def exclusive_elsewhere(db: str) -> str:
    env = {**os.environ, "NORVA_QUIET": "1"}
    return subprocess.run([sys.executable, "-c", LOCKER, db], capture_output=True, text=True, env=env).stdout.strip()


def test_writer_locks_are_the_childs_own(db: str) -> None:
    store = norva.store.open(db)
    engine = store.engine()
    engine.compare_and_swap(0, data={"domain": {}})
    parent_closed, child_done = os.pipe(), os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.read(parent_closed[0], 1)
            bump(engine, "child", 1)
            # The child's inherited engine holds the chain, its parent's store closed.
            code = 0 if exclusive_elsewhere(db) == "refused" else 2
        finally:
            os.write(child_done[1], b"x")
            os.read(parent_closed[0], 1)
            os._exit(code)
    store.close()
    os.write(parent_closed[1], b"x")
    os.read(child_done[0], 1)
    os.write(parent_closed[1], b"x")
    assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0

    with norva.store.open(db) as store:
        mine = store.engine(exclusive=True)

        def child_of_an_exclusive_writer() -> None:
            # The parent keeps the chain to itself: the engine the child inherited may not write.
            with pytest.raises(ChainLockedError):
                bump(mine, "child", 1)
            with norva.store.open(db) as own, pytest.raises(ChainLockedError):
                own.engine()

        assert in_child(child_of_an_exclusive_writer) == 0
        bump(mine, "parent", 1)  # the parent's lock and engine are untouched
    assert exclusive_elsewhere(db) == "taken"


def test_a_transaction_begun_before_a_fork_commits_only_in_its_process(db: str) -> None:
    with norva.store.open(db) as store:
        engine = store.engine()
        engine.compare_and_swap(0, data={"domain": {"n": 0}})
        tx = engine.transaction()
        tx.__enter__()
        tx.update(data={"domain": {"n": 1}})

        def child() -> None:
            with pytest.raises(StoreError, match="began before this process was forked"):
                tx.__exit__(None, None, None)
            bump(engine, "n", 1)  # a transaction of its own goes through

        assert in_child(child) == 0
        tx.__exit__(None, None, None)  # in the parent it commits, over what the child stored
        assert store.head() == 3 and engine.state.data["domain"]["n"] == 1
