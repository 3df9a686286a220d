"""Rows for audit counting and the shared-memory journal."""

from __future__ import annotations

import atexit
import contextlib
import json
import os
import shutil
import sys
import tempfile
import threading
import time
from collections import deque
from collections.abc import Callable, Iterator
from time import perf_counter

import norva_core
from common import Row
from rows_foundation import loop as calls

# ---- log_fail at the Count level vs a locked dict counter and a bounded deque --------------------

audit = norva_core.AuditSystem(norva_core.AuditRecipe(level=norva_core.AuditLevel.Count), capacity=1000)


class PyAudit:
    """The pure-Python peer: a count per key and a bounded log of (key, message, time) under a lock."""

    def __init__(self, capacity: int) -> None:
        self.lock = threading.Lock()
        self.counts: dict[str, int] = {}
        self.ring: deque[tuple[str, str, float]] = deque(maxlen=capacity)

    def log_fail(self, key: str) -> None:
        with self.lock:
            n = self.counts.get(key, 0) + 1
            self.counts[key] = n
            self.ring.append((key, f"Fail #{n}", time.time()))


py_audit = PyAudit(1000)


# ---- the journal, in a directory of its own --------------------------------------------------------

JOURNAL = ".norva_memory_registry.jsonl"
workdir = tempfile.mkdtemp(prefix="norva_bench_")
atexit.register(shutil.rmtree, workdir, ignore_errors=True)


@contextlib.contextmanager
def in_workdir() -> Iterator[None]:
    before = os.getcwd()
    os.chdir(workdir)
    try:
        yield
    finally:
        os.chdir(before)


with in_workdir():
    registry = norva_core.shm.MemoryRegistry("bench")


def py_log_allocation(name: str, size: int) -> None:
    record = {"name": name, "pid": os.getpid(), "session": "bench", "size": size, "ts": 0.0}
    with open("py_journal.jsonl", "a") as f:
        f.write(json.dumps(record, separators=(",", ":")) + "\n")


def appends(fn: Callable[[str, int], None]) -> Callable[[int], float]:
    def timed(loops: int) -> float:
        with in_workdir():
            for path in (JOURNAL, "py_journal.jsonl"):  # keep the files from growing run after run
                open(path, "w").close()
            it = range(loops)
            t0 = perf_counter()
            for _ in it:
                fn("/psm_0a1b2c3d", 4096)
            return perf_counter() - t0

    return timed


# ---- scanning a journal of 10,000 live records (time per line) --------------------------------------

LINES = 10_000
live_journal = "".join(
    json.dumps(
        {"name": f"/psm_{i:08x}", "pid": os.getpid() if i % 2 else 1, "session": "bench", "size": 4096, "ts": 0.0},
        separators=(",", ":"),
    )
    + "\n"
    for i in range(LINES)
)


def py_scan() -> None:
    """The peer: read the lines, parse each, keep the records of this process and of live ones."""
    alive = {int(p) for p in os.listdir("/proc") if p.isdigit()}
    me = os.getpid()
    kept = 0
    with open(JOURNAL, encoding="utf-8") as f:
        for text in f:
            try:
                record = json.loads(text)
            except ValueError:
                continue
            if record["pid"] == me or record["pid"] in alive:
                kept += 1


def scans(fn: Callable[[], None]) -> Callable[[int], float]:
    """Time per journal line: a loop stands for one line, and every 10,000 loops make one scan."""

    def timed(loops: int) -> float:
        with in_workdir(), open(os.devnull, "w") as quiet, contextlib.redirect_stderr(quiet):
            with open(JOURNAL, "w") as f:
                f.write(live_journal)
            count = max(1, loops // LINES)
            t0 = perf_counter()
            for _ in range(count):
                fn()
            elapsed = perf_counter() - t0
        return elapsed / (count * LINES) * loops

    return timed


ROWS = [
    Row(
        "AuditSystem.log_fail (Count) vs locked dict + deque",
        "<= 1.0",
        calls(audit.log_fail, "job"),
        calls(py_audit.log_fail, "job"),
    ),
    Row(
        "MemoryRegistry.log_allocation vs json.dumps + open/append",
        "<= 1.0",
        appends(registry.log_allocation),
        appends(py_log_allocation),
    ),
    Row(
        "scan_zombies per line, 10,000 live vs json.loads loop", "report", scans(registry.scan_zombies), scans(py_scan)
    ),
]

if sys.platform != "linux":  # the journal's process table is read from /proc
    ROWS = ROWS[:1]
