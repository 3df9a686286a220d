"""Damage trials: a store file of several chains, damaged at random, read back whole.

Each trial copies the file, damages the copy (``flip``: 1 to 4 random bits; ``run``: a run of 1
to 64 random bytes at a random place), opens it and reads everything a user can (the chains,
each chain's head, history, every version's state, its engine and its messages), then runs
``store.verify()``. A trial ends in one of:

- ``same``: every read returned the original data (the damage hit nothing read);
- ``refused``: a read raised ``CorruptStoreError`` (or another ``StoreError``);
- ``WRONG``: a read returned other data with no error;
- ``OTHER``: a read raised an exception that is not a ``StoreError``.

and ``verify`` is counted as finding the damage (or not) for the trials whose reads were refused:
it must list at least one damaged record whenever a read was refused.

    python bench/store_damage.py [--trials 2000] [--mode flip|run|both] [--seed 1]

Prints one line per mode and exits with status 1 if any trial read wrong data, raised another
exception type, or was refused where ``verify`` found nothing.
"""

from __future__ import annotations

import argparse
import os
import random
import shutil
import sys
import tempfile
import traceback
from collections import Counter
from pathlib import Path
from typing import Any

os.environ.setdefault("NORVA_QUIET", "1")

import norva.store  # noqa: E402
from norva.store import StoreError  # noqa: E402
from norva_core import OutboxMsg  # noqa: E402

CHAINS = ["main", "orders-ü", "tenant/42"]


def build(path: str) -> None:
    with norva.store.open(path) as store:
        for c, name in enumerate(CHAINS):
            engine = store.engine(name, snapshot_every=4)
            for i in range(12 + 4 * c):
                with engine.transaction() as tx:
                    tx.update(
                        data={"domain": {"n": i, f"k{i % 5}": [i, str(i) * (i % 7), {"x": i / 3}]}},
                        signal={"step": i},
                    )
                    if i % 3 == 0:
                        tx.outbox.add(OutboxMsg("tick", {"i": i, "chain": name}))
        store.prune("tenant/42", keep_last=10)


def read_all(path: str) -> Any:
    """Everything a user reads of the store, as plain values."""
    out: dict[str, Any] = {}
    with norva.store.open(path) as store:
        names = store.chains()
        out["chains"] = names
        for name in CHAINS:
            head = store.head(name)
            oldest = store.oldest(name)
            history = [
                (
                    r.version,
                    r.time,
                    r.process,
                    r.changed,
                    r.removed,
                    r.signals,
                    [(m.topic, m.payload) for m in r.messages],
                    r.bytes,
                    r.tag,
                )
                for r in store.history(name)
            ]
            states = {}
            if head is not None and oldest is not None:
                for v in range(oldest, head + 1):
                    states[v] = (dict(store.state_at(name, v).data), dict(store.state_at(name, v).signals))
            engine = store.engine(name, create=False)
            out[name] = (
                head,
                oldest,
                history,
                states,
                dict(engine.state.data),
                [(m.topic, m.payload) for m in engine.stored_messages()],
            )
            engine.close()
    return out


def damage(data: bytearray, rng: random.Random, mode: str) -> None:
    if mode == "flip":
        for _ in range(rng.randint(1, 4)):
            i = rng.randrange(len(data) * 8)
            data[i // 8] ^= 1 << (i % 8)
    else:
        n = rng.randint(1, 64)
        at = rng.randrange(len(data) - n)
        data[at : at + n] = rng.randbytes(n)


def trials(original: bytes, want: Any, count: int, mode: str, rng: random.Random, work: Path) -> Counter[str]:
    seen: Counter[str] = Counter()
    path = str(work / "trial.db")
    for _ in range(count):
        for suffix in ("", "-wal", "-shm", "-writers"):
            if os.path.exists(path + suffix):
                os.remove(path + suffix)
        data = bytearray(original)
        damage(data, rng, mode)
        Path(path).write_bytes(bytes(data))
        outcome = "same"
        try:
            got = read_all(path)
            if got != want:
                outcome = "WRONG"
                if seen["WRONG"] < 3:
                    for key in want:
                        if got.get(key) != want[key]:
                            for i, (a, b) in enumerate(zip(got[key], want[key], strict=False)):
                                if a != b:
                                    print(f"wrong {key!r} [{i}]: {str(a)[:400]}\n  not {str(b)[:400]}", file=sys.stderr)
        except StoreError:
            outcome = "refused"
        except Exception:  # noqa: BLE001 - counted: no exception but StoreError may come out
            outcome = "OTHER"
            if seen["OTHER"] < 3:
                traceback.print_exc()
        seen[outcome] += 1
        if outcome == "refused":
            try:
                with norva.store.open(path) as store:
                    found = bool(store.verify())
            except StoreError:
                found = True  # verify's command reports it as damage
            seen["verify found it" if found else "VERIFY MISSED IT"] += 1
    return seen


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trials", type=int, default=2000)
    parser.add_argument("--mode", choices=["flip", "run", "both"], default="both")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    work = Path(tempfile.mkdtemp(prefix="norva-damage-"))
    try:
        source = str(work / "source.db")
        build(source)
        original = Path(source).read_bytes()
        want = read_all(source)
        bad = 0
        for mode in ["flip", "run"] if args.mode == "both" else [args.mode]:
            seen = trials(original, want, args.trials, mode, rng, work)
            print(
                f"{mode}: {args.trials} trials on a {len(original)}-byte store of {len(CHAINS)} chains: "
                + ", ".join(f"{k} {v}" for k, v in sorted(seen.items()))
            )
            bad += seen["WRONG"] + seen["OTHER"] + seen["VERIFY MISSED IT"]
    finally:
        shutil.rmtree(work)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
