"""Run every benchmark row side by side with its peer and print the table of ratios.

    make bench            # full run
    make bench   (or: scripts/dev.sh bench --fast)
    scripts/dev.sh bench --fast --rows outbox   # only the rows whose name contains "outbox"

Each row times the subject (norva_core) and its peer (the anchor the row is compared with) in the
same pyperf run, and reports subject time / peer time: below 1.0 the subject is faster.
"""

from __future__ import annotations

import argparse
import gc
import os
import sys

import pyperf

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import memory  # noqa: E402
import rows_audit  # noqa: E402
import rows_engine  # noqa: E402
import rows_flux  # noqa: E402
import rows_foundation  # noqa: E402
import rows_guard  # noqa: E402
import rows_road  # noqa: E402
import rows_state  # noqa: E402
import scale  # noqa: E402

ROWS = [
    *rows_foundation.ROWS,
    *rows_state.ROWS,
    *rows_engine.ROWS,
    *rows_road.ROWS,
    *rows_guard.ROWS,
    *rows_flux.ROWS,
    *rows_audit.ROWS,
]


def pass_rows(cmd: list[str], args: argparse.Namespace) -> None:
    # pyperf's worker processes must pick the same subset, or task numbers would name other rows.
    if args.rows:
        cmd.extend(["--rows", args.rows])


def main() -> None:
    runner = pyperf.Runner(add_cmdline_args=pass_rows)
    runner.argparser.add_argument("--rows", default="", help="only rows whose name contains this text")
    only = runner.parse_args().rows.lower()
    rows = [row for row in ROWS if only in row.name.lower()]
    # The rows' fixtures (states and maps of 100,000 keys) live for the whole run: frozen, the
    # collections a row's allocations trigger do not walk them again and again, and no row pays
    # for the size of the others' fixtures.
    gc.collect()
    gc.freeze()
    results = []
    for row in rows:
        subject = runner.bench_time_func(f"{row.name} [norva]", row.subject)
        peer = runner.bench_time_func(f"{row.name} [peer]", row.peer)
        if subject is not None and peer is not None:
            results.append((row, subject.mean(), peer.mean()))
    if results and not runner.args.worker:
        print()
        print(f"{'row':58} {'norva':>10} {'peer':>10} {'ratio':>7}  goal")
        for row, s, p in results:
            print(f"{row.name:58} {s * 1e9:8.0f}ns {p * 1e9:8.0f}ns {s / p:7.2f}  {row.goal}")
        print()
        if not only:
            memory.main()
            scale.main([])


if __name__ == "__main__":
    main()
