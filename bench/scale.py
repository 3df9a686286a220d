"""Cost at scale: the state's keys nested under ``domain``, at 1k, 100k and 1M keys.

    python bench/scale.py [--rounds 7] [--sizes 1000,100000,1000000]

Every case is built once, then the rounds run every case one after the other (interleaved, so a
busy spell of the shared machine falls on all of them alike); each case's time is the CPU time of
a batch of calls divided by the batch size, and the table shows the median over the rounds, then
the ratios the goals are written against. ``make bench`` runs it after the main table.
"""

from __future__ import annotations

import argparse
import asyncio
import gc
import statistics
import threading
import time
from collections.abc import Callable
from typing import Any

import immutables
import pydantic

import norva
from norva_core import NorvaEngine, State
from runs import NestedRoad, nested_data, read3_write2


class Case:
    """One timed operation: `batch()` runs it `count` times."""

    def __init__(self, name: str, count: int, batch: Callable[[], None]) -> None:
        self.name, self.count, self.batch = name, count, batch
        self.samples: list[float] = []

    def run(self) -> None:
        t0 = time.process_time()
        self.batch()
        self.samples.append((time.process_time() - t0) / self.count)

    @property
    def median(self) -> float:
        return statistics.median(self.samples)


def looped(count: int, op: Callable[[int], object]) -> Callable[[], None]:
    def batch() -> None:
        for i in range(count):
            op(i)

    return batch


def state_update(n: int, count: int) -> Case:
    holder = [State(data=nested_data(n), version=0)]
    holder[0] = holder[0].update({"domain": {"k1": -1}})  # the first write turns the dict persistent

    def op(i: int) -> None:
        holder[0] = holder[0].update({"domain": {"k1": i}})

    return Case(f"State.update nested 1 key @ {n:,} keys", count, looped(count, op))


def immutables_nested_set(n: int, count: int) -> Case:
    holder = [immutables.Map({"domain": immutables.Map(nested_data(n)["domain"])})]

    def op(i: int) -> None:
        m = holder[0]
        holder[0] = m.set("domain", m["domain"].set("k1", i))

    return Case(f"immutables nested set @ {n:,} keys", count, looped(count, op))


def round_trip(n: int, count: int) -> Case:
    engine = NorvaEngine()
    engine.commit_state(State(data=nested_data(n), version=0))

    def op(i: int) -> None:
        with engine.transaction() as tx:
            tx.update(data={"domain": {"k2": i}})

    op(-1)
    return Case(f"transaction round trip nested @ {n:,} keys", count, looped(count, op))


def locked_immutables_set(n: int, count: int) -> Case:
    lock = threading.Lock()
    holder = [immutables.Map({"domain": immutables.Map(nested_data(n)["domain"])})]

    def op(i: int) -> None:
        with lock:
            m = holder[0]
            holder[0] = m.set("domain", m["domain"].set("k2", i))

    return Case(f"locked immutables nested set @ {n:,} keys", count, looped(count, op))


def run_process(n: int, count: int, loop: asyncio.AbstractEventLoop) -> Case:
    engine = NorvaEngine()
    engine.commit_state(State(data=nested_data(n), version=0))

    async def runs() -> None:
        for _ in range(count):
            await norva.run_process(engine, "p", read3_write2)

    loop.run_until_complete(norva.run_process(engine, "p", read3_write2))
    return Case(f"run_process nested (reads 3, writes 2) @ {n:,} keys", count, lambda: loop.run_until_complete(runs()))


def immutables_road(n: int, count: int, loop: asyncio.AbstractEventLoop) -> Case:
    road = NestedRoad(n)

    async def runs() -> None:
        for _ in range(count):
            await road.read3_write2()

    return Case(f"asyncio.Lock + immutables road @ {n:,} keys", count, lambda: loop.run_until_complete(runs()))


def cas_scan(n: int, count: int) -> Case:
    """Two writers of ten nested keys commit on one base version; the second call scans its keys."""
    engine = NorvaEngine()
    engine.commit_state(State(data=nested_data(n), version=0))
    first = {"domain": {f"k{i}": -i for i in range(10)}}
    second = {"domain": {f"k{i}": -i for i in range(10, 20)}}

    def op(_: int) -> None:
        base = engine.state.version
        engine.compare_and_swap(base, first)
        engine.compare_and_swap(base, second)

    op(0)
    return Case(f"key-based CAS of 10 nested keys @ {n:,} keys", count, looped(count, op))


def cas_current(n: int, count: int) -> Case:
    """The same two writes, each on the version it finds: nothing to scan, the same commits."""
    engine = NorvaEngine()
    engine.commit_state(State(data=nested_data(n), version=0))
    first = {"domain": {f"k{i}": -i for i in range(10)}}
    second = {"domain": {f"k{i}": -i for i in range(10, 20)}}

    def op(_: int) -> None:
        engine.compare_and_swap(engine.state.version, first)
        engine.compare_and_swap(engine.state.version, second)

    op(0)
    return Case(f"CAS of 10 nested keys, current version (no scan) @ {n:,} keys", count, looped(count, op))


def immutables_mutate_10(n: int, count: int) -> Case:
    """The anchor of the two commits above: ten nested keys set in one mutation, twice."""
    holder = [immutables.Map({"domain": immutables.Map(nested_data(n)["domain"])})]
    keys = [[f"k{i}" for i in range(10)], [f"k{i}" for i in range(10, 20)]]

    def op(_: int) -> None:
        for batch in keys:
            m = holder[0]
            with m["domain"].mutate() as d:
                for k in batch:
                    d[k] = -1
                holder[0] = m.set("domain", d.finish())

    return Case(f"immutables 10 nested keys set, twice @ {n:,} keys", count, looped(count, op))


class Order(pydantic.BaseModel):
    """Ten fields, the application's data under `domain` one of them."""

    domain: dict[str, Any]
    f1: int = 0
    f2: int = 0
    f3: int = 0
    f4: int = 0
    f5: int = 0
    f6: int = 0
    f7: int = 0
    f8: int = 0
    f9: int = 0


def schema_round_trip(n: int, count: int) -> Case:
    engine = NorvaEngine()
    engine.commit_state(State(data=nested_data(n), version=0))
    engine.set_schema(Order)

    def op(i: int) -> None:
        with engine.transaction() as tx:
            tx.update(data={"domain": {"k2": i}})

    op(-1)
    return Case(f"round trip with a 10-field schema @ {n:,} keys", count, looped(count, op))


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--sizes", default="1000,100000,1000000")
    args = parser.parse_args(argv)
    sizes = [int(s) for s in args.sizes.split(",")]
    loop = asyncio.new_event_loop()
    cases: dict[tuple[str, int], Case] = {}
    for n in sizes:
        cases["update", n] = state_update(n, 2000)
        cases["imm set", n] = immutables_nested_set(n, 2000)
        cases["round trip", n] = round_trip(n, 2000)
        cases["locked imm", n] = locked_immutables_set(n, 2000)
        cases["run", n] = run_process(n, 1000, loop)
        cases["road", n] = immutables_road(n, 1000, loop)
        cases["cas", n] = cas_scan(n, 500)
        cases["cas current", n] = cas_current(n, 500)
        cases["imm mutate", n] = immutables_mutate_10(n, 500)
        if n <= 100_000:
            cases["schema", n] = schema_round_trip(n, 20 if n > 10_000 else 500)
    # What the set-up built stays alive for the whole run: out of the collector's way, so that its
    # full passes do not bill every case for the million-entry structures of the others.
    gc.collect()
    gc.freeze()
    for _ in range(args.rounds):
        for case in cases.values():
            case.run()

    lo, hi = sizes[0], sizes[-1]
    print(f"\n{'case':58} " + " ".join(f"{n:>11,}" for n in sizes))
    for kind in (
        "update",
        "imm set",
        "round trip",
        "locked imm",
        "run",
        "road",
        "cas",
        "cas current",
        "imm mutate",
        "schema",
    ):
        row = [cases.get((kind, n)) for n in sizes]
        if not any(row):
            continue
        name = next(c.name for c in row if c).split(" @ ")[0]
        print(f"{name:58} " + " ".join(f"{c.median * 1e6:9.2f}us" if c else f"{'-':>11}" for c in row))

    def ratio(a: tuple[str, int], b: tuple[str, int]) -> float:
        return cases[a].median / cases[b].median

    def scan(n: int) -> float:
        """What the stale writer's scan of its ten keys costs: the two CAS cases do the same
        commits, and only the first scans; the median over rounds of the difference."""
        pairs = zip(cases["cas", n].samples, cases["cas current", n].samples, strict=True)
        return statistics.median(a - b for a, b in pairs)

    print(
        f"\n{'CAS scan of 10 nested keys (difference of the two)':58} "
        + " ".join(f"{scan(n) * 1e6:9.2f}us" for n in sizes)
    )

    print(f"\n{'ratio':58} {'value':>7}  goal")
    lines = [
        (f"nested State.update: {hi:,} vs {lo:,} keys", ratio(("update", hi), ("update", lo)), "<= 1.5"),
        (
            f"nested State.update vs immutables nested set, {hi:,}",
            ratio(("update", hi), ("imm set", hi)),
            "<= 2.0",
        ),
        (f"nested round trip: {hi:,} vs {lo:,} keys", ratio(("round trip", hi), ("round trip", lo)), "<= 1.5"),
        (
            f"nested round trip vs locked immutables set, {hi:,}",
            ratio(("round trip", hi), ("locked imm", hi)),
            "<= 2.0",
        ),
        *[
            (f"nested run_process vs Lock + immutables road, {n:,}", ratio(("run", n), ("road", n)), "<= 2.0")
            for n in sizes
        ],
        (f"CAS of 10 nested keys: {hi:,} vs {lo:,} keys", ratio(("cas", hi), ("cas", lo)), "<= 1.5"),
        (f"  its scan alone: {hi:,} vs {lo:,} keys", scan(hi) / scan(lo), "<= 1.5"),
        (
            f"  anchor, immutables 10-key sets: {hi:,} vs {lo:,} keys",
            ratio(("imm mutate", hi), ("imm mutate", lo)),
            "-",
        ),
        (
            "  CAS growth over the anchor's growth",
            ratio(("cas", hi), ("cas", lo)) / ratio(("imm mutate", hi), ("imm mutate", lo)),
            "<= 1.2",
        ),
    ]
    for name, value, goal in lines:
        print(f"{name:58} {value:7.2f}  {goal}")
    print()


if __name__ == "__main__":
    main()
