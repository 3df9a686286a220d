"""Instructions and heap allocations of one run, counted by callgrind, beside the hand-written road.

    python bench/instructions.py [--sizes 1000,100000,1000000] [--runs 200] [--keep DIR]
    make bench-instructions

Instruction counts do not depend on what else the machine is doing, so they compare two ways of
running a process where CPU time on a busy machine cannot. The rows: a run through
``norva.run_process`` that reads three keys of a state nested under ``domain`` and writes two
(``runs.read3_write2``), and a run that reads and writes nothing (``runs.noop``), each beside the
same read-3-write-2 turn of the hand-written road (``runs.NestedRoad``: an ``asyncio.Lock``
around an ``immutables.Map`` of maps, swapped on write); the read-3-write-2 rows again at each
size of the state, to show that a run's cost does not grow with it; and the calls of the C
allocator (outside pymalloc) per run of each.

Method. Every case runs in an interpreter of its own under ``valgrind --tool=callgrind``, which
collects nothing from the start (``--collect-atstart=no``). The program builds its state, then makes
three passes of runs, each inside one call of a ctypes callback: a warm-up (the first write
converts what it touches, the interpreter specializes its byte code, caches fill), then, after
freezing what it built out of the garbage collector's way (as ``make bench`` does), N runs and 2N
runs. That call goes through libffi's ``ffi_call``; callgrind collects only while it is on the
stack (``--toggle-collect=ffi_call``) and writes a dump after each (``--dump-after=ffi_call``).
The third dump minus the second is N runs, in the steady state: start-up, imports, the set-up, the
warm-up and what a pass costs besides its runs (the callback, ``run_until_complete``) cancel out.
(Callgrind counts calls even where it collects no instructions: the warm-up's dump takes every
call since start-up.)

Heap allocations are the calls of ``malloc``, ``calloc``, ``realloc`` and the aligned forms in the
same two dumps, taken the same way; a call the allocator makes to itself (``realloc`` of a null
pointer) is not counted twice. pymalloc's own arenas come from ``mmap`` and are not counted: an
object pymalloc serves costs no allocator call, one it hands to ``malloc`` (over 512 bytes) does.
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
from collections.abc import Iterable
from dataclasses import dataclass
from pathlib import Path

HERE = Path(__file__).resolve().parent

# The function whose calls callgrind collects inside: every measured pass is one ctypes call of a
# callback, and nothing else in these programs calls C through ctypes.
TOGGLE = "ffi_call"
ALLOCATORS = frozenset({"malloc", "calloc", "realloc", "posix_memalign", "aligned_alloc", "memalign", "valloc"})
WARMUP = 50

# The goals a run is held to (nested state, 1,000 keys).
GOAL_READ3_WRITE2 = 20_000
GOAL_NOOP = 9_000
GOAL_ALLOCATIONS = 4


@dataclass(frozen=True)
class Dump:
    """What one callgrind dump holds that these rows need."""

    instructions: int
    allocations: int


_NAME = re.compile(r"^\((\d+)\)(?: (.*))?$")


def parse_dump(lines: Iterable[str]) -> Dump:
    """The instructions (``totals:``, else ``summary:``) and allocator calls of one dump.

    Calls are read from the ``calls=`` lines, each naming its callee in the ``cfn=`` line before
    it and its caller in the last ``fn=`` line. Names may be compressed (``(12) malloc`` the first
    time, ``(12)`` after) and carry a recursion suffix (``malloc'2``).
    """
    names: dict[str, str] = {}

    def name(spec: str) -> str:
        m = _NAME.match(spec.strip())
        if m is None:
            full = spec.strip()
        elif m.group(2) is not None:
            full = names[m.group(1)] = m.group(2)
        else:
            full = names[m.group(1)]
        return full.split("'", 1)[0]

    total: int | None = None
    summary: int | None = None
    caller = callee = ""
    allocations = 0
    for line in lines:
        if line.startswith("fn="):
            caller = name(line[3:])
        elif line.startswith("cfn="):
            callee = name(line[4:])
        elif line.startswith("calls="):
            if callee in ALLOCATORS and caller not in ALLOCATORS:
                allocations += int(line[6:].split()[0])
        elif line.startswith("totals:"):
            total = int(line.split()[1])
        elif line.startswith("summary:"):
            summary = int(line.split()[1])
    count = total if total is not None else summary
    if count is None:
        raise ValueError("not a callgrind dump: no totals: or summary: line")
    return Dump(count, allocations)


def per_run(first: Dump, second: Dump, runs: int) -> tuple[float, float]:
    """Instructions and allocations of one run: the pass of 2N runs minus the pass of N."""
    return (
        (second.instructions - first.instructions) / runs,
        (second.allocations - first.allocations) / runs,
    )


# ---- the program callgrind runs ----------------------------------------------------------------


def child(kind: str, size: int, runs: int) -> None:
    import asyncio
    import ctypes
    import gc

    import norva
    from norva_core import NorvaEngine, State
    from runs import NestedRoad, nested_data, noop, read3_write2

    loop = asyncio.new_event_loop()
    if kind == "road":
        road = NestedRoad(size)

        async def many(count: int) -> None:
            for _ in range(count):
                await road.read3_write2()

    else:
        engine = NorvaEngine()
        engine.commit_state(State(data=nested_data(size), version=0))
        process = read3_write2 if kind == "read3_write2" else noop

        async def many(count: int) -> None:
            for _ in range(count):
                await norva.run_process(engine, "p", process)

    failures: list[BaseException] = []

    def measured(count: int) -> None:
        def body() -> None:
            try:
                loop.run_until_complete(many(count))
            except BaseException as e:  # a callback cannot raise through C: carried out and raised below
                failures.append(e)

        ctypes.CFUNCTYPE(None)(body)()
        if failures:
            raise failures[0]

    # The warm-up is a pass of its own: callgrind counts calls even while it collects no
    # instructions, and the first dump takes every call made since start-up.
    measured(WARMUP)
    gc.collect()
    gc.freeze()
    measured(runs)
    measured(2 * runs)
    loop.close()


# ---- the driver --------------------------------------------------------------------------------


def measure(kind: str, size: int, runs: int, keep: Path | None) -> tuple[float, float]:
    """Run one case under callgrind; its instructions and allocator calls per run."""
    out = Path(tempfile.mkdtemp(prefix="norva-callgrind-"))
    try:
        cmd = [
            "valgrind",
            "--tool=callgrind",
            "--collect-atstart=no",
            f"--toggle-collect={TOGGLE}",
            f"--dump-after={TOGGLE}",
            "--compress-strings=no",
            f"--callgrind-out-file={out / 'callgrind.out'}",
            sys.executable,
            str(Path(__file__).resolve()),
            "--child",
            kind,
            str(size),
            str(runs),
        ]
        # One hash seed: the keys' hashes, so the shape of every dict and trie, are the same from
        # one run of the target to the next.
        env = dict(os.environ, PYTHONHASHSEED="0")
        proc = subprocess.run(cmd, env=env, capture_output=True, text=True)
        if proc.returncode != 0:
            sys.exit(f"{kind} @ {size:,} keys failed under callgrind:\n{proc.stderr[-3000:]}")
        dumps = [out / f"callgrind.out.{i}" for i in (2, 3)]  # the first is the warm-up's
        if not all(d.exists() for d in dumps) or (out / "callgrind.out.4").exists():
            sys.exit(
                f"{kind} @ {size:,} keys: expected exactly three dumps (the warm-up, then one per measured pass);"
                " something else called through ctypes"
            )
        first, second = (parse_dump(d.read_text().splitlines()) for d in dumps)
        if first.instructions == 0:
            sys.exit(f"{kind} @ {size:,} keys: callgrind counted nothing inside {TOGGLE}")
        if keep is not None:
            keep.mkdir(parents=True, exist_ok=True)
            for i, d in enumerate(dumps, 1):
                shutil.copy(d, keep / f"{kind}-{size}.{i}")
        return per_run(first, second, runs)
    finally:
        shutil.rmtree(out, ignore_errors=True)


def verdict(value: float, goal: float) -> str:
    return "met" if value <= goal else "not met"


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="1000,100000,1000000", help="keys under domain, the first one the goals'")
    parser.add_argument("--runs", type=int, default=200, help="N: the passes make N and 2N runs")
    parser.add_argument("--keep", type=Path, help="copy the callgrind dumps into this directory")
    parser.add_argument("--child", nargs=3, metavar=("KIND", "SIZE", "RUNS"), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        child(args.child[0], int(args.child[1]), int(args.child[2]))
        return
    if shutil.which("valgrind") is None:
        sys.exit("valgrind is not installed (Debian: apt-get install valgrind)")
    sizes = [int(s) for s in args.sizes.split(",")]
    base = sizes[0]

    results: dict[tuple[str, int], tuple[float, float]] = {}
    cases = [("read3_write2", base), ("road", base), ("noop", base)]
    cases += [(kind, n) for n in sizes[1:] for kind in ("read3_write2", "road")]
    for kind, n in cases:
        print(f"  callgrind: {kind} @ {n:,} keys ...", file=sys.stderr, flush=True)
        results[kind, n] = measure(kind, n, args.runs, args.keep)

    def instr(kind: str, n: int) -> float:
        return results[kind, n][0]

    def allocs(kind: str, n: int) -> float:
        return results[kind, n][1]

    print(
        f"\nper run, in the steady state ({args.runs} runs of a pass of {2 * args.runs} minus a pass of"
        f" {args.runs}); state nested under domain; the road: asyncio.Lock + immutables.Map of maps\n"
    )
    print(f"{'row':52} {'norva':>9} {'road':>9} {'ratio':>6}  goal")

    def line(name: str, subject: float, road: float, goal: str, digits: int = 0) -> None:
        ratio = f"{subject / road:6.2f}" if road else f"{'-':>6}"
        print(f"{name:52} {subject:9,.{digits}f} {road:9,.{digits}f} {ratio}  {goal}")

    rw = instr("read3_write2", base)
    line(
        f"read-3-write-2 @ {base:,} keys: instructions",
        rw,
        instr("road", base),
        f"<= {GOAL_READ3_WRITE2:,}: {verdict(rw, GOAL_READ3_WRITE2)}",
    )
    nop = instr("noop", base)
    line(
        f"no-op run @ {base:,} keys vs road's read-3-write-2",
        nop,
        instr("road", base),
        f"<= {GOAL_NOOP:,}: {verdict(nop, GOAL_NOOP)}",
    )
    for n in sizes[1:]:
        line(f"read-3-write-2 @ {n:,} keys: instructions", instr("read3_write2", n), instr("road", n), "report")
    for n in sizes[1:]:
        print(
            f"{f'  growth, {n:,} vs {base:,} keys':52} {instr('read3_write2', n) / rw:9.2f}"
            f" {instr('road', n) / instr('road', base):9.2f} {'':6}  report (1.00: no growth)"
        )
    for kind, label in (("read3_write2", "read-3-write-2"), ("noop", "no-op run")):
        a = allocs(kind, base)
        line(
            f"{label} @ {base:,} keys: heap allocations",
            a,
            allocs("road", base),
            f"<= {GOAL_ALLOCATIONS}: {verdict(a, GOAL_ALLOCATIONS)}",
            digits=1,
        )
    for n in sizes[1:]:
        rw_allocs = allocs("read3_write2", n)
        line(f"read-3-write-2 @ {n:,} keys: heap allocations", rw_allocs, allocs("road", n), "report", digits=1)
    print()


if __name__ == "__main__":
    sys.path.insert(0, str(HERE))
    main()
