"""Threads, each with its own event loop, running processes on one engine: nothing lost.

On a free-threaded interpreter with the GIL off the threads run in parallel, so this is where
races in the native core show (as wrong counts or a crash); with the GIL it holds too.
"""

from __future__ import annotations

import asyncio
import threading
from collections.abc import Callable
from typing import Any

import pytest

import norva
from norva_core import NorvaEngine, ProcessContext, State


def bump(ctx: ProcessContext, i: int) -> None:
    d = ctx.domain
    d[f"t{i}"] = d[f"t{i}"] + 1
    d.own[f"t{i}"].runs = d.own[f"t{i}"].runs + 1


@pytest.mark.parametrize("threads", [2, 4, 8])
def test_threaded_runs_count_exactly(threads: int) -> None:
    per_thread = 60
    engine = NorvaEngine()
    engine.commit_state(
        State(
            data={
                "domain": {
                    "total": 0,
                    "shared": {"counter": 0},
                    **{f"t{i}": 0 for i in range(threads)},
                    "own": {f"t{i}": {"runs": 0} for i in range(threads)},
                }
            },
            version=1,
        )
    )
    errors: list[BaseException] = []

    def plain(i: int) -> Callable[[ProcessContext], None]:
        def run(ctx: ProcessContext) -> None:
            ctx.domain.total = ctx.domain.total + 1
            ctx.domain.shared.counter = ctx.domain.shared.counter + 1
            bump(ctx, i)

        return run

    def coroutine(i: int) -> Callable[[ProcessContext], Any]:
        async def run(ctx: ProcessContext) -> None:
            total, counter = ctx.domain.total, ctx.domain.shared.counter
            await asyncio.sleep(0)  # the other runs of this loop commit meanwhile
            ctx.domain.total = total + 1
            ctx.domain.shared.counter = counter + 1
            bump(ctx, i)

        return run

    def thread(i: int) -> None:
        async def body() -> None:
            f, c = plain(i), coroutine(i)
            # Two at a time on each loop: a coroutine that suspends, and a plain function.
            for _ in range(0, per_thread, 2):
                await asyncio.gather(norva.run_process(engine, f"c{i}", c), norva.run_process(engine, f"p{i}", f))

        try:
            asyncio.run(body())
        except BaseException as e:  # noqa: BLE001 - the test reports it
            errors.append(e)

    ts = [threading.Thread(target=thread, args=(i,)) for i in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert errors == []
    data = engine.state.data["domain"]
    assert (data["total"], data["shared"]["counter"]) == (threads * per_thread, threads * per_thread)
    assert [data[f"t{i}"] for i in range(threads)] == [per_thread] * threads
    assert [data["own"][f"t{i}"]["runs"] for i in range(threads)] == [per_thread] * threads
    assert engine.state.version == 1 + threads * per_thread
