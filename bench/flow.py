"""Workflows that fan out: `norva run` on parallel branches and maps, timed against their ideal.

    python bench/flow.py [--rounds N] [--store]

Each row runs a workflow through `norva run` (in this process, its output discarded) and compares
its wall time with an anchor measured in the same run: for the branches, the same run of one
step awaiting as long (8 branches should take as long as one); for the map, the time its awaits
alone take at its concurrency (`asyncio.sleep` on a loop of its own); for the counter, the same
increments made by a sequential workflow. The median of N rounds is reported with the
ratio and its goal; every row also checks its result (every write kept, the counter exact) and
fails loudly if it is wrong. `--store` runs every workflow on a throw-away SQLite store
(`norva run --store`), where every commit is on disk before it is installed.

The rows, their anchors and goals are listed in bench/README.md.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import io
import json
import statistics
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

from norva.cli import main

PROCESSES = """
import asyncio

async def wait_100ms(ctx):
    await asyncio.sleep(0.1)

async def price(ctx):
    await asyncio.sleep(0.01)
    ctx.domain.totals[f"k{ctx.item}"] = ctx.item

async def bump(ctx):
    n = ctx.domain.counter
    await asyncio.sleep(0.002)
    ctx.domain.counter = n + 1
"""

BRANCHES = "steps:\n  - flux: parallel\n    branches: [" + ", ".join(["[wait_100ms]"] * 8) + "]\n"
MAP = "steps:\n  - flux: map\n    over: \"domain['items']\"\n    as: item\n    max_concurrency: 8\n    do: [price]\n"
COUNTER = "steps:\n  - flux: parallel\n    branches: [" + ", ".join(["[bump]"] * 8) + "]\n"
SEQUENTIAL = "steps: [" + ", ".join(["bump"] * 8) + "]\n"
ONE_STEP = "steps: [wait_100ms]\n"

STATE = {"domain": {"items": list(range(1000)), "totals": {}, "counter": 0}}


def norva_run(folder: Path, workflow: str, store: bool, round_: int) -> tuple[float, dict[str, object]]:
    """Wall time of `norva run` on ``workflow``, and the final state it printed."""
    wf = folder / f"wf{round_}.yaml"
    wf.write_text(workflow)
    argv = ["run", str(wf), "--processes", str(folder / "procs.py"), "--state", str(folder / "state.json"), "--quiet"]
    if store:
        argv += ["--store", str(folder / f"run{round_}-{abs(hash(workflow))}.db")]
    out = io.StringIO()
    started = time.perf_counter()
    with contextlib.redirect_stdout(out):
        status = main(argv)
    elapsed = time.perf_counter() - started
    text = out.getvalue()
    if status != 0:
        raise SystemExit(f"norva run failed ({status}):\n{text}")
    start = text.index("{", text.index("final state"))
    return elapsed, json.loads(text[start : text.index("\nstate history:")])


def sleeps(count: int, seconds: float) -> float:
    async def body() -> None:
        for _ in range(count):
            await asyncio.sleep(seconds)

    started = time.perf_counter()
    asyncio.run(body())
    return time.perf_counter() - started


def median(times: list[float]) -> float:
    return statistics.median(times)


def row(
    name: str,
    goal: float,
    subject: Callable[[int], float],
    anchor: Callable[[int], float],
    rounds: int,
) -> tuple[str, float, float, float, float]:
    s = median([subject(r) for r in range(rounds)])
    a = median([anchor(r) for r in range(rounds)])
    return name, s, a, s / a, goal


def main_(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--store", action="store_true", help="run on a throw-away SQLite store")
    args = parser.parse_args(argv)
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        (folder / "procs.py").write_text(PROCESSES)
        (folder / "state.json").write_text(json.dumps(STATE))
        sys.path.insert(0, tmp)

        def branches(r: int) -> float:
            return norva_run(folder, BRANCHES, args.store, r)[0]

        def one_step(r: int) -> float:
            return norva_run(folder, ONE_STEP, args.store, r)[0]

        def mapped(r: int) -> float:
            elapsed, state = norva_run(folder, MAP, args.store, r)
            totals = state["domain"]["totals"]  # type: ignore[index]
            assert totals == {f"k{i}": i for i in range(1000)}, "a map item's write was lost"
            return elapsed

        def counter(workflow: str) -> Callable[[int], float]:
            def timed(r: int) -> float:
                elapsed, state = norva_run(folder, workflow, args.store, r)
                assert state["domain"]["counter"] == 8, f"the counter is {state['domain']['counter']}, not 8"  # type: ignore[index]
                return elapsed

            return timed

        rows = [
            row("8 branches awaiting 100 ms vs 1 step", 1.2, branches, one_step, args.rounds),
            row("map of 1,000 items awaiting 10 ms, max 8", 1.5, mapped, lambda r: sleeps(125, 0.01), args.rounds),
            row("8 branches incrementing one counter", 2.0, counter(COUNTER), counter(SEQUENTIAL), args.rounds),
        ]
    where = "on a SQLite store" if args.store else "in memory"
    print(f"norva run {where}, median of {args.rounds} rounds")
    print(f"{'row':<44} {'subject':>10} {'anchor':>10} {'ratio':>7} {'goal':>6}")
    for name, s, a, ratio, goal in rows:
        # On a store every commit is written (and synced) before it is installed, on the loop's
        # thread: the goals are those of the runs themselves, in memory; the store's are reported.
        mark = "" if args.store or ratio <= goal else "  (above goal)"
        print(f"{name:<44} {s * 1000:>8.1f}ms {a * 1000:>8.1f}ms {ratio:>7.2f} {'<= ' + str(goal):>6}{mark}")
    return 0


if __name__ == "__main__":
    sys.exit(main_())
