"""Nothing acknowledged is lost: a writer committing in a loop through run_process is killed with
SIGKILL at random moments; after every kill the store opens as it is, holds every commit whose
call returned, equal to a model, and no partial version. On PostgreSQL a writer's sessions are
ended under it (pg_terminate_backend) at random moments, commits in flight included: every
acknowledged commit is stored once; and the server itself is SIGKILLed and started again under a
writer. Dispatchers killed at random moments: every committed message is delivered at least once.

`make test` runs a short round; the full one (at least 100 kills over at least 1,000 commits),
printing its counts with -s:
NORVA_KILL_KILLS=100 NORVA_KILL_COMMITS=1000 NORVA_KILL_MESSAGES=1000 NORVA_KILL_SERVER=10 \
    .venv/bin/python -m pytest -q -s tests/store/test_kill.py
"""

import os
import random
import signal
import subprocess
import sys
import threading
import time
from typing import Any

import pytest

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


def sessions_gone(url: str) -> None:
    """Wait until the server has ended the sessions of the writers killed: until then a commit in
    flight may still land."""
    import psycopg

    with psycopg.connect(url, autocommit=True) as admin:
        for _ in range(1000):
            row = admin.execute(
                "SELECT count(*) FROM pg_stat_activity"
                " WHERE application_name = 'norva' AND datname = current_database()"
            ).fetchone()
            if row is not None and row[0] == 0:
                return
            time.sleep(0.01)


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
        if db.startswith("postgresql://"):
            sessions_gone(db)  # the server may still be running the killed writer's last append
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
    print(f"\nwriters killed: {kills} SIGKILLs, {acknowledged} acknowledged commits, none lost")


RETRYING_WRITER = """
import asyncio, sys, norva, norva.store, norva_core
while True:  # opening is ended under it too
    try:
        store = norva.store.open(sys.argv[1])
        engine = store.engine()
        break
    except norva.store.StoreError:
        pass

async def step(ctx):
    ctx.domain.n = ctx.domain.n + 1

async def main():
    for _ in range(int(sys.argv[2])):
        try:
            await norva.run_process(engine, "step", step)
        except norva.store.StoreError as e:  # the connection ended under it: not acknowledged
            sys.stderr.write(f"not stored: {e}\\n")
            continue
        print(engine.state.data["domain"]["n"], flush=True)

asyncio.run(main())
"""


def test_sessions_ended_under_a_writer_lose_nothing_acknowledged(postgres_db: str) -> None:
    """pg_terminate_backend ends the writer's sessions at random moments, its commits in flight
    included: every commit it acknowledged is stored, once, and the chain verifies clean."""
    import psycopg

    commits = int(os.environ.get("NORVA_KILL_COMMITS", "300"))
    with norva.store.open(postgres_db) as store:
        store.engine().commit_state(norva_core_state({"domain": {"n": 0}}))
    child = subprocess.Popen(
        [sys.executable, "-c", RETRYING_WRITER, postgres_db, str(commits)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        env={**os.environ, "NORVA_QUIET": "1"},
    )
    ended, stop = [0], threading.Event()

    def terminate() -> None:
        rng = random.Random(3)
        with psycopg.connect(postgres_db, autocommit=True) as admin:
            while not stop.wait(rng.uniform(0.005, 0.05)):
                ended[0] += admin.execute(
                    "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity"
                    " WHERE application_name = 'norva' AND datname = current_database()"
                ).fetchone()[0]  # type: ignore[index]

    killer = threading.Thread(target=terminate)
    killer.start()
    try:
        out, err = child.communicate(timeout=300)
    finally:
        stop.set()
        killer.join()
    acks = [int(x) for x in out.split()]
    assert acks == list(range(1, len(acks) + 1)), "an acknowledged increment is missing or counted twice"
    assert ended[0] > 0 and len(acks) > commits // 4, (ended[0], len(acks), err[-2000:])
    with norva.store.open(postgres_db) as store:
        engine = store.engine()
        assert engine.state.data["domain"]["n"] == len(acks)  # nothing acknowledged lost, nothing stored twice
        assert store.verify() == []
    print(f"\nsessions ended: {ended[0]}, {len(acks)} acknowledged commits of {commits}, none lost or doubled")


def norva_core_state(data: dict[str, Any]) -> Any:
    import norva_core

    return norva_core.State(data=data, version=1)


DISPATCHER = """
import os, sys, norva.store
store = norva.store.open(sys.argv[1])
engine = store.engine()
out = os.open(sys.argv[2], os.O_WRONLY | os.O_APPEND | os.O_CREAT)

def worker(message):
    os.write(out, f"{message.payload}\\n".encode())  # delivered: written before the worker returns

engine.attach_worker(worker)
print("ready", flush=True)
while engine.stored_messages():
    engine.process_outbox()
"""


def test_killed_dispatchers_deliver_every_message(db: str, tmp_path: Any) -> None:
    """Dispatchers SIGKILLed at random moments: every committed message is delivered at least
    once (a message whose dispatcher died before it was done goes to the next one)."""
    from norva_core import OutboxMsg

    total = int(os.environ.get("NORVA_KILL_MESSAGES", "150"))
    with norva.store.open(db) as store:
        engine = store.engine()
        for i in range(total):
            with engine.transaction() as tx:
                tx.update(data={"domain": {"i": i}})
                tx.outbox.add(OutboxMsg("m", i))
    delivered = tmp_path / "delivered"
    rng = random.Random(11)
    kills = 0
    env = {**os.environ, "NORVA_QUIET": "1"}
    for _ in range(200):
        with norva.store.open(db) as store:
            if not store.engine().stored_messages():
                break
        command = [sys.executable, "-c", DISPATCHER, db, str(delivered)]
        child = subprocess.Popen(command, stdout=subprocess.PIPE, env=env)
        assert child.stdout is not None and child.stdout.readline() == b"ready\n"
        time.sleep(rng.uniform(0, 0.4))
        child.send_signal(signal.SIGKILL)
        child.wait()
        kills += 1
    seen = [int(x) for x in delivered.read_text().split()] if delivered.exists() else []
    assert set(seen) == set(range(total)), "a committed message was never delivered"
    with norva.store.open(db) as store:
        assert store.engine().stored_messages() == [] and store.verify() == []
    assert kills >= 1
    print(f"\ndispatchers killed: {kills}, {total} messages, {len(seen)} deliveries, none lost")


def test_a_killed_server_loses_nothing_acknowledged(postgres_server: str) -> None:
    """The PostgreSQL server itself SIGKILLed at random moments under a writer and started again
    (a cluster of this test's own): every commit the writer acknowledged is stored, once."""
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        # Under the sanitizer run the writer (the sanitized interpreter) was seen to commit nothing
        # for 30 s after a restart; the model is run by the plain suites, on every interpreter.
        pytest.skip("the server-kill model runs outside the sanitizer run")
    import shlex
    from pathlib import Path

    import psycopg

    from tests.pgcluster import cluster, new_database, server_bindir, server_environment

    kills = int(os.environ.get("NORVA_KILL_SERVER", "2"))
    rng = random.Random(23)
    with cluster(fsync=True) as server:
        url = new_database(server)
        with psycopg.connect(url, autocommit=True) as admin:
            row = admin.execute("SHOW data_directory").fetchone()
            assert row is not None
            data = Path(str(row[0]))
        with norva.store.open(url) as store:
            store.engine().commit_state(norva_core_state({"domain": {"n": 0}}))
        # Started again as it was started (its port, its settings).
        command = shlex.split((data / "postmaster.opts").read_text())
        at = command.index("-D")
        options = " ".join(shlex.quote(a) for a in command[1:at] + command[at + 2 :])
        bindir = server_bindir()
        assert bindir is not None
        start = ["runuser", "-u", "postgres", "--"] if os.geteuid() == 0 else []
        start += [str(bindir / "pg_ctl"), "-D", str(data), "-o", options, "-l", str(data.parent / "server.log")]
        child = subprocess.Popen(
            [sys.executable, "-c", RETRYING_WRITER, url, "100000"],
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            env={**os.environ, "NORVA_QUIET": "1"},
        )
        lines: list[bytes] = []
        reader = threading.Thread(target=lambda: lines.extend(child.stdout or []))
        reader.start()

        def committing() -> None:
            seen, began = len(lines), time.monotonic()
            while len(lines) == seen and time.monotonic() - began < 30:
                time.sleep(0.01)
            assert len(lines) > seen, "the writer commits nothing"

        try:
            for _ in range(kills):
                committing()
                time.sleep(rng.uniform(0.05, 0.3))
                os.kill(int((data / "postmaster.pid").read_text().split()[0]), signal.SIGKILL)
                for _attempt in range(150):  # its orphaned backends end first
                    done = subprocess.run(
                        [*start, "-w", "-t", "30", "start"], capture_output=True, timeout=60, env=server_environment()
                    )
                    if done.returncode == 0:
                        break
                    time.sleep(0.2)
                assert done.returncode == 0, done.stderr.decode()
            committing()
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait()
            reader.join()
        acks = [int(x) for x in lines if x.endswith(b"\n")]
        assert acks == list(range(1, len(acks) + 1)), "an acknowledged increment is missing or counted twice"
        sessions_gone(url)
        with norva.store.open(url) as store:
            n = store.engine().state.data["domain"]["n"]
            assert n in (len(acks), len(acks) + 1)  # every acknowledged one, and the one in flight at most
            assert store.verify() == []
    print(f"\nserver killed: {kills} SIGKILLs, {len(acks)} acknowledged commits, none lost")
