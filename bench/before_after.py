"""CPU time per operation of this build against another build of norva_core, rounds interleaved.

    python bench/before_after.py OTHER_SITE_DIR [--rounds 8] [--n 20000]

OTHER_SITE_DIR holds another build (for example ``pip install --target /tmp/before .`` run on an
earlier commit). Each round runs every case once in a fresh interpreter for each build, one after
the other, and keeps the best of five passes; the table gives the medians over the rounds and
their ratio (this build / the other), then the ratio of the best rounds, which a busy machine
disturbs least.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys

CASE = r"""
import asyncio, sys, time
import norva
from norva_core import NorvaEngine, State

what, n = sys.argv[1], int(sys.argv[2])
if what == "round trip":
    engine = NorvaEngine()
    engine.commit_state(State(data={f"k{i}": i for i in range(1000)}, version=0))

    def body():
        for i in range(n):
            with engine.transaction() as tx:
                tx.update(data={"k": i})
else:
    engine = NorvaEngine()
    engine.commit_state(State(data={"domain": {"a": 1, "b": 2, "c": 3, "x": 0, "y": 0}}, version=0))

    async def noop(ctx):
        return None

    async def read3_write2(ctx):
        d = ctx.domain
        total = d.a + d.b + d.c
        d.x = total
        d.y = total + 1

    process = noop if what == "run_process no-op" else read3_write2

    def body():
        async def main():
            for _ in range(n):
                await norva.run_process(engine, "p", process)

        asyncio.run(main())

best = float("inf")
for _ in range(5):
    t0 = time.process_time()
    body()
    best = min(best, time.process_time() - t0)
print(best / n * 1e6)
"""

CASES = ["round trip", "run_process no-op", "run_process reads 3, writes 2"]


def measure(case: str, n: int, site: str | None) -> float:
    env = dict(os.environ)
    if site:
        env["PYTHONPATH"] = site
    out = subprocess.run(
        [sys.executable, "-c", CASE, case, str(n)], env=env, check=True, capture_output=True, text=True
    ).stdout
    return float(out.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("other", help="site directory of the other build")
    parser.add_argument("--rounds", type=int, default=8)
    parser.add_argument("--n", type=int, default=20000)
    args = parser.parse_args()
    print(f"{'case':34} {'other µs':>9} {'this µs':>9} {'ratio':>7} {'of mins':>8}")
    for case in CASES:
        other, this = [], []
        for _ in range(args.rounds):
            other.append(measure(case, args.n, args.other))
            this.append(measure(case, args.n, None))
        o, t = statistics.median(other), statistics.median(this)
        print(f"{case:34} {o:9.3f} {t:9.3f} {t / o:7.3f} {min(this) / min(other):8.3f}")


if __name__ == "__main__":
    main()
