"""Several OS processes writing one chain, on SQLite and PostgreSQL: the load model and the figures.

    python bench/shared.py [--backend sqlite|postgresql|both] [--processes 4] [--increments 500]
                           [--writers 1,4,8] [--commits 200] [--behind 10000] [--only NAME,...]

Checks (each exits non-zero when the model does not hold):

- ``increments``: ``--processes`` processes each gather ``--increments`` read-modify-write runs
  (``counter += 1``, and the run's own key set in ``done``) on one chain. The counter must end
  at exactly processes x increments, with as many keys in ``done``: no update lost, none twice.
- ``kill``: the same, with one process killed by SIGKILL at a random moment. Every increment it
  acknowledged (printed after ``run_process`` returned) must be in ``done``, the others must all
  finish, and the counter must equal the number of keys in ``done`` (nothing counted twice).

Figures:

- ``throughput``: commits per second with 1, 4 and 8 writer processes (``--writers``), each
  committing ``--commits`` increments one after another, all on one chain, then each on a chain
  of its own.
- ``catch-up``: the time an engine takes to install ``--behind`` versions another writer
  committed meanwhile.

SQLite runs with its default sync ("full": every commit on disk when it returns); PostgreSQL is
a throw-away cluster on this machine (tests/pgcluster.py) with fsync on and synchronous_commit on.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import random
import signal
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
os.environ.setdefault("NORVA_QUIET", "1")  # the banner once per process would clutter the table

# ---- the worker: one OS process of the load ----------------------------------------------------


def worker(location: str, chain: str, count: int, mode: str) -> None:
    """Wait for "go" on stdin, then commit ``count`` increments; print "ok KEY" for each one
    acknowledged and "done SECONDS" at the end."""
    import norva
    import norva.store
    from norva_core import ProcessContext

    store = norva.store.open(location)
    engine = store.engine(chain)
    me = os.getpid()

    def increment(key: str) -> Callable[[ProcessContext], object]:
        async def run(ctx: ProcessContext) -> None:
            ctx.domain.counter = ctx.domain.counter + 1
            ctx.domain.done[key] = True

        return run

    async def one(i: int) -> None:
        key = f"{me}-{i}"
        await norva.run_process(engine, "increment", increment(key), retries=100_000)
        print("ok", key, flush=True)

    async def gathered() -> None:
        await asyncio.gather(*(one(i) for i in range(count)))

    async def sequential() -> None:
        for i in range(count):
            await one(i)

    print("ready", flush=True)
    sys.stdin.readline()
    start = time.perf_counter()
    asyncio.run(gathered() if mode == "gathered" else sequential())
    print("done", time.perf_counter() - start, flush=True)
    store.close()


# ---- the parent ----------------------------------------------------------------------------


def seed(location: str, chains: list[str]) -> None:
    import norva.store

    with norva.store.open(location) as store:
        for chain in chains:
            engine = store.engine(chain)
            with engine.transaction() as tx:
                tx.update(data={"domain": {"counter": 0, "done": {}}})


def final(location: str, chain: str) -> tuple[int, set[str]]:
    import norva.store

    with norva.store.open(location) as store:
        head = store.head(chain)
        assert head is not None
        domain = store.state_at(chain, head).data["domain"]
        return domain["counter"], set(domain["done"])


def start_workers(location: str, chains: list[str], count: int, mode: str) -> list[subprocess.Popen[str]]:
    env = {**os.environ, "NORVA_QUIET": "1"}
    procs = [
        subprocess.Popen(
            [sys.executable, __file__, "--worker", location, chain, str(count), mode],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            env=env,
        )
        for chain in chains
    ]
    for p in procs:
        assert p.stdout is not None and p.stdout.readline() == "ready\n"
    for p in procs:
        assert p.stdin is not None
        p.stdin.write("go\n")
        p.stdin.flush()
    return procs


def collect(p: subprocess.Popen[str]) -> tuple[list[str], float | None]:
    """The keys a worker acknowledged and its time (None if it did not finish)."""
    assert p.stdout is not None
    acked: list[str] = []
    seconds = None
    for line in p.stdout:
        if not line.endswith("\n"):
            break  # cut short by a kill: the key it names may be incomplete
        word, _, rest = line.strip().partition(" ")
        if word == "ok":
            acked.append(rest)
        elif word == "done":
            seconds = float(rest)
    p.wait()
    return acked, seconds


def check(what: str, ok: bool, detail: str) -> None:
    print(f"  {what}: {'ok' if ok else 'FAILED'} ({detail})", flush=True)
    if not ok:
        raise SystemExit(f"{what}: the model does not hold")


def load(location: str, processes: int, increments: int, kill: bool) -> None:
    seed(location, ["load"])
    started = time.perf_counter()
    procs = start_workers(location, ["load"] * processes, increments, "gathered")
    victim = procs[0] if kill else None
    killed_acked: list[str] = []
    if victim is not None:
        # A random moment: after some of its increments were acknowledged, before its last.
        assert victim.stdout is not None
        stop_after = random.randint(1, increments - 1)
        for line in victim.stdout:
            if line.startswith("ok "):
                killed_acked.append(line.split()[1])
                if len(killed_acked) >= stop_after:
                    break
        victim.send_signal(signal.SIGKILL)
        victim.wait()
        killed_acked += collect(victim)[0]  # what it printed before the signal landed
    results = [collect(p) for p in procs if p is not victim]
    elapsed = time.perf_counter() - started
    counter, done = final(location, "load")
    survivors_acked = [k for acked, _ in results for k in acked]
    others = procs[1:] if kill else procs
    finished = all(seconds is not None and p.returncode == 0 for (_, seconds), p in zip(results, others, strict=True))
    check("the other processes finished", finished, f"{len(results)} of {len(results)} expected")
    check("nothing counted twice", counter == len(done), f"counter {counter}, {len(done)} distinct increments")
    missing = sorted((set(survivors_acked) | set(killed_acked)) - done)
    check(
        "every acknowledged increment is there",
        not missing,
        f"{len(survivors_acked) + len(killed_acked)} acknowledged"
        + (f"; missing {len(missing)}: {', '.join(missing[:8])}" if missing else ""),
    )
    if kill:
        # The killed one may have committed increments it never got to acknowledge.
        extra = done - set(survivors_acked) - set(killed_acked)
        check(
            "the killed process's commits are its own",
            all(k.split("-")[0] == str(victim.pid) for k in extra),  # type: ignore[union-attr]
            f"killed after {len(killed_acked)} acknowledged, {len(extra)} committed unacknowledged",
        )
    else:
        check("exactly processes x increments", counter == processes * increments, f"counter {counter}")
    print(f"  {counter} increments in {elapsed:.1f} s ({counter / elapsed:.0f}/s)", flush=True)


def throughput(location: str, writers: int, commits: int, one_chain: bool) -> float:
    chains = ["tp"] * writers if one_chain else [f"tp-{i}" for i in range(writers)]
    seed(location, sorted(set(chains)))
    results = [collect(p) for p in start_workers(location, chains, commits, "sequential")]
    # From "go" to the last writer's end, as the writers measured it.
    elapsed = max(seconds or 0.0 for _, seconds in results)
    assert all(seconds is not None for _, seconds in results)
    for chain in set(chains):
        counter, done = final(location, chain)
        expected = commits * chains.count(chain)
        check(f"chain {chain}", counter == expected == len(done), f"counter {counter}")
    return writers * commits / elapsed


def catch_up(location: str, behind: int) -> float:
    import norva.store

    seed(location, ["behind"])
    # The reader has no watcher: the catch-up timed is the one asked for.
    with norva.store.open(location, watch=False) as reader_store:
        reader = reader_store.engine("behind")
        start = reader.state.version
        with norva.store.open(location, sync="off") as writer_store:
            writer = writer_store.engine("behind")
            for n in range(1, behind + 1):
                with writer.transaction() as tx:
                    tx.update(data={"domain": {"counter": n}})
        t0 = time.perf_counter()
        installed = reader.catch_up()
        elapsed = time.perf_counter() - t0
        check("the reader caught up", installed == behind and reader.state.version == start + behind, f"{installed}")
        return elapsed


# ---- backends ------------------------------------------------------------------------------


@contextmanager
def sqlite_location() -> Iterator[Callable[[], str]]:
    with tempfile.TemporaryDirectory(prefix="norva-shared-") as top:
        names = iter(range(1_000_000))
        yield lambda: str(Path(top) / f"shared-{next(names)}.db")


@contextmanager
def postgres_location() -> Iterator[Callable[[], str]]:
    sys.path.insert(0, str(ROOT))
    from tests.pgcluster import cluster, new_database

    with cluster(fsync=True) as server:
        yield lambda: new_database(server, "bench")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--backend", choices=["sqlite", "postgresql", "both"], default="both")
    ap.add_argument("--processes", type=int, default=4)
    ap.add_argument("--increments", type=int, default=500)
    ap.add_argument("--writers", default="1,4,8")
    ap.add_argument("--commits", type=int, default=200)
    ap.add_argument("--behind", type=int, default=10_000)
    ap.add_argument("--only", default="increments,kill,throughput,catch-up")
    args = ap.parse_args()
    only = set(args.only.split(","))
    backends = ["sqlite", "postgresql"] if args.backend == "both" else [args.backend]
    for backend in backends:
        print(f"{backend}:", flush=True)
        with sqlite_location() if backend == "sqlite" else postgres_location() as new:
            if "increments" in only:
                print(f" {args.processes} processes x {args.increments} gathered increments, one chain", flush=True)
                load(new(), args.processes, args.increments, kill=False)
            if "kill" in only:
                print(" the same, one process killed by SIGKILL at a random moment", flush=True)
                load(new(), args.processes, args.increments, kill=True)
            if "throughput" in only:
                print(f" commits per second ({args.commits} sequential increments per writer process):", flush=True)
                for n in (int(w) for w in args.writers.split(",")):
                    one = throughput(new(), n, args.commits, one_chain=True)
                    own = throughput(new(), n, args.commits, one_chain=False)
                    print(f"  {n} writer(s): one chain {one:8.0f}/s   a chain each {own:8.0f}/s", flush=True)
            if "catch-up" in only:
                seconds = catch_up(new(), args.behind)
                print(
                    f" catch-up of {args.behind} versions: {seconds * 1000:.0f} ms"
                    f" ({seconds / args.behind * 1e6:.1f} us per version)",
                    flush=True,
                )


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        worker(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5])
    else:
        main()
