"""Group commit: 100 runs gathered on one chain of an SQLite store with sync="full", each
acknowledged only once its commit is durable, with the syncs shared (the store as it is) against
one sync per commit (the same store with grouping turned off), in interleaved rounds; and the
longest stall of a ticker task on the same loop meanwhile.

    python bench/group_commit.py [--runs 100] [--rounds 5]

Goals: grouped ≥ 10× the commits per second of one sync per commit; the loop's longest stall
with grouped syncs ≤ 5 ms.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

os.environ.setdefault("NORVA_QUIET", "1")

import norva  # noqa: E402
import norva.store  # noqa: E402
from norva.store.sqlite import SQLiteBackend  # noqa: E402
from norva_core import ProcessContext  # noqa: E402


async def gathered(engine: norva.store.StoredEngine, runs: int) -> tuple[float, float]:
    """Commits per second of ``runs`` gathered runs, and the longest stall of the loop meanwhile."""
    stalls = [0.0]
    running = True

    async def ticker() -> None:
        last = time.perf_counter()
        while running:
            await asyncio.sleep(0)
            now = time.perf_counter()
            stalls.append(now - last)
            last = now

    async def one(i: int) -> None:
        async def step(ctx: ProcessContext) -> None:
            ctx.domain[f"k{i % 10}"] = i

        await norva.run_process(engine, "p", step)

    tick = asyncio.ensure_future(ticker())
    await asyncio.sleep(0)
    start = time.perf_counter()
    await asyncio.gather(*(one(i) for i in range(runs)))
    elapsed = time.perf_counter() - start
    running = False
    await tick
    return runs / elapsed, max(stalls)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=100)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    grouped: list[tuple[float, float]] = []
    single: list[tuple[float, float]] = []
    with tempfile.TemporaryDirectory() as tmp:
        with norva.store.open(str(Path(tmp) / "g.db"), sync="full", watch=False) as store:
            engine = store.engine()
            engine.compare_and_swap(0, data={"domain": {}})
            backend = store._backend
            assert isinstance(backend, SQLiteBackend) and backend.defers
            for _ in range(args.rounds):
                grouped.append(asyncio.run(gathered(engine, args.runs)))
                # One sync per commit: what every commit did before grouping.
                grouping = SQLiteBackend.__dict__["defers"]
                SQLiteBackend.defers = False  # type: ignore[assignment]
                try:
                    single.append(asyncio.run(gathered(engine, args.runs)))
                finally:
                    SQLiteBackend.defers = grouping  # type: ignore[method-assign]
            assert store.verify() == []
    g = statistics.median(r for r, _ in grouped)
    s = statistics.median(r for r, _ in single)
    print(f"{args.runs} gathered runs on one chain, SQLite sync='full', {args.rounds} interleaved rounds (medians)")
    for what, rate, rows in (("grouped syncs:", g, grouped), ("one sync per commit:", s, single)):
        stall = statistics.median(x for _, x in rows) * 1e3
        print(f"  {what:21} {rate:8.0f} commits/s   longest loop stall {stall:6.1f} ms")
    print(f"  ratio {g / s:.1f}x (goal >= 10x)")
    print(f"  longest stall with grouped syncs (goal <= 5 ms): {statistics.median(x for _, x in grouped) * 1e3:.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
