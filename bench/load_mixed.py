"""Load script: 1,000 gathered runs of mixed kinds on one engine, checked against a model.

    python bench/load_mixed.py [--runs N] [--seed S]

Kinds, drawn at random: coroutine increments of a shared counter (read, await, write), plain-
function increments on the executor's threads, buyers of a limited stock, runs that write and
then raise, runs that write and then outlive their write time-out, and writers of a key of their
own. Every run that may commit queues one outbox message carrying its id. The model says what must
hold afterwards:

- the counter equals the number of increment runs, the stock went down by exactly the number of
  sales and never below zero, every own-key writer's key holds its value (0 lost writes);
- no key written by a failing or timed-out run exists (0 leaked writes);
- every committed run's message was delivered exactly once (0 duplicates, 0 missing), however
  often its process ran before it committed.

Prints the figures and the wall time; exits 1 when the model does not hold. Not a timed test.
The outbox's per-message diagnostic lines on standard error are silenced unless --verbose.
"""

from __future__ import annotations

import argparse
import asyncio
import collections
import os
import random
import sys
import time
from collections.abc import Callable
from typing import Any, NoReturn

import norva
from norva_core import NorvaEngine, OutboxMsg, State, WriteTimeoutError

STOCK = 50


def build_runs(n: int, seed: int) -> list[tuple[str, int]]:
    rng = random.Random(seed)
    kinds = ["inc", "plain_inc", "buy", "fail", "timeout", "own"]
    weights = [30, 5, 25, 15, 5, 20]
    return [(rng.choices(kinds, weights)[0], i) for i in range(n)]


async def main(runs: int, seed: int) -> int:
    engine = NorvaEngine()
    engine.commit_state(State(data={"domain": {"n": 0, "stock": STOCK, "sold": 0, "own": {}}}, version=0))
    delivered: collections.Counter[int] = collections.Counter()
    engine.attach_worker(lambda msg: delivered.update([msg.payload]))
    plan = build_runs(runs, seed)
    attempts: collections.Counter[str] = collections.Counter()

    def message(ctx: Any, i: int) -> None:
        ctx.outbox.add(OutboxMsg("done", i))

    async def inc(ctx: Any, i: int) -> None:
        attempts["inc"] += 1
        n = ctx.domain.n
        await asyncio.sleep(0)
        ctx.domain.n = n + 1
        message(ctx, i)

    def plain_inc(ctx: Any, i: int) -> None:
        attempts["plain_inc"] += 1
        n = ctx.domain.n
        time.sleep(0.0005)
        ctx.domain.n = n + 1
        message(ctx, i)

    async def buy(ctx: Any, i: int) -> str:
        attempts["buy"] += 1
        left = ctx.domain.stock
        await asyncio.sleep(0)
        if left <= 0:
            return "sold out"
        ctx.domain.stock = left - 1
        ctx.domain.sold += 1
        message(ctx, i)
        return "sold"

    async def fail(ctx: Any, i: int) -> NoReturn:
        ctx.domain.own[f"leak{i}"] = i
        message(ctx, i)
        await asyncio.sleep(0)
        raise RuntimeError("process failed")

    async def timeout(ctx: Any, i: int) -> None:
        ctx.domain.own[f"leak{i}"] = i
        message(ctx, i)
        await asyncio.sleep(1)

    async def own(ctx: Any, i: int) -> None:
        await asyncio.sleep(0)
        ctx.domain.own[f"k{i}"] = i
        message(ctx, i)

    bodies: dict[str, Callable[[Any, int], Any]] = {
        "inc": inc,
        "plain_inc": plain_inc,
        "buy": buy,
        "fail": fail,
        "timeout": timeout,
        "own": own,
    }

    async def one(kind: str, i: int) -> tuple[str, Any]:
        body = bodies[kind]
        func: Callable[[Any], Any]
        if kind == "plain_inc":
            func = lambda ctx: body(ctx, i)  # noqa: E731
        else:

            async def func(ctx: Any) -> Any:
                return await body(ctx, i)

        try:
            result = await norva.run_process(
                engine, kind, func, write_timeout_ms=50 if kind == "timeout" else 5000, retries=10_000
            )
        except RuntimeError:
            return kind, "failed"
        except WriteTimeoutError:
            return kind, "timed out"
        engine.process_outbox()
        return kind, result

    started = time.perf_counter()
    results = await asyncio.gather(*(one(kind, i) for kind, i in plan))
    engine.process_outbox()
    wall = time.perf_counter() - started

    count = collections.Counter(kind for kind, _ in plan)
    sales = sum(1 for kind, r in results if kind == "buy" and r == "sold")
    committed_ids = {
        i
        for (kind, i), (_, r) in zip(plan, results, strict=True)
        if kind not in ("fail", "timeout") and not (kind == "buy" and r == "sold out")
    }
    domain = engine.state.data["domain"]
    owned = domain["own"]
    lost = (count["inc"] + count["plain_inc"] - domain["n"]) + sum(
        1 for kind, i in plan if kind == "own" and owned.get(f"k{i}") != i
    )
    lost += (STOCK - domain["stock"]) != sales or domain["sold"] != sales
    leaked = sum(1 for key in owned if key.startswith("leak"))
    duplicates = sum(c - 1 for c in delivered.values() if c > 1)
    missing = len(committed_ids - set(delivered))
    stray = len(set(delivered) - committed_ids)
    print(f"runs {runs} (seed {seed}): " + ", ".join(f"{k} {v}" for k, v in sorted(count.items())))
    print("attempts: " + ", ".join(f"{k} {v}" for k, v in sorted(attempts.items())))
    print(f"counter {domain['n']}, sales {sales} of {STOCK}, version {engine.state.version}")
    print(
        f"lost writes {lost}, leaked writes {leaked}, duplicate deliveries {duplicates}, "
        f"missing deliveries {missing}, deliveries of uncommitted runs {stray}"
    )
    print(f"wall time {wall:.2f} s")
    return 0 if lost == leaked == duplicates == missing == stray == 0 else 1


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=13)
    parser.add_argument("--verbose", action="store_true", help="keep the diagnostic lines on standard error")
    args = parser.parse_args()
    if not args.verbose:
        os.dup2(os.open(os.devnull, os.O_WRONLY), 2)
    sys.exit(asyncio.run(main(args.runs, args.seed)))
