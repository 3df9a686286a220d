"""Merging a fork back: 10,000 non-overlapping changes, against committing the same changes.

Each round forks the main chain (KEYS keys under ``domain``) at its head, commits CHANGES changed
keys on the fork in one transaction and OTHER different keys on the main chain, then times
``store.merge("fork", into="main")`` (the fork's engine open, as after a run on it), and, as the
anchor, one transaction writing the same CHANGES keys on a chain of the same size: the cost of
committing those writes at all. Rounds alternate the two; the medians of wall and CPU time and
their ratio are printed. Every merge is checked: the target holds both sides' changes. Without
``--changes``, two cases: 10,000 changes in all, half on each side (5,000 + 5,000), and 10,000 on
the fork alone (with 1,000 on the target).

    python bench/merge.py [--keys 20000] [--changes N --other M] [--rounds 5]

Goal: a merge of 10,000 non-overlapping changes in < 100 ms.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

os.environ.setdefault("NORVA_QUIET", "1")

import norva.store  # noqa: E402


def timed(fn: object) -> tuple[float, float]:
    wall, cpu = time.perf_counter(), time.process_time()
    fn()  # type: ignore[operator]
    return time.perf_counter() - wall, time.process_time() - cpu


def case(keys: int, changes: int, other: int, rounds: int) -> bool:
    """One case, printed; whether its merges kept every change."""
    merges: list[tuple[float, float]] = []
    commits: list[tuple[float, float]] = []
    with tempfile.TemporaryDirectory() as tmp:
        with norva.store.open(str(Path(tmp) / "merge.db"), watch=False) as store:
            main = store.engine("main")
            anchor = store.engine("anchor")
            initial = {"domain": {f"k{i}": i for i in range(keys)}}
            for engine in (main, anchor):
                with engine.transaction() as tx:
                    tx.update(data=initial)
            for r in range(rounds):
                fork = main.fork(main.state.version, f"fork{r}")
                theirs = {f"k{i}": -i - 1 - r for i in range(changes)}
                ours = {f"k{i}": i + 1_000_000 + r for i in range(changes, changes + other)}
                with fork.transaction() as tx:
                    tx.update(data={"domain": theirs})
                with main.transaction() as tx:
                    tx.update(data={"domain": ours})

                def merge(r: int = r) -> None:
                    result = store.merge(f"fork{r}", into="main")
                    assert len(result.written) == changes, result.changed[:5]

                def commit(theirs: dict[str, int] = theirs) -> None:
                    with anchor.transaction() as tx:
                        tx.update(data={"domain": theirs})

                merges.append(timed(merge))
                commits.append(timed(commit))
                domain = main.state.data["domain"]
                if any(domain[k] != v for k, v in theirs.items()) or any(domain[k] != v for k, v in ours.items()):
                    print("merge lost a change", file=sys.stderr)
                    return False
                fork.close()
    print(
        f"merge of {changes:,} changes on the fork and {other:,} on the target ({changes + other:,} in all), "
        f"{keys:,}-key state"
    )
    for i, what in enumerate(("wall", "CPU")):
        m = statistics.median(t[i] for t in merges)
        c = statistics.median(t[i] for t in commits)
        print(
            f"  {what:4}: merge {m * 1e3:7.1f} ms   commit of the fork's writes {c * 1e3:7.1f} ms   ratio {m / c:.2f}"
        )
    print(f"  goal < 100 ms: {'met' if statistics.median(t[0] for t in merges) < 0.1 else 'not met'}")
    return True


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--keys", type=int, default=20_000)
    ap.add_argument("--changes", type=int, default=None)
    ap.add_argument("--other", type=int, default=1_000)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    cases = [(5_000, 5_000), (10_000, 1_000)] if args.changes is None else [(args.changes, args.other)]
    for changes, other in cases:
        if changes + other > args.keys:
            ap.error("the changes of both sides must together be at most --keys")
        if not case(args.keys, changes, other, args.rounds):
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
