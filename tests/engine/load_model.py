"""The threaded load model: threads, each with its own event loop, running processes on one engine.

Used by ``tests/engine/test_threads_load.py`` (small) and ``bench/threads.py --only ft-load``
(large, repeated). Every run adds one to a flat counter and a nested counter that all threads
share, and to its thread's own flat key and nested key. On each loop a coroutine process that
suspends between its reads and its writes (so the other runs of its loop, and of the other
threads, commit meanwhile and refuse it) runs gathered with a plain function, pair after pair.
Refused runs run again, so at the end every shared counter equals the number of runs, every own
key its thread's runs, and the state has one version per run; no run fails.

On a free-threaded interpreter with the GIL off the threads run in parallel: a race in the native
core shows here as a wrong count or a crash. With the GIL the model holds too.
"""

from __future__ import annotations

import asyncio
import threading
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

import norva
from norva_core import NorvaEngine, ProcessContext, State

FIRST_VERSION = 1


@dataclass
class LoadOutcome:
    """What a round of the model left: the counts and the errors the threads raised."""

    threads: int
    per_thread: int
    total: int
    shared: int
    own: list[int]  # each thread's flat key
    nested: list[int]  # each thread's nested key
    version: int
    errors: list[BaseException] = field(default_factory=list)

    @property
    def runs(self) -> int:
        return self.threads * self.per_thread

    @property
    def held(self) -> bool:
        return (
            not self.errors
            and self.total == self.shared == self.runs
            and self.own == self.nested == [self.per_thread] * self.threads
            and self.version == FIRST_VERSION + self.runs
        )

    def __str__(self) -> str:
        seen = (
            f"total {self.total}, shared {self.shared}, own {sorted(set(self.own + self.nested))}, "
            f"version {self.version} (of {self.runs} runs)"
        )
        if self.errors:
            seen += f"; {type(self.errors[0]).__name__}: {self.errors[0]}"
        return seen


def _bump_own(ctx: ProcessContext, key: str) -> None:
    d = ctx.domain
    d[key] = d[key] + 1
    d.own[key].runs = d.own[key].runs + 1


def _plain(key: str) -> Callable[[ProcessContext], None]:
    def run(ctx: ProcessContext) -> None:
        d = ctx.domain
        d.total = d.total + 1
        d.shared.counter = d.shared.counter + 1
        _bump_own(ctx, key)

    return run


def _coroutine(key: str) -> Callable[[ProcessContext], Any]:
    async def run(ctx: ProcessContext) -> None:
        d = ctx.domain
        total, counter = d.total, d.shared.counter
        await asyncio.sleep(0)  # the other runs of this loop commit meanwhile
        d.total = total + 1
        d.shared.counter = counter + 1
        _bump_own(ctx, key)

    return run


def load_round(threads: int, per_thread: int) -> LoadOutcome:
    """One round of the model: ``threads`` threads of ``per_thread`` runs each on a new engine."""
    engine = NorvaEngine()
    keys = [f"t{i}" for i in range(threads)]
    engine.commit_state(
        State(
            data={
                "domain": {
                    "total": 0,
                    "shared": {"counter": 0},
                    **dict.fromkeys(keys, 0),
                    "own": {k: {"runs": 0} for k in keys},
                }
            },
            version=FIRST_VERSION,
        )
    )
    errors: list[BaseException] = []

    def thread(key: str) -> None:
        async def body() -> None:
            f, c = _plain(key), _coroutine(key)
            for n in range(0, per_thread, 2):
                if n + 1 < per_thread:
                    await asyncio.gather(
                        norva.run_process(engine, f"c{key}", c), norva.run_process(engine, f"p{key}", f)
                    )
                else:
                    await norva.run_process(engine, f"c{key}", c)

        try:
            asyncio.run(body())
        except BaseException as e:  # noqa: BLE001 - counted by the model
            errors.append(e)

    ts = [threading.Thread(target=thread, args=(k,)) for k in keys]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    state = engine.state
    data = state.data["domain"]
    return LoadOutcome(
        threads=threads,
        per_thread=per_thread,
        total=data["total"],
        shared=data["shared"]["counter"],
        own=[data[k] for k in keys],
        nested=[data["own"][k]["runs"] for k in keys],
        version=state.version,
        errors=errors,
    )
