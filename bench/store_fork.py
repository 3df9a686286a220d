"""Fork under load: a parent with a store open forks writers, commits itself, and closes its store
while they go on; afterwards every commit any process acknowledged is in the store.

The parent opens the store and a shared engine of one chain, then forks CHILDREN children: half
of them commit through the engine they inherited, the other half through a store of their own
opened on the same location. Each process commits COMMITS runs, each writing its own key
(``domain.<writer>``) to the run's number, and reports each number once its run returned. The
parent commits as many while they run, then closes its store (the children still committing),
and waits for them. The check: for every writer, its key took every value it acknowledged, in
order (read from the chain's history), none twice; the chain verifies clean.

    python bench/store_fork.py [--backend sqlite|postgresql|both] [--children 4] [--commits 200] [--rounds 3]

Exits with status 1 if any acknowledged commit is missing.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import sys
import tempfile
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from pathlib import Path

os.environ.setdefault("NORVA_QUIET", "1")

ROOT = Path(__file__).resolve().parent.parent

import norva  # noqa: E402
import norva.store  # noqa: E402
from norva_core import ProcessContext  # noqa: E402


def commit_runs(engine: norva.store.StoredEngine, writer: str, commits: int, acks: int) -> None:
    """``commits`` runs writing ``domain.<writer>``; each number written to ``acks`` once acknowledged."""

    async def main() -> None:
        for i in range(1, commits + 1):

            async def step(ctx: ProcessContext, i: int = i) -> None:
                ctx.domain[writer] = i

            await norva.run_process(engine, writer, step)
            os.write(acks, f"{writer} {i}\n".encode())

    asyncio.run(main())


def one_round(location: str, children: int, commits: int) -> tuple[int, list[str]]:
    """One round on a new chain: the number of acknowledged commits, and what is missing."""
    chain = f"fork-{time.time_ns()}"
    read, write = os.pipe()
    store = norva.store.open(location)
    engine = store.engine(chain)
    engine.compare_and_swap(0, data={"domain": {}})
    pids = []
    for n in range(children):
        pid = os.fork()
        if pid == 0:
            code = 0
            try:
                os.close(read)
                if n % 2 == 0:
                    commit_runs(engine, f"inherited{n}", commits, write)
                else:
                    with norva.store.open(location) as own:
                        commit_runs(own.engine(chain), f"own{n}", commits, write)
            except BaseException as e:  # noqa: BLE001 - reported, and the round fails
                print(f"child {n}: {type(e).__name__}: {e}", file=sys.stderr)
                code = 1
            os._exit(code)
        pids.append(pid)
    os.close(write)
    commit_runs(engine, "parent", commits, _sink())
    store.close()  # while the children still commit
    acked: dict[str, list[int]] = {"parent": list(range(1, commits + 1))}
    with os.fdopen(read) as lines:
        for line in lines:
            writer, number = line.split()
            acked.setdefault(writer, []).append(int(number))
    failed = [pid for pid in pids if os.waitpid(pid, 0)[1] != 0]
    missing = [f"{len(failed)} children failed"] if failed else []
    with norva.store.open(location) as check:
        written: dict[str, list[int]] = {}
        for record in reversed(check.history(chain)):
            for path, value in record.changed.items():
                if path.startswith("domain."):
                    written.setdefault(path[len("domain.") :], []).append(value)
        for writer, numbers in acked.items():
            if written.get(writer, [])[: len(numbers)] != numbers:
                missing.append(f"{writer}: acknowledged up to {numbers[-1]}, stored {written.get(writer, [])[-3:]}")
        damage = check.verify(chain)
        missing.extend(str(d) for d in damage)
    return sum(len(n) for n in acked.values()), missing


_sinks: list[int] = []


def _sink() -> int:
    """Where the parent's acknowledgements go: they are counted as they are made (every one of its
    runs that returned), so nothing needs reading."""
    fd = os.open(os.devnull, os.O_WRONLY)
    _sinks.append(fd)
    return fd


@contextmanager
def sqlite_location() -> Iterator[Callable[[], str]]:
    with tempfile.TemporaryDirectory() as top:
        names = iter(range(1_000_000))
        yield lambda: str(Path(top) / f"fork-{next(names)}.db")


@contextmanager
def postgres_location() -> Iterator[Callable[[], str]]:
    sys.path.insert(0, str(ROOT))
    from tests.pgcluster import cluster, new_database

    with cluster(fsync=True) as server:
        yield lambda: new_database(server, "fork")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--backend", choices=["sqlite", "postgresql", "both"], default="both")
    ap.add_argument("--children", type=int, default=4)
    ap.add_argument("--commits", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    bad = 0
    for backend in ["sqlite", "postgresql"] if args.backend == "both" else [args.backend]:
        with (sqlite_location if backend == "sqlite" else postgres_location)() as location:
            total, lost = 0, 0
            started = time.perf_counter()
            for _ in range(args.rounds):
                count, missing = one_round(location(), args.children, args.commits)
                total += count
                lost += len(missing)
                for m in missing:
                    print(f"  {backend}: {m}")
            took = time.perf_counter() - started
            print(
                f"{backend}: {args.rounds} rounds of {args.children} forked writers + the parent, "
                f"{total} acknowledged commits, {lost} missing, {took:.1f} s"
            )
            bad += lost
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
