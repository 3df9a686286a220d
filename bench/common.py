"""Shared pieces of the benchmark rows."""

from __future__ import annotations

import asyncio
import statistics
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


def first_and_median(call: Callable[[], object], repeat: int = 7) -> tuple[float, float]:
    """The seconds of ``call``'s first call (what a cold cache costs), and the median of
    ``repeat`` more."""
    t = perf_counter()
    call()
    first = perf_counter() - t
    times = []
    for _ in range(repeat):
        t = perf_counter()
        call()
        times.append(perf_counter() - t)
    return first, statistics.median(times)
