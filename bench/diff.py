"""What a diff of two stored versions costs: 100 changed keys on a 100,000-key state whose chain
holds 100,000 versions.

    python bench/diff.py [--keys 100000] [--versions 100000] [--changes 100] [--store PATH]

Builds (or reuses: by default ``~/.cache/norva/bench/diff-KEYS-VERSIONS-CHANGES.db``) an SQLite
store: the chain ``main`` starts with a state of --keys keys under ``domain``, then --versions
versions each write one key of it (a different one each, round the keys); the chain ``what_if``
is forked from ``main`` --changes versions before its head and writes --changes keys of its own.
Then times, each beside its anchor measured in the same run (the two states built and compared
whole, ``norva.diff(store.state_at(a), store.state_at(b))``):

- ``main@-101 -> main@head``: --changes keys changed by the last --changes versions;
- ``main@head -> what_if@head``: two chains, --changes keys written on each side of the fork point.

Each is timed on its first call in the process (``first``: the snapshot its old values are read
from is found and decoded) and as the median of seven more (``median``: the store holds it). The
goal: at most 10 ms for 100 changed keys.
"""

from __future__ import annotations

import argparse
import os
import time

import norva
import norva.store
import norva.store.between
from common import first_and_median
from norva_core import State


def forget() -> None:
    """Drop what the stores of this process keep for their next diffs: the next one is a first."""
    norva.store.between._decoded.clear()
    norva.store.between._below_known.clear()


def _key(i: int, keys: int) -> str:
    # A stride prime to the number of keys: consecutive versions write keys far apart, and every
    # key once before any is written again.
    return f"k{(i * 7919) % keys}"


def build(path: str, keys: int, versions: int, changes: int) -> None:
    with norva.store.open(path, sync="off") as store:
        engine = store.engine("main")
        engine.commit_state(State(data={"domain": {f"k{i}": i for i in range(keys)}}, version=0))
        for i in range(1, versions + 1):
            with engine.transaction() as tx:
                tx.update(data={"domain": {_key(i, keys): -i}})
        fork = engine.fork(versions - changes, chain="what_if")
        for i in range(changes):
            with fork.transaction() as tx:
                tx.update(data={"domain": {_key(versions + i + 1, keys): i}})
        fork.close()
        engine.close()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--keys", type=int, default=100_000)
    parser.add_argument("--versions", type=int, default=100_000)
    parser.add_argument("--changes", type=int, default=100)
    parser.add_argument("--store", help="the store to reuse (made there first when missing)")
    args = parser.parse_args()
    path = args.store or os.path.expanduser(f"~/.cache/norva/bench/diff-{args.keys}-{args.versions}-{args.changes}.db")
    if not os.path.exists(path):
        os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
        t = time.perf_counter()
        build(path + ".part", args.keys, args.versions, args.changes)
        os.replace(path + ".part", path)
        print(f"built {path} in {time.perf_counter() - t:.1f} s")
    with norva.store.open(path, watch=False) as store:
        head = store.head("main")
        fork_head = store.head("what_if")
        assert head is not None and fork_head is not None
        cases = [
            (f"main@{head - args.changes} -> main@head", ("main", head - args.changes), ("main", head)),
            ("main@head -> what_if@head", ("main", head), ("what_if", fork_head)),
        ]
        print(f"{args.keys} keys, {head} versions; {'first':>9} {'median':>9} {'whole':>9} {'ratio':>7} changes")
        for name, a, b in cases:
            forget()
            found = store.diff(a, b)
            forget()
            first, median = first_and_median(lambda a=a, b=b: store.diff(a, b))  # type: ignore[misc]
            _, whole = first_and_median(lambda a=a, b=b: norva.diff(store.state_at(*a), store.state_at(*b)), repeat=3)  # type: ignore[misc]
            assert [(c.path, c.old, c.new) for c in found] == sorted(
                ((c.path, c.old, c.new) for c in norva.diff(store.state_at(*a), store.state_at(*b))),
                key=lambda c: c[0],
            )
            print(
                f"{name:34} {first * 1e3:7.2f}ms {median * 1e3:7.2f}ms {whole * 1e3:7.1f}ms {median / whole:7.4f}"
                f" {len(found)}"
            )


if __name__ == "__main__":
    main()
