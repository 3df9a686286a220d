"""The interpreter exits while daemon threads are inside the module: the process ends with its own
status, never an abort or a crash.

While CPython finalizes, a thread that asks for the interpreter lock back is ended (3.11 to 3.13:
by pthread_exit, which unwinds its stack). Each case runs a small program many times, since the
moment the main thread exits falls anywhere in the daemon thread's loop.
"""

import os
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

# How many runs of each program; one lost run in five was the fault's rate.
RUNS = int(os.environ.get("NORVA_EXIT_RUNS", "12"))
STATUS = 7  # what each program exits with: sys.exit(7) from the main thread

PROGRAMS = {
    "commit with a schema": """
        import pydantic
        from norva_core import NorvaEngine

        class Model(pydantic.BaseModel):
            n: int = 0

        engine = NorvaEngine()
        engine.set_schema(Model)

        def loop():
            i = 0
            while True:
                i += 1
                with engine.transaction() as tx:
                    tx.update(data={"n": i})
    """,
    "registry log": """
        from norva_core import shm

        registry = shm.MemoryRegistry("exit")

        def loop():
            i = 0
            while True:
                i += 1
                registry.log_allocation(f"seg{i % 50}", 64)
    """,
    "registry log waiting for the journal": """
        import fcntl
        from norva_core import shm

        registry = shm.MemoryRegistry("exit")
        # The journal is held elsewhere: the thread waits for it, asking now and then whether to
        # go on, when the interpreter finalizes.
        held = open(".norva_memory_registry.jsonl", "a")
        fcntl.flock(held, fcntl.LOCK_EX)

        def loop():
            registry.log_allocation("seg", 64)
    """,
    "store watcher and commits": """
        import norva.store
        from norva_core import State

        store = norva.store.open("exit.db", sync="off")
        engine = store.engine("main")
        other = norva.store.open("exit.db", sync="off").engine("main")

        def loop():
            i = 0
            while True:
                i += 1
                with other.transaction() as tx:
                    tx.update(data={"n": i})
    """,
    "dispatch to a slow worker": """
        import time
        from norva_core import NorvaEngine, OutboxMsg

        engine = NorvaEngine()
        engine.attach_worker(lambda msg: time.sleep(0.002))

        def loop():
            while True:
                engine.outbox.add(OutboxMsg("m", None))
                engine.process_outbox()
    """,
}

MAIN = """
    import sys, threading, time
    threading.Thread(target=loop, daemon=True).start()
    time.sleep(float(sys.argv[1]))
    sys.exit(7)
"""


@pytest.mark.parametrize("name", list(PROGRAMS))
def test_exit_with_a_daemon_thread_inside_the_module(name: str, tmp_path: Path) -> None:
    program = textwrap.dedent(PROGRAMS[name]) + textwrap.dedent(MAIN)
    env = {**os.environ, "NORVA_QUIET": "1"}
    # The runs go in pairs on this machine's cores; the moment of exit moves from run to run.
    outcomes = []
    for batch in range(0, RUNS, 2):
        procs = [
            subprocess.Popen(
                [sys.executable, "-c", program, f"{0.02 + 0.013 * ((batch + i) % 7):.3f}"],
                cwd=tmp_path,
                env=env,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                text=True,
            )
            for i in range(min(2, RUNS - batch))
        ]
        for p in procs:
            _, err = p.communicate(timeout=60)
            outcomes.append((p.returncode, err.strip().splitlines()[-1:] if err.strip() else []))
    bad = [o for o in outcomes if o[0] != STATUS]
    assert not bad, f"{len(bad)} of {len(outcomes)} runs ended otherwise: {bad[:3]}"


def test_ctrl_c_during_a_plain_function_process_ends_the_run_once_it_returns() -> None:
    # The function goes on until the loop has taken the interrupt (asyncio.run cancels its main
    # task then, which ends without waiting for the function), so the interrupt always falls
    # while it runs, however late the loop's thread gets to it on a busy machine.
    program = textwrap.dedent("""
        import asyncio, os, signal, sys, time, norva
        from norva_core import NorvaEngine, State

        # A child started from a shell's background job inherits an ignored SIGINT: Ctrl-C is
        # made to raise KeyboardInterrupt here whatever the parent did with it.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        engine = NorvaEngine()
        engine.commit_state(State(data={"domain": {"n": 0}}, version=1))
        main_task = None

        def plain(ctx):
            # The interrupt must reach the loop's thread: taken by this one, it would only mark
            # itself pending until the loop next runs Python code, which, with the loop idle and
            # this function waiting for it, would be never.
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
            print("inside", flush=True)
            while not main_task.done():
                time.sleep(0.01)
            ctx.domain.n = 1

        async def main():
            global main_task
            main_task = asyncio.current_task()
            await norva.run_process(engine, "p", plain)

        try:
            asyncio.run(main())
        except KeyboardInterrupt:
            print("interrupted", engine.state.version, flush=True)
            sys.exit(STATUS)
    """).replace("STATUS", str(STATUS))
    p = subprocess.Popen(
        [sys.executable, "-c", program],
        env={**os.environ, "NORVA_QUIET": "1"},
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    assert p.stdout is not None and p.stdout.readline() == "inside\n"
    p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=60)
    # The run ends with the interrupt once the function returns, and commits nothing of it.
    assert (p.returncode, out) == (STATUS, "interrupted 1\n"), err
