"""A durable step against its floor: one run through ``run_process`` on an SQLite chain with
``sync="normal"``, against a raw ``sqlite3`` INSERT of the same record bytes into a table of the
same shape, with the same PRAGMAs, on the same disk.

    python bench/durable.py [--keys 1000,100000] [--steps 2000] [--rounds 5] [--backend sqlite|postgresql|both]

Each round runs --steps steps of each side, interleaved; CPU time (``time.process_time``, every
thread of the process) per step, medians over the rounds. The step reads 3 keys and writes 2 of a
nested state of --keys keys under ``domain``. Rows:

- ``step``: norva's durable step against the floor (goal: at most 1.5x);
- ``mean / median``: norva's mean step against its median step over one round (a snapshot of the
  whole state every 1,000 versions lands in the mean; goal: at most 1.2x);
- the bytes of a step's record, what the floor writes each time.

``--backend postgresql`` (or ``both``) runs the step on a throw-away PostgreSQL cluster
(tests/pgcluster.py, fsync on) with ``sync="normal"`` (``synchronous_commit=off``) against the
store's own append statement run raw through psycopg with a step's record: alone (goal: at most
1.3x, wall time, since the server's work is the larger part), and with a thread of the process
listening for the appends' notifications, as the store's watcher does.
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
from typing import Any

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
                " process TEXT, delta BLOB NOT NULL, tag TEXT, PRIMARY KEY (chain, version))"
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


def raw_append_round(db: Any, args: dict[str, Any], start: int, steps: int) -> tuple[float, float]:
    """Wall and CPU seconds of ``steps`` executions of the store's append statement with ``args``
    (a step's own), each moving the head of the chain ``args`` names by one."""
    from norva.store.postgres import _APPEND
    from norva.store.sql import version_sum

    w0, c0 = time.perf_counter(), time.process_time()
    for v in range(start, start + steps):
        expected = v - 1 if v > 1 else None  # a new chain has no head
        args["version"], args["expected"], args["note"] = v, expected, f"{args['chain']}:{v}"
        args["sum"] = version_sum(args["chain"], v, expected, args["time"], args["process"], args["tag"], args["delta"])
        if not db.execute(_APPEND, args).fetchall():
            raise RuntimeError("the raw append found the head moved")
    return time.perf_counter() - w0, time.process_time() - c0


class Listener:
    """What a store that listens for other writers' versions has running: a thread of the process
    receiving every notification the appends send, on a connection of its own."""

    def __init__(self, url: str) -> None:
        import threading

        import psycopg

        self.stop = threading.Event()
        self.conn = psycopg.connect(url, autocommit=True)
        self.conn.execute("LISTEN norva_versions")
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self) -> None:
        while not self.stop.is_set():
            for _ in self.conn.notifies(timeout=0.5, stop_after=1):
                pass

    def close(self) -> None:
        self.stop.set()
        self.thread.join()
        self.conn.close()


def postgres_case(keys: int, steps: int, rounds: int) -> None:
    """A durable step on PostgreSQL with synchronous_commit off (sync="normal") against the same
    append statement run raw through psycopg, with a step's own record, on the same server: alone,
    and with a listener in the process as the store has (every append's notification reaches it)."""
    import psycopg

    sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
    from tests.pgcluster import cluster, new_database

    with cluster(fsync=True) as server:
        ours_url, raw_url = new_database(server, "bench"), new_database(server, "raw")
        with norva.store.open(raw_url, sync="normal", watch=False) as raw_store:
            raw_chain = raw_store.engine("raw")._info.id  # the schema and a chain for the raw appends
        with norva.store.open(ours_url, sync="normal") as store:
            engine = store.engine()
            engine.commit_state(State(data={"domain": {f"k{i}": i for i in range(keys)}}, version=1))
            norva_round(engine, 50)
            last = store._backend.rows(engine._info.id, None, engine.state.version - 1, engine.state.version + 1)[-1]
            args: dict[str, Any] = {
                "chain": raw_chain,
                "time": last.time,
                "process": last.process,
                "delta": last.delta,
                "tag": last.tag,
                "snapshot": None,
                "snapshot_sum": None,
                "topics": [],
                "payloads": [],
                "sums": [],
                "channel": "norva_versions",
            }
            db = psycopg.connect(raw_url, autocommit=True)
            db.execute("SET synchronous_commit = off")
            found = db.execute("SELECT head FROM chains WHERE id = %s", (raw_chain,)).fetchone()
            version = (found[0] if found is not None and found[0] is not None else 0) + 1
            sides: dict[str, tuple[list[float], list[float]]] = {
                "norva": ([], []),
                "raw append": ([], []),
                "raw append, listener": ([], []),
            }
            for _ in range(rounds):
                w0 = time.perf_counter()
                spent, _each = norva_round(engine, steps)
                sides["norva"][0].append((time.perf_counter() - w0) / steps)
                sides["norva"][1].append(spent / steps)
                for side in ("raw append", "raw append, listener"):
                    listener = Listener(raw_url) if side.endswith("listener") else None
                    took, spent = raw_append_round(db, args, version, steps)
                    if listener is not None:
                        listener.close()
                    sides[side][0].append(took / steps)
                    sides[side][1].append(spent / steps)
                    version += steps
            db.close()
    wall = {k: statistics.median(v[0]) for k, v in sides.items()}
    cpu = {k: statistics.median(v[1]) for k, v in sides.items()}
    print(f"{keys:,} keys, PostgreSQL, synchronous_commit=off, {steps} steps x {rounds} interleaved rounds (medians)")
    for side in ("raw append", "raw append, listener"):
        print(
            f"  step vs {side + ':':22} wall {wall['norva'] * 1e6:6.1f} / {wall[side] * 1e6:6.1f} us = "
            f"{wall['norva'] / wall[side]:4.2f}   CPU {cpu['norva'] * 1e6:6.1f} / {cpu[side] * 1e6:6.1f} us = "
            f"{cpu['norva'] / cpu[side]:4.2f}" + ("  (goal <= 1.3, wall)" if side == "raw append" else "")
        )


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--keys", default="1000,100000")
    ap.add_argument("--steps", type=int, default=2000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--backend", choices=("sqlite", "postgresql", "both"), default="sqlite")
    args = ap.parse_args()
    for keys in (int(k) for k in args.keys.split(",")):
        if args.backend in ("sqlite", "both"):
            case(keys, args.steps, args.rounds)
        if args.backend in ("postgresql", "both"):
            postgres_case(keys, args.steps, args.rounds)
    return 0


if __name__ == "__main__":
    sys.exit(main())
