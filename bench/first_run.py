"""No O(n) surprise: the first run after a large state is made, committed or reopened, against a
steady run, measured in one run.

    python bench/first_run.py [--keys 1000000] [--stored-keys 100000] [--trials 5]

Rows (each the median over ``--trials`` fresh states, CPU time):

- the first writing run after ``commit_state`` of a nested state of ``--keys`` keys (under
  ``domain``), against the median of the runs after it (steady), and against its anchor: the run
  of the same engine, steady by then, once another state as large is made and committed;
- ``State(data=...).update`` of one nested key, made again and again from the same new State,
  against the same update made on the State an update returned (steady);
- the first writing run after reopening a stored chain of ``--stored-keys`` keys, against the
  steady runs after it, and against its anchor: the run of the same engine, steady by then, right
  after another chain of the same size is opened.

Making, committing or opening a large state fills the processor's caches with its pieces, and
the next run of any engine pays for that: under callgrind the first run after reopening does 1.1x
a steady run's instructions. ``first / anchor`` is what the first run costs beyond that, the part
its own state's size could be to blame for (about 1 when there is none).

The ratio is first / steady (goal: at most 2). The event loop and the store's connection are first
used for a small state of another engine, so that what is timed is what the large state costs.
Making the State, committing it and opening the chain are timed apart (`made in ms`): that is
where the conversion to the persistent form is paid.
"""

from __future__ import annotations

import argparse
import asyncio
import gc
import os
import statistics
import tempfile
import time
from collections.abc import Callable
from typing import Any

os.environ.setdefault("NORVA_QUIET", "1")

import norva  # noqa: E402
import norva.store  # noqa: E402
from norva_core import NorvaEngine, ProcessContext, State  # noqa: E402


def nested(n: int) -> dict[str, Any]:
    return {"domain": {f"k{i}": i for i in range(n)}}


async def write2(ctx: ProcessContext) -> None:
    d = ctx.domain
    d.k1 = d.k1 + 1
    d.k2 = 0


def cpu(fn: Callable[[], object]) -> float:
    t0 = time.process_time()
    fn()
    return time.process_time() - t0


def runs(engine: NorvaEngine, count: int) -> list[float]:
    # What making the state left for the collector is collected first: a collection that would
    # fall into the first run is the interpreter's cost of the objects the caller made, not a
    # conversion of the state.
    gc.collect()
    loop = asyncio.new_event_loop()
    try:
        # The loop's own first run (and the first use of each code path) is paid on a small state
        # of another engine: what is timed is what this state costs.
        warm = NorvaEngine()
        warm.commit_state(State(data=nested(10), version=1))
        loop.run_until_complete(norva.run_process(warm, "w", write2))
        return [cpu(lambda: loop.run_until_complete(norva.run_process(engine, "w", write2))) for _ in range(count)]
    finally:
        loop.close()


def first_after_commit(n: int, trials: int) -> tuple[float, float, float, float]:
    firsts, steadies, setups, anchors = [], [], [], []
    for _ in range(trials):
        data = nested(n)
        engine = NorvaEngine()
        setups.append(cpu(lambda: engine.commit_state(State(data=data, version=1))))  # noqa: B023
        times = runs(engine, 21)
        firsts.append(times[0])
        steadies.append(statistics.median(times[1:]))
        # The anchor: the same engine's run once another state as large is made and committed.
        other = NorvaEngine()
        other.commit_state(State(data=nested(n), version=1))
        anchors.append(runs(engine, 1)[0])
        del other
    return statistics.median(firsts), statistics.median(steadies), statistics.median(setups), statistics.median(anchors)


def update_from_new_state(n: int, trials: int) -> tuple[float, float, float]:
    firsts, steadies, setups = [], [], []
    change = {"domain": {"k1": -1}}
    for _ in range(trials):
        data = nested(n)
        gc.collect()
        holder: list[State] = []
        setups.append(cpu(lambda: holder.append(State(data=data, version=0))))  # noqa: B023
        base = holder[0]
        firsts.append(statistics.median(cpu(lambda: base.update(data=change)) for _ in range(5)))  # noqa: B023
        s = base.update(data=change)
        steady = []
        for _ in range(20):
            nxt: list[State] = []
            steady.append(cpu(lambda: nxt.append(s.update(data=change))))  # noqa: B023
            s = nxt[0]
        steadies.append(statistics.median(steady))
    return statistics.median(firsts), statistics.median(steadies), statistics.median(setups)


def first_after_reopen(n: int, trials: int) -> tuple[float, float, float, float]:
    firsts, steadies, setups, anchors = [], [], [], []
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "big.db")
        with norva.store.open(path, sync="off") as store:
            store.engine().commit_state(State(data=nested(n), version=1))
            store.engine("other").commit_state(State(data=nested(n), version=1))
            store.engine("small").commit_state(State(data=nested(10), version=1))
        for _ in range(trials):
            with norva.store.open(path, sync="off", watch=False) as store:
                # The store's connection is first used for another, small chain.
                small = store.engine("small")
                asyncio.run(norva.run_process(small, "w", write2))
                small.close()
                opened: list[NorvaEngine] = []
                setups.append(cpu(lambda: opened.append(store.engine())))  # noqa: B023
                times = runs(opened[0], 21)
                firsts.append(times[0])
                steadies.append(statistics.median(times[1:]))
                # The anchor: the same engine's run once another chain as large is open.
                other = store.engine("other")
                anchors.append(runs(opened[0], 1)[0])
                other.close()
    return statistics.median(firsts), statistics.median(steadies), statistics.median(setups), statistics.median(anchors)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--keys", type=int, default=1_000_000)
    parser.add_argument("--stored-keys", type=int, default=100_000)
    parser.add_argument("--trials", type=int, default=5)
    args = parser.parse_args()
    rows: list[tuple[str, tuple[float, ...]]] = [
        (f"first run after commit_state @ {args.keys:,} keys", first_after_commit(args.keys, args.trials)),
        (f"State(data=...).update nested @ {args.keys:,} keys", update_from_new_state(args.keys, args.trials)),
        (f"first run after reopening @ {args.stored_keys:,} keys", first_after_reopen(args.stored_keys, args.trials)),
    ]
    print(f"{'row':<48} {'first µs':>10} {'steady µs':>10} {'ratio':>7}  {'made in ms':>10}")
    for name, (first, steady, setup, *anchor) in rows:
        print(f"{name:<48} {first * 1e6:>10.1f} {steady * 1e6:>10.1f} {first / steady:>7.2f}  {setup * 1e3:>10.1f}")
        if anchor:
            print(
                f"{'  anchor: its run after another as large':<48} {anchor[0] * 1e6:>10.1f} {steady * 1e6:>10.1f}"
                f" {anchor[0] / steady:>7.2f}  first / anchor {first / anchor[0]:.2f}"
            )


if __name__ == "__main__":
    main()
