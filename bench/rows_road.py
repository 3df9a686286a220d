"""Rows for the road of a process: writes through proxies, compare-and-swap, run_process."""

from __future__ import annotations

import asyncio
import threading
from collections.abc import Callable
from time import perf_counter, process_time
from typing import Any, Literal

import immutables

import norva
import norva_core
from common import Row, on_loop
from norva.guards import _current_tx
from pure_proxy import PurePythonWritableProxy
from runs import noop

# ---- assignments through a writable proxy in a transaction -------------------------------------


class DeltaList:
    """The pure-Python peer's transaction: a delta log and nothing else."""

    def __init__(self) -> None:
        self.log: list[tuple[str, Any, Any]] = []

    def log_delta(self, path: str, old: Any, new: Any) -> None:
        self.log.append((path, old, new))


def assign(p: Any, kind: str, loops: int) -> float:
    """Time `loops` assignments of the counter through `p`, by item or by attribute syntax."""
    t0 = perf_counter()
    if kind == "item":
        for i in range(loops):
            p["counter"] = i
    else:
        for i in range(loops):
            p.counter = i
    return perf_counter() - t0


def proxy_assignments(kind: str) -> Callable[[int], float]:
    """Assignments through a native proxy whose transaction is the active one, as on the road."""

    def timed(loops: int) -> float:
        tx = norva_core.NorvaEngine().transaction()  # a new one per run: the delta log only grows
        token = _current_tx.set(tx)
        try:
            return assign(norva_core.SupervisorProxy({"counter": 0}, "domain", transaction=tx), kind, loops)
        finally:
            _current_tx.reset(token)

    return timed


def pure_assignments(kind: str) -> Callable[[int], float]:
    return lambda loops: assign(PurePythonWritableProxy({"counter": 0}, "domain", tx=DeltaList()), kind, loops)


def dict_assignments(loops: int) -> float:
    d = {"counter": 0}
    t0 = perf_counter()
    for i in range(loops):
        d["counter"] = i
    return perf_counter() - t0


# ---- key-based compare-and-swap ----------------------------------------------------------------
# Two writers of ten keys each take turns on one base version: the second one's call is refused
# only if one of its keys was written since, so every second call is a real key scan.

A_KEYS = [f"a{i}" for i in range(10)]
B_KEYS = [f"b{i}" for i in range(10)]


def cas_engine(size: int) -> norva_core.NorvaEngine:
    e = norva_core.NorvaEngine()
    e.commit_state(norva_core.State(data={f"k{i}": i for i in range(size)}, version=0))
    return e


def cas_pairs(engine: norva_core.NorvaEngine) -> Callable[[int], float]:
    def timed(loops: int) -> float:
        t0 = perf_counter()
        for i in range(loops):
            base = engine.state.version
            engine.compare_and_swap(base, dict.fromkeys(B_KEYS, i))
            engine.compare_and_swap(base, dict.fromkeys(A_KEYS, i))
        return perf_counter() - t0

    return timed


class PythonCas:
    """The peer: per-key versions checked under a lock, the state dict copied for each commit."""

    def __init__(self, size: int) -> None:
        self.lock = threading.Lock()
        self.state = {f"k{i}": i for i in range(size)}
        self.versions: dict[str, int] = {}
        self.version = 0

    def compare_and_swap(self, expected: int, data: dict[str, int]) -> None:
        with self.lock:
            if self.version != expected and any(self.versions.get(k, 0) > expected for k in data):
                raise RuntimeError("conflict")
            state = dict(self.state)
            state.update(data)
            self.version += 1
            for k in data:
                self.versions[k] = self.version
            self.state = state


def python_cas_pairs(peer: PythonCas) -> Callable[[int], float]:
    def timed(loops: int) -> float:
        t0 = perf_counter()
        for i in range(loops):
            base = peer.version
            peer.compare_and_swap(base, dict.fromkeys(B_KEYS, i))
            peer.compare_and_swap(base, dict.fromkeys(A_KEYS, i))
        return perf_counter() - t0

    return timed


# Where the growth with state size comes from: writing ten keys into a persistent hash trie copies
# ten paths, whose nodes at 100,000 keys no longer sit in the cache; the anchor map grows alike.


def immutables_ten(size: int) -> Callable[[int], float]:
    m = immutables.Map({f"k{i}": i for i in range(size)})

    def timed(loops: int) -> float:
        t0 = perf_counter()
        for i in range(loops):
            with m.mutate() as draft:
                for k in A_KEYS:
                    draft[k] = i
                draft.finish()
        return perf_counter() - t0

    return timed


def state_ten(size: int) -> Callable[[int], float]:
    state = norva_core.State(data={f"k{i}": i for i in range(size)})
    changes = dict.fromkeys(A_KEYS, 1)

    def timed(loops: int) -> float:
        t0 = perf_counter()
        for _ in range(loops):
            state.update(changes)
        return perf_counter() - t0

    return timed


# ---- run_process of a no-op coroutine ----------------------------------------------------------

road_engine = norva_core.NorvaEngine()


async def run_processes(loops: int) -> None:
    for _ in range(loops):
        await norva.run_process(road_engine, "noop", noop)


async def bare_coroutines(loops: int) -> None:
    for _ in range(loops):
        await noop(None)


# ---- a run that reads three values and writes two, with and without read validation ---------

rw_engine = norva_core.NorvaEngine()
rw_engine.commit_state(norva_core.State(data={"domain": {"a": 1, "b": 2, "c": 3}}, version=0))


async def read3_write2(ctx: norva_core.ProcessContext) -> None:
    d: Any = ctx.domain
    total = d.a + d.b + d.c
    d.a = total
    d.b = 1


def run_rw(isolation: str) -> Callable[[int], float]:
    async def body(loops: int) -> None:
        for _ in range(loops):
            await norva.run_process(rw_engine, "rw", read3_write2, isolation=isolation)

    return on_loop(body)


# ---- the same run against the hand-written road: an asyncio.Lock around an immutables.Map -------
# The run's keys sit at the top of the domain; it reads three and writes two others, so runs never
# conflict. The anchor takes the lock, reads the three keys, sets the two and swaps the map in.

FLAT = {"a": 1, "b": 2, "c": 3, "x": 0, "y": 0}


async def flat_read3_write2(ctx: norva_core.ProcessContext) -> None:
    d: Any = ctx.domain
    total = d.a + d.b + d.c
    d.x = total
    d.y = total + 1


class LockedMap:
    """The hand-written road: one lock, one persistent map swapped for a new version per run."""

    def __init__(self) -> None:
        self.lock = asyncio.Lock()
        self.map: immutables.Map[str, int] = immutables.Map(FLAT)

    async def read3_write2(self) -> None:
        async with self.lock:
            m = self.map
            total = m["a"] + m["b"] + m["c"]
            self.map = m.set("x", total).set("y", total + 1)


def flat_engine() -> norva_core.NorvaEngine:
    e = norva_core.NorvaEngine()
    e.commit_state(norva_core.State(data={"domain": dict(FLAT)}, version=0))
    return e


def flat_runs(gathered: int) -> Callable[[int], float]:
    """`loops` runs one after the other, or `loops` gathers of `gathered` runs each."""

    async def body(loops: int) -> None:
        e = flat_engine()
        if gathered:
            for _ in range(loops):
                await asyncio.gather(*(norva.run_process(e, "rw", flat_read3_write2) for _ in range(gathered)))
        else:
            for _ in range(loops):
                await norva.run_process(e, "rw", flat_read3_write2)

    return on_loop(body, process_time)


def locked_map_runs(gathered: int) -> Callable[[int], float]:
    async def body(loops: int) -> None:
        road = LockedMap()
        if gathered:
            for _ in range(loops):
                await asyncio.gather(*(road.read3_write2() for _ in range(gathered)))
        else:
            for _ in range(loops):
                await road.read3_write2()

    return on_loop(body, process_time)


# ---- a scalar read through a writable proxy of a serializable transaction --------------------


def tracked_reads(isolation: Literal["serializable", "last_writer_wins"]) -> Callable[[int], float]:
    def timed(loops: int) -> float:
        e = norva_core.NorvaEngine()
        e.commit_state(norva_core.State(data={"domain": {"counter": 1}}, version=0))
        tx = e.transaction()
        tx.set_isolation(isolation)
        token = _current_tx.set(tx)
        try:
            proxy: Any = norva_core.ProcessContext(e.state, {}, tx).domain
            t0 = perf_counter()
            for _ in range(loops):
                _ = proxy.counter
            return perf_counter() - t0
        finally:
            _current_tx.reset(token)

    return timed


ROWS = [
    Row("proxy item assignment in a transaction vs d[k] = v", "<= 10.0", proxy_assignments("item"), dict_assignments),
    Row(
        "proxy attribute assignment in a transaction vs d[k] = v",
        "<= 10.0",
        proxy_assignments("attr"),
        dict_assignments,
    ),
    Row("proxy item assignment vs pure-Python proxy", "<= 0.2", proxy_assignments("item"), pure_assignments("item")),
    Row(
        "proxy attribute assignment vs pure-Python proxy", "<= 0.2", proxy_assignments("attr"), pure_assignments("attr")
    ),
    Row(
        "key-based CAS of 10 keys, 100k keys vs Python CAS",
        "<= 0.02",
        cas_pairs(cas_engine(100_000)),
        python_cas_pairs(PythonCas(100_000)),
    ),
    Row(
        "key-based CAS of 10 keys: 100k keys vs 1k keys",
        "<= 1.5",
        cas_pairs(cas_engine(100_000)),
        cas_pairs(cas_engine(1_000)),
    ),
    Row(
        "State.update of 10 keys on 100k vs immutables.Map mutate",
        "report",
        state_ten(100_000),
        immutables_ten(100_000),
    ),
    Row(
        "(anchor) immutables.Map mutate of 10 keys: 100k vs 1k",
        "report",
        immutables_ten(100_000),
        immutables_ten(1_000),
    ),
    Row(
        "run_process of a no-op coroutine vs awaiting it",
        "report (overhead: norva - peer)",
        on_loop(run_processes),
        on_loop(bare_coroutines),
    ),
    Row(
        "run_process reading 3, writing 2: serializable vs last_writer_wins",
        "report",
        run_rw("serializable"),
        run_rw("last_writer_wins"),
    ),
    Row(
        "run_process, 3 reads 2 writes vs asyncio.Lock + Map",
        "<= 2.0",
        flat_runs(0),
        locked_map_runs(0),
    ),
    Row(
        "gather of 1,000 run_process vs asyncio.Lock + Map",
        "<= 1.5",
        flat_runs(1000),
        locked_map_runs(1000),
    ),
    Row(
        "writable proxy read: serializable tx vs last_writer_wins tx",
        "report",
        tracked_reads("serializable"),
        tracked_reads("last_writer_wins"),
    ),
]
