"""Nothing acknowledged is lost: a writer committing in a loop through run_process is killed with
SIGKILL at random moments; after every kill the store opens as it is, holds every commit whose
call returned, equal to a model, and no partial version.

`make test` runs a short round; the full one (at least 100 kills over at least 1,000 commits):
NORVA_KILL_KILLS=100 NORVA_KILL_COMMITS=1000 .venv/bin/python -m pytest -q tests/store/test_kill.py
"""

import os
import random
import signal
import subprocess
import sys
import time
from typing import Any

import norva.store

WRITER = """
import asyncio, sys, norva, norva.store
store = norva.store.open(sys.argv[1], sync=sys.argv[2])
engine = store.engine(snapshot_every=int(sys.argv[3]))

async def step(ctx):
    n = ctx.domain.n + 1
    ctx.domain.n = n
    ctx.domain.book[f"k{n}"] = [n, n * n]
    ctx.domain.book.pop(f"k{n - 3}", None)

async def main():
    while True:
        await norva.run_process(engine, "step", step)
        sys.stdout.write(f"{engine.state.version}\\n")
        sys.stdout.flush()

if engine.state.version == 0 and engine.state.domain is None:
    import norva_core
    engine.commit_state(norva_core.State(data={"domain": {"n": 0, "book": {}}}, version=1))
    print(1, flush=True)
asyncio.run(main())
"""


def model(version: int) -> dict[str, Any]:
    n = version - 1  # version 1 is the first state, n = 0
    return {"domain": {"n": n, "book": {f"k{j}": [j, j * j] for j in range(max(1, n - 2), n + 1)}}}


def test_killed_writers_lose_nothing_acknowledged(db: str) -> None:
    kills_wanted = int(os.environ.get("NORVA_KILL_KILLS", "12"))
    commits_wanted = int(os.environ.get("NORVA_KILL_COMMITS", "120"))
    rng = random.Random(int(os.environ.get("NORVA_KILL_SEED", "17")))
    env = {**os.environ, "NORVA_QUIET": "1"}
    acknowledged = 0
    kills = 0
    checked = 0
    while kills < kills_wanted or acknowledged < commits_wanted:
        sync = rng.choice(["full", "normal", "off"])
        child = subprocess.Popen(
            [sys.executable, "-c", WRITER, db, sync, str(rng.choice([3, 50, 1000]))],
            stdout=subprocess.PIPE,
            env=env,
        )
        assert child.stdout is not None
        first = child.stdout.readline()  # the writer is committing
        assert first, "the writer could not start"
        time.sleep(rng.uniform(0, 0.03))
        child.send_signal(signal.SIGKILL)
        rest = child.stdout.read()
        child.wait()
        kills += 1
        lines = (first + rest).split(b"\n")
        acks = [int(x) for x in lines[:-1]]  # a last line without its newline was not acknowledged
        if acks:
            assert acks == list(range(acks[0], acks[-1] + 1))
            acknowledged = acks[-1]
        with norva.store.open(db) as store:  # opens as it is: no repair step exists
            engine = store.engine()
            head = engine.state.version
            assert acknowledged <= head <= acknowledged + 1  # at most the commit in flight, whole
            assert {"data": dict(engine.state.data)} == {"data": model(head)}
            for version in range(max(1, checked), head + 1):
                assert dict(engine.state_at(version).data) == model(version), version
            assert [r.version for r in engine.history(limit=3)] == list(range(head, max(0, head - 3), -1))
            checked = head
    assert kills >= kills_wanted and acknowledged >= commits_wanted
