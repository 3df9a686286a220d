"""The threaded load model: threads, each with its own event loop, running processes on one engine.

Used by ``tests/engine/test_threads_load.py`` (small) and ``bench/threads.py --only ft-load``
(large, repeated). Every run adds one to a flat counter and a nested counter that all threads
share, and to its thread's own flat key and nested key, and queues a message naming itself. On
each loop a coroutine process that suspends between its reads and its writes (so the other runs
of its loop, and of the other threads, commit meanwhile and refuse it) runs gathered with a plain
function, pair after pair. Beside them:

- a dispatcher thread calls ``process_outbox()`` every 2 ms: every run's message is delivered
  exactly once;
- a compare-and-swap thread adds one to the shared flat counter and to a key of its own, each
  swap carrying a signal, and tries again when a run wrote the counter after the version it read;
- each loop has a receiver of the engine's signal hub, which must hear every swap's signal, once
  and in order.

Refused runs and swaps are tried again, so at the end the shared flat counter equals the runs plus
the swaps, the nested one the runs, every own key its thread's runs, and the state has one version
per run and per swap; no run fails. On a store (an SQLite chain) the state read back after the
store is closed and opened again is the same.

On a free-threaded interpreter with the GIL off the threads run in parallel: a race in the native
core shows here as a wrong count or a crash. With the GIL the model holds too.
"""

from __future__ import annotations

import asyncio
import os
import tempfile
import threading
import time
from collections import Counter
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

import norva
import norva.store
from norva_core import ContextError, NorvaEngine, OutboxMsg, ProcessContext, State

FIRST_VERSION = 1


@dataclass
class LoadOutcome:
    """What a round of the model left: the counts and the errors the threads raised."""

    threads: int
    per_thread: int
    swaps: int
    total: int
    shared: int
    swapped: int  # the compare-and-swap thread's own key
    own: list[int]  # each thread's flat key
    nested: list[int]  # each thread's nested key
    version: int
    delivered: Counter[str]  # each message's deliveries
    heard: list[list[str]]  # each loop's receiver: the signals it heard, in order
    refused: int  # swaps refused because a run wrote the counter after the version they read
    reopened: bool = True  # on a store: the state read back after opening it again is the same
    errors: list[BaseException] = field(default_factory=list)

    @property
    def runs(self) -> int:
        return self.threads * self.per_thread

    @property
    def messages_once(self) -> bool:
        return len(self.delivered) == self.runs and set(self.delivered.values()) <= {1}

    @property
    def signals_heard(self) -> bool:
        return self.heard == [swap_signals(self.swaps)] * self.threads

    @property
    def held(self) -> bool:
        return (
            not self.errors
            and self.total == self.runs + self.swaps
            and self.shared == self.runs
            and self.swapped == self.swaps
            and self.own == self.nested == [self.per_thread] * self.threads
            and self.version == FIRST_VERSION + self.runs + self.swaps
            and self.messages_once
            and self.signals_heard
            and self.reopened
        )

    def __str__(self) -> str:
        twice = sum(n > 1 for n in self.delivered.values())
        seen = (
            f"total {self.total}, shared {self.shared}, swapped {self.swapped}, "
            f"own {sorted(set(self.own + self.nested))}, version {self.version} "
            f"(of {self.runs} runs and {self.swaps} swaps, {self.refused} swaps refused), "
            f"messages {len(self.delivered)} (twice {twice}), "
            f"signals heard {[len(h) for h in self.heard]}{'' if self.signals_heard else ' (not all, or out of order)'}"
            f"{'' if self.reopened else ', a different state after reopening'}"
        )
        if self.errors:
            seen += f"; {type(self.errors[0]).__name__}: {self.errors[0]}"
        return seen


def swap_signals(swaps: int) -> list[str]:
    """What a receiver hears of ``swaps`` swaps: each one's signal, as the hub broadcasts it."""
    return [f"swap:{i}" for i in range(swaps)]


class Dispatcher:
    """A thread calling ``process_outbox`` every 2 ms, counting what its worker is handed and
    what the calls raised."""

    def __init__(self, engine: NorvaEngine) -> None:
        self.engine = engine
        self.delivered: Counter[str] = Counter()
        self.errors: list[BaseException] = []
        self._stop = threading.Event()
        engine.attach_worker(lambda msg: self.delivered.update([msg.payload]))
        self._thread = threading.Thread(target=self._loop, daemon=True)

    def _loop(self) -> None:
        while not self._stop.is_set():
            try:
                self.engine.process_outbox()
            except BaseException as e:  # noqa: BLE001 - counted and reported by the model
                self.errors.append(e)
            time.sleep(0.002)

    def __enter__(self) -> Dispatcher:
        self._thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self._stop.set()
        self._thread.join()
        self.engine.process_outbox()  # what the last commits queued


def _bump_own(ctx: ProcessContext, key: str) -> None:
    d = ctx.domain
    d[key] = d[key] + 1
    d.own[key].runs = d.own[key].runs + 1


def _plain(key: str, tag: str) -> Callable[[ProcessContext], None]:
    def run(ctx: ProcessContext) -> None:
        d = ctx.domain
        d.total = d.total + 1
        d.shared.counter = d.shared.counter + 1
        _bump_own(ctx, key)
        ctx.outbox.add(OutboxMsg("done", tag))

    return run


def _coroutine(key: str, tag: str) -> Callable[[ProcessContext], Any]:
    async def run(ctx: ProcessContext) -> None:
        d = ctx.domain
        total, counter = d.total, d.shared.counter
        await asyncio.sleep(0)  # the other runs of this loop commit meanwhile
        d.total = total + 1
        d.shared.counter = counter + 1
        _bump_own(ctx, key)
        ctx.outbox.add(OutboxMsg("done", tag))

    return run


# How far the swaps may run ahead of the slowest receiver: well within what a hub keeps for a
# receiver (128 messages), so that a receiver behind on a busy loop never lags.
AHEAD = 64


def _swap(
    engine: NorvaEngine, swaps: int, heard: list[list[str]], refused: list[int], errors: list[BaseException]
) -> None:
    """``swaps`` compare-and-swaps, each adding one to ``total`` and to ``swapped``, tried again
    while runs write ``total`` after the version read; paced by the receivers, so swaps and runs
    interleave."""
    try:
        for i in range(swaps):
            tries = 0
            deadline = time.monotonic() + 60
            while min(map(len, heard)) < i - AHEAD:
                if time.monotonic() > deadline:
                    raise TimeoutError(f"the receivers heard {[len(h) for h in heard]} of {i} swaps in 60 s")
                time.sleep(0.0002)
            while True:
                state = engine.state
                d = state.data["domain"]
                try:
                    engine.compare_and_swap(
                        state.version,
                        data={"domain": {"total": d["total"] + 1, "swapped": d["swapped"] + 1}},
                        signal={"swap": i},
                        requester="swap",
                    )
                except ContextError:
                    # A run wrote the counter meanwhile: read it again after the engine's back-off
                    # (shortened: the model wants swaps among the runs, not a paced writer).
                    refused[0] += 1
                    tries += 1
                    time.sleep(min(engine.report_conflict("swap").wait_ms, 1) / 1000)
                    continue
                if tries:
                    engine.report_success("swap")
                break
    except BaseException as e:  # noqa: BLE001 - counted by the model
        errors.append(e)


def load_round(threads: int, per_thread: int, *, swaps: int | None = None, store: bool = False) -> LoadOutcome:
    """One round of the model: ``threads`` threads of ``per_thread`` runs each, ``swaps``
    compare-and-swaps (``per_thread`` when not given), on a new engine in memory, or on a new
    SQLite store's chain with ``store``."""
    swaps = per_thread if swaps is None else swaps
    keys = [f"t{i}" for i in range(threads)]
    initial = State(
        data={
            "domain": {
                "total": 0,
                "swapped": 0,
                "shared": {"counter": 0},
                **dict.fromkeys(keys, 0),
                "own": {k: {"runs": 0} for k in keys},
            }
        },
        version=FIRST_VERSION,
    )
    if not store:
        engine = NorvaEngine()
        engine.commit_state(initial)
        return _round(engine, keys, per_thread, swaps)
    with tempfile.TemporaryDirectory() as folder:
        location = os.path.join(folder, "load.db")
        with norva.store.open(location, sync="off") as opened:
            engine = opened.engine()
            engine.commit_state(initial)
            outcome = _round(engine, keys, per_thread, swaps)
            state = engine.state
        with norva.store.open(location, sync="off") as again:
            back = again.engine().state
        outcome.reopened = back.version == state.version and back.data == state.data
    return outcome


def _round(engine: NorvaEngine, keys: list[str], per_thread: int, swaps: int) -> LoadOutcome:
    errors: list[BaseException] = []
    heard: list[list[str]] = [[] for _ in keys]
    # Every receiver subscribes before anything is committed: it hears every swap.
    receivers = [engine.state.signal.subscribe() for _ in keys]

    def thread(index: int, key: str) -> None:
        async def listen() -> None:
            async for text in receivers[index]:
                heard[index].append(text)
                if len(heard[index]) == swaps:
                    return

        async def body() -> None:
            listener = asyncio.create_task(listen()) if swaps else None
            for n in range(0, per_thread, 2):
                # Each run's message names it; a refused attempt's message is never delivered.
                coroutine = norva.run_process(engine, f"c{key}", _coroutine(key, f"{key}:{n}"))
                if n + 1 < per_thread:
                    await asyncio.gather(coroutine, norva.run_process(engine, f"p{key}", _plain(key, f"{key}:{n + 1}")))
                else:
                    await coroutine
            if listener is not None:
                # Every swap's signal arrives: a lost one shows as a wait that runs out.
                await asyncio.wait_for(listener, timeout=60)

        try:
            asyncio.run(body())
        except BaseException as e:  # noqa: BLE001 - counted by the model
            errors.append(e)

    with Dispatcher(engine) as dispatcher:
        ts = [threading.Thread(target=thread, args=(i, k)) for i, k in enumerate(keys)]
        refused = [0]
        ts.append(threading.Thread(target=_swap, args=(engine, swaps, heard, refused, errors)))
        for t in ts:
            t.start()
        for t in ts:
            t.join()
    state = engine.state
    data = state.data["domain"]
    return LoadOutcome(
        threads=len(keys),
        per_thread=per_thread,
        swaps=swaps,
        total=data["total"],
        shared=data["shared"]["counter"],
        swapped=data["swapped"],
        own=[data[k] for k in keys],
        nested=[data["own"][k]["runs"] for k in keys],
        version=state.version,
        delivered=dispatcher.delivered,
        heard=heard,
        refused=refused[0],
        errors=errors + dispatcher.errors,
    )
