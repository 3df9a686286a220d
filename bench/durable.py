"""A durable step against its floor: one run through ``run_process`` on an SQLite chain with
``sync="normal"``, against a raw ``sqlite3`` INSERT of the same record bytes into a table of the
same shape, with the same PRAGMAs, on the same disk.

    python bench/durable.py [--keys 1000,100000] [--steps 2000] [--rounds 5]

Each round runs --steps steps of each side, interleaved; CPU time (``time.process_time``, every
thread of the process) per step, medians over the rounds. The step reads 3 keys and writes 2 of a
nested state of --keys keys under ``domain``. Rows:

- ``step``: norva's durable step against the floor (goal: at most 1.5x);
- ``mean / median``: norva's mean step against its median step over one round (a snapshot of the
  whole state every 1,000 versions lands in the mean; goal: at most 1.2x);
- the bytes of a step's record, what the floor writes each time.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import sqlite3
import statistics
import sys
import tempfile
import time
from pathlib import Path

os.environ.setdefault("NORVA_QUIET", "1")

import norva  # noqa: E402
import norva.store  # noqa: E402
from norva_core import ProcessContext, State  # noqa: E402


async def step(ctx: ProcessContext) -> None:
    d = ctx.domain
    d.k1 = d.k1 + d.k2 + d.k3
    d.k4 = d.k1


def norva_round(engine: norva.store.StoredEngine, steps: int) -> tuple[float, list[float]]:
    """CPU seconds of ``steps`` durable steps, and each step's own."""
    each: list[float] = []

    async def main() -> None:
        clock = time.process_time
        for _ in range(steps):
            t = clock()
            await norva.run_process(engine, "p", step)
            each.append(clock() - t)

    t0 = time.process_time()
    asyncio.run(main())
    return time.process_time() - t0, each


def floor_round(db: sqlite3.Connection, record: bytes, start: int, steps: int) -> float:
    """CPU seconds of ``steps`` autocommitted INSERTs of ``record``."""
    insert = "INSERT INTO versions (chain, version, time, process, delta, tag) VALUES (1, ?, ?, 'p', ?, NULL)"
    t0 = time.process_time()
    for v in range(start, start + steps):
        db.execute(insert, (v, time.time(), record))
    return time.process_time() - t0


def case(keys: int, steps: int, rounds: int) -> None:
    with tempfile.TemporaryDirectory() as tmp:
        with norva.store.open(str(Path(tmp) / "n.db"), sync="normal", watch=False) as store:
            engine = store.engine()
            engine.commit_state(State(data={"domain": {f"k{i}": i for i in range(keys)}}, version=1))
            norva_round(engine, 50)  # the first runs on this state, and the loop's first use
            record = store._backend.rows(engine._info.id, None, engine.state.version - 1, engine.state.version + 1)
            delta = record[-1].delta
            db = sqlite3.connect(str(Path(tmp) / "floor.db"), isolation_level=None)
            db.execute("PRAGMA journal_mode=WAL")
            db.execute("PRAGMA synchronous=NORMAL")
            db.execute(
                "CREATE TABLE versions (chain INTEGER NOT NULL, version INTEGER NOT NULL, time REAL NOT NULL,"
                " process TEXT, delta BLOB NOT NULL, tag TEXT, PRIMARY KEY (chain, version)) WITHOUT ROWID"
            )
            ours: list[float] = []
            floors: list[float] = []
            means: list[float] = []
            version = 1
            for _ in range(rounds):
                total, each = norva_round(engine, steps)
                ours.append(total / steps)
                means.append(statistics.fmean(each) / statistics.median(each))
                floors.append(floor_round(db, delta, version, steps) / steps)
                version += steps
            db.close()
    o, f = statistics.median(ours), statistics.median(floors)
    print(f"{keys:,} keys, sync='normal', {steps} steps x {rounds} interleaved rounds (CPU, medians)")
    print(f"  step:   norva {o * 1e6:7.1f} us   floor {f * 1e6:6.1f} us   ratio {o / f:5.2f}  (goal <= 1.5)")
    print(f"  mean / median step: {statistics.median(means):.2f}  (goal <= 1.2)")
    print(f"  record of one step: {len(delta)} bytes")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--keys", default="1000,100000")
    ap.add_argument("--steps", type=int, default=2000)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    for keys in (int(k) for k in args.keys.split(",")):
        case(keys, args.steps, args.rounds)
    return 0


if __name__ == "__main__":
    sys.exit(main())
