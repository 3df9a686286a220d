"""The rows of run.py timed in interleaved rounds in one process: a quick, steadier ratio.

    python bench/interleaved.py --rows TEXT [--rounds 11] [--target 0.1]

On a shared machine a pyperf run of the subject and a later one of its peer may meet different
loads. Here each round times the subject and then its peer with the same loop count, one right
after the other, and the table gives the median time per operation of each side over the rounds,
the ratio of those medians, and the lowest and highest per-round ratio. The rows that say so time
CPU time; the others wall time, as in run.py.
"""

from __future__ import annotations

import argparse
import gc
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from common import Row  # noqa: E402
from run import ROWS  # noqa: E402


def loops_for(row: Row, target: float) -> int:
    """A loop count for which the subject takes about `target` seconds."""
    loops = 1
    while True:
        elapsed = row.subject(loops)
        if elapsed >= target / 2 or loops >= 1 << 24:
            return max(1, int(loops * target / max(elapsed, 1e-9)))
        loops *= 4


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", default="", help="only rows whose name contains this text")
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--target", type=float, default=0.1, help="seconds per side and round")
    args = parser.parse_args()
    only = args.rows.lower()
    # The rows' fixtures (states and maps of 100,000 keys) live for the whole run: frozen, the
    # collections a row's allocations trigger do not walk them again and again.
    gc.collect()
    gc.freeze()
    print(f"{'row':70} {'norva':>10} {'peer':>10} {'ratio':>7} {'low':>6} {'high':>6}  goal")
    for row in ROWS:
        if only not in row.name.lower():
            continue
        loops = loops_for(row, args.target)
        row.peer(loops)  # warm both sides once
        subject, peer, ratios = [], [], []
        for _ in range(args.rounds):
            s = row.subject(loops) / loops
            p = row.peer(loops) / loops
            subject.append(s)
            peer.append(p)
            ratios.append(s / p)
        s, p = statistics.median(subject), statistics.median(peer)
        print(
            f"{row.name:70} {s * 1e9:8.0f}ns {p * 1e9:8.0f}ns {s / p:7.2f} {min(ratios):6.2f} {max(ratios):6.2f}"
            f"  {row.goal}",
            flush=True,
        )


if __name__ == "__main__":
    main()
