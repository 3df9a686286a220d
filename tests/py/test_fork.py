"""os.fork() while other threads are inside the module: the child can commit, dispatch, publish and
journal, and the parent goes on.

Every case runs in a process of its own, which forks. It waits for its child a bounded time and
reports a child still running then as "blocked" (and kills it), so a lock left taken fails the test
instead of hanging it.
"""

import os
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

HARNESS = '''
import os, signal, sys, threading, time, traceback, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # forking a process with threads is the point

def in_child(body):
    """Run body() in a forked child and leave the child with its verdict."""
    try:
        body()
        code = 0
    except BaseException:
        traceback.print_exc()
        code = 1
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(code)

def child_outcome(pid, limit=20.0):
    """The child's exit code, or "blocked" (and the child killed) if it still runs after `limit` s."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "blocked"
'''


def run_forking(body: str, cwd: Path | None = None) -> list[str]:
    """Run the harness and `body` in a new process; the words it printed."""
    p = subprocess.Popen(
        [sys.executable, "-c", HARNESS + textwrap.dedent(body)],
        cwd=cwd,
        text=True,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        start_new_session=True,
    )
    try:
        out, err = p.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)  # the children too
        p.communicate()
        pytest.fail("the forking process blocked")
    assert p.returncode == 0, err
    return out.split()


def test_a_child_forked_while_another_thread_commits_can_commit() -> None:
    words = run_forking("""
        from norva_core import NorvaEngine

        parent = os.getpid()
        inside, release = threading.Event(), threading.Event()

        class Schema:
            @staticmethod
            def model_validate(data):
                if os.getpid() == parent and data.get("by") == "thread":
                    inside.set()
                    release.wait()
                return data

        engine = NorvaEngine()
        engine.set_schema(Schema)

        def commit(by):
            with engine.transaction() as tx:
                tx.update(data={"by": by})

        thread = threading.Thread(target=commit, args=("thread",))
        thread.start()
        inside.wait()  # the thread holds the commit lock, the schema slot and a borrow of the engine
        pid = os.fork()
        if pid == 0:
            def child():
                commit("child")
                engine.compare_and_swap(engine.state.version, data={"cas": 1})
                assert engine.state.data == {"by": "child", "cas": 1}, engine.state.data
            in_child(child)
        release.set()
        thread.join()
        commit("parent")
        print(child_outcome(pid), engine.state.data["by"], engine.state.version)
    """)
    assert words == ["0", "parent", "2"]


@pytest.mark.parametrize("depth", [1, 2], ids=["fork", "double-fork"])
def test_a_worker_that_forks_keeps_its_slot_in_the_child(depth: int) -> None:
    # The thread that forks lives on in the child, still inside the worker: what it holds stays
    # held until it returns, however many times it forked.
    words = run_forking(f"""
        from norva_core import NorvaEngine, OutboxMsg

        engine = NorvaEngine()
        seen, forked = [], []

        def worker(msg):
            seen.append(msg.topic)
            if msg.topic != "fork":
                return
            for level in range({depth}):
                pid = os.fork()
                if pid and level == 0:
                    forked.append(pid)
                    return
                if pid:
                    outcome = child_outcome(pid)
                    os._exit(outcome if isinstance(outcome, int) else 99)
            try:
                engine.attach_worker(print)
            except RuntimeError as e:
                seen.append(str(e).split(":")[0])

        engine.attach_worker(worker)
        for topic in ("fork", "after"):
            engine.outbox.add(OutboxMsg(topic, None))
        engine.process_outbox()
        if not forked:
            def child():
                engine.outbox.add(OutboxMsg("child", None))
                engine.process_outbox()
                assert seen == ["fork", "Worker slot re-entered", "after", "child"], seen
            in_child(child)
        print(child_outcome(forked[0]), *seen)
    """)
    assert words == ["0", "fork", "after"]


def test_a_child_forked_while_another_thread_waits_for_a_signal_can_publish() -> None:
    words = run_forking("""
        from norva_core import SignalHub

        hub = SignalHub()
        waiting_rx, rx = hub.subscribe(), hub.subscribe()
        got = []
        waiter = threading.Thread(target=lambda: got.append(waiting_rx.recv()))
        waiter.start()
        time.sleep(0.2)  # the thread now waits on the channel
        pid = os.fork()
        if pid == 0:
            def child():
                for message in ("one", "two"):
                    assert hub.publish(message) == 2
                    assert rx.recv() == message
            in_child(child)
        hub.publish("parent")
        waiter.join()
        print(child_outcome(pid), *got, rx.recv())
    """)
    assert words == ["0", "parent", "parent"]


def test_a_child_forked_during_a_journal_append_does_not_keep_the_journal_lock(tmp_path: Path) -> None:
    # A journal that is a FIFO keeps the appending thread inside its write, holding the lock,
    # until this side reads the line.
    words = run_forking(
        """
        import fcntl, select
        import norva_core

        JOURNAL = ".norva_memory_registry.jsonl"
        registry = norva_core.shm.MemoryRegistry("s" * 200_000)  # a line longer than a pipe holds
        os.mkfifo(JOURNAL)
        os.mkdir("elsewhere")
        reader = os.open(JOURNAL, os.O_RDONLY | os.O_NONBLOCK)
        appender = threading.Thread(target=registry.log_allocation, args=("/parent", 1))
        appender.start()
        select.select([reader], [], [])  # the line is being written, under the journal lock
        go_r, go_w = os.pipe()
        pid = os.fork()
        if pid == 0:
            def child():
                os.close(go_w)
                os.chdir("elsewhere")
                registry.log_allocation("/child", 2)
                assert '"/child"' in open(JOURNAL).read()
                os.read(go_r, 1)  # alive until the parent has looked at the lock
            in_child(child)
        line = b""
        while appender.is_alive() or not line.endswith(b"\\n"):
            select.select([reader], [], [], 0.1)
            try:
                line += os.read(reader, 1 << 16)
            except BlockingIOError:
                pass
        appender.join()
        fd = os.open(JOURNAL, os.O_RDWR)
        # The child stays alive until told: a lock it kept would never come free. Tries spread
        # over two seconds only absorb the parent's own last moments with the descriptor.
        free = False
        for _ in range(200):
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                free = True
                break
            except BlockingIOError:
                time.sleep(0.01)
        os.close(go_w)
        print(child_outcome(pid), free, line.startswith(b'{"name":"/parent"'))
    """,
        cwd=tmp_path,
    )
    assert words == ["0", "True", "True"]
