"""Shared pieces of the benchmark rows."""

from __future__ import annotations

import asyncio
from collections.abc import Awaitable, Callable
from dataclasses import dataclass
from time import perf_counter


@dataclass
class Row:
    name: str
    goal: str
    subject: Callable[[int], float]  # takes a loop count, returns elapsed seconds
    peer: Callable[[int], float]


def per_call(fn: Callable[[], object]) -> Callable[[int], float]:
    """Time `loops` calls of a no-argument callable."""

    def timed(loops: int) -> float:
        it = range(loops)
        t0 = perf_counter()
        for _ in it:
            fn()
        return perf_counter() - t0

    return timed


def on_loop(
    body: Callable[[int], Awaitable[None]], clock: Callable[[], float] = perf_counter
) -> Callable[[int], float]:
    """Time `await body(loops)` on a new event loop, by `clock`.

    Rows that pass `time.process_time` time CPU time of this process: on a shared machine the time
    a row waits for a core is not its own. Everything those rows time runs on the loop's thread.
    """

    def timed(loops: int) -> float:
        async def main() -> float:
            t0 = clock()
            await body(loops)
            return clock() - t0

        return asyncio.run(main())

    return timed
