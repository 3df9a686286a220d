"""Threads, dispatchers and hot keys: load scripts with a model of what must come out.

    python bench/threads.py [--backend memory,sqlite,postgresql] [--only NAME,...] [--runs 300]
                            [--hot 1000] [--rounds 5] [--threads 2,4,8] [--per-thread 1500]
                            [--work-us 200] [--compare PYTHON] [--pin]

Checks (each exits non-zero when the model does not hold):

- ``dispatch``: ``--runs`` gathered read-modify-write runs of one counter (each also queues one
  message naming itself) while a thread calls ``engine.process_outbox()`` every 2 ms. Every run
  must succeed (no RuntimeError, no ConflictError), the counter must end at ``--runs``, and every
  message must be delivered: exactly once in memory, at least once with none lost on a store.
- ``dispatch-threads``: the same runs spread over 4 threads, each running its own event loop,
  with the same dispatcher thread.
- ``hot``: ``--hot`` gathered read-modify-write runs of one key with default arguments: all
  succeed and the counter ends at ``--hot``; then 20 threads x 100 plain-function increments
  (each thread calling ``asyncio.run(run_process(...))`` in turn): 2,000.

- ``ft-load``: ``--threads`` threads (default 2,4,8), each running its own event loop, each
  making ``--per-thread`` runs on one engine: a coroutine that suspends between its reads and
  its writes gathered with a plain function, pair after pair. Every run adds one to a flat
  counter and a nested counter all threads share, and to its thread's own flat key and nested
  key, and queues a message naming itself; a dispatcher thread delivers the messages, a
  compare-and-swap thread adds ``--per-thread`` swaps (each with a signal) to the flat counter,
  and a receiver on each loop hears the signals. Refused runs and swaps are tried again, so at
  the end the counters are exact, the state has a version per run and per swap, every message
  was delivered exactly once and every receiver heard every signal once, in order; no run fails.
  In memory and on an SQLite chain (for the backends of ``--backend`` among those two: the state
  read back after reopening the store must be the same). Repeated ``--rounds`` times per thread
  count. Written for free-threaded interpreters with the GIL off (``PYTHON_GIL=0``), where the
  threads run in parallel; the model holds on any build. The model is the one the tests run
  smaller (tests/engine/load_model.py).

Figures:

- ``parallel`` (in memory): parallel speed. Plain-function processes that each do ``--work-us``
  (200) µs of pure-Python work and then add one to their thread's own key, run one after the
  other through ``norva.run_process`` on each thread's own event loop, ``--per-thread`` runs a
  thread: runs per second (wall time) with 1 thread and with 2, medians of ``--rounds``
  interleaved rounds, and their ratio beside the goal (at least 1.7 on a free-threaded
  interpreter with the GIL off). In the same rounds: the work called in a loop (what the
  interpreter and the machine allow), the work handed to ``asyncio.to_thread`` without norva
  (the executor's hand-over a plain function takes) and the process as a coroutine function
  (norva's road without that hand-over); the CPU time a run costs with 1 and 2 threads; the
  machine's load average. ``--compare PYTHON`` also runs the single-thread rounds on another
  interpreter (3.13 with the GIL, say), interleaved with these, and prints the CPU time a run
  costs on each. ``--pin`` keeps each thread, and the executor thread its loop starts, on a CPU
  of its own.
- ``speed`` (in memory): the contended counter (``--runs`` gathered increments that suspend
  between their read and their write, so nearly every first attempt conflicts) against the same
  increments run one at a time under an ``asyncio.Lock``, on the same kind of engine and state;
  CPU time, rounds interleaved; the ratio is runs per second of the first over the second.

SQLite runs with its default sync ("full"); PostgreSQL is a throw-away cluster on this machine
(tests/pgcluster.py), started only when it is asked for.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import threading
import time
from collections.abc import Callable, Iterator
from contextlib import ExitStack, contextmanager
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parent.parent
os.environ.setdefault("NORVA_QUIET", "1")
sys.path.insert(0, str(ROOT))  # the load models the tests share (tests/)

from tests.engine.load_model import Dispatcher, load_round  # noqa: E402

import norva  # noqa: E402
import norva.store  # noqa: E402
from norva_core import NorvaEngine, OutboxMsg, ProcessContext, State  # noqa: E402

Opener = Callable[[], NorvaEngine]


@contextmanager
def engines(backend: str) -> Iterator[Opener]:
    """A maker of fresh engines (each on a chain of its own) for ``backend``."""
    if backend == "memory":

        def fresh_memory() -> NorvaEngine:
            e = NorvaEngine()
            e.commit_state(State(data={"domain": {"counter": 0}}, version=1))
            return e

        yield fresh_memory
        return
    with ExitStack() as stack:
        if backend == "sqlite":
            folder = stack.enter_context(tempfile.TemporaryDirectory())
            location = os.path.join(folder, "load.db")
        else:
            from tests.pgcluster import cluster, new_database

            location = new_database(stack.enter_context(cluster(fsync=False)), "load")
        store = stack.enter_context(norva.store.open(location))
        chains = iter(range(1_000_000))

        def fresh_stored() -> NorvaEngine:
            e = store.engine(f"c{next(chains)}")
            e.commit_state(State(data={"domain": {"counter": 0}}, version=1))
            return e

        yield fresh_stored


async def increment(ctx: ProcessContext) -> None:
    n = ctx.domain.counter
    await asyncio.sleep(0)  # others commit meanwhile: most first attempts are refused
    ctx.domain.counter = n + 1


def counting(tag: str) -> Callable[[ProcessContext], Any]:
    async def run(ctx: ProcessContext) -> None:
        await increment(ctx)
        ctx.outbox.add(OutboxMsg("done", tag))

    return run


async def gathered(engine: NorvaEngine, tags: list[str]) -> list[BaseException | None]:
    results = await asyncio.gather(
        *(norva.run_process(engine, "inc", counting(t)) for t in tags), return_exceptions=True
    )
    return [r if isinstance(r, BaseException) else None for r in results]


def check_dispatch(
    name: str, engine: NorvaEngine, tags: list[str], run: Callable[[], list[BaseException | None]], exactly_once: bool
) -> bool:
    with Dispatcher(engine) as d:
        started = time.perf_counter()
        failures = [f for f in run() if f is not None]
        took = time.perf_counter() - started
    counter = engine.state.data["domain"]["counter"]
    missing = set(tags) - set(d.delivered)
    twice = sum(1 for n in d.delivered.values() if n > 1)
    runtime_errors = sum(isinstance(f, RuntimeError) for f in failures + d.errors)
    ok = not failures and not d.errors and counter == len(tags) and not missing and (twice == 0 or not exactly_once)
    print(
        f"  {name:<34} runs ok {len(tags) - len(failures):>4}/{len(tags)}  counter {counter:>4}  "
        f"delivered {len(d.delivered):>4} (twice {twice}, lost {len(missing)})  RuntimeError {runtime_errors}  "
        f"{took:.2f} s  {'ok' if ok else 'FAILED'}"
    )
    for f in (failures + d.errors)[:3]:
        print(f"    {type(f).__name__}: {f}")
    return ok


def dispatch(backend: str, fresh: Opener, runs: int) -> bool:
    ok = True
    engine = fresh()
    tags = [f"r{i}" for i in range(runs)]
    ok &= check_dispatch(
        f"{runs} gathered + dispatcher", engine, tags, lambda: asyncio.run(gathered(engine, tags)), backend == "memory"
    )
    engine = fresh()
    per = [tags[i::4] for i in range(4)]
    results: list[BaseException | None] = []

    def threads() -> list[BaseException | None]:
        def one(part: list[str]) -> None:
            results.extend(asyncio.run(gathered(engine, part)))

        ts = [threading.Thread(target=one, args=(p,)) for p in per]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        return results

    ok &= check_dispatch(f"4 threads x {runs // 4} + dispatcher", engine, tags, threads, backend == "memory")
    return ok


def hot(backend: str, fresh: Opener, count: int) -> bool:
    engine = fresh()

    async def gather() -> list[Any]:
        return await asyncio.gather(
            *(norva.run_process(engine, "inc", increment) for _ in range(count)), return_exceptions=True
        )

    started = time.perf_counter()
    failures = [r for r in asyncio.run(gather()) if isinstance(r, BaseException)]
    took = time.perf_counter() - started
    counter = engine.state.data["domain"]["counter"]
    ok = not failures and counter == count
    print(
        f"  {count} gathered, default arguments    failed {len(failures)}  counter {counter}  {took:.2f} s  "
        f"{'ok' if ok else 'FAILED'}"
    )
    for f in failures[:3]:
        print(f"    {type(f).__name__}: {f}")

    engine = fresh()
    errors: list[BaseException] = []

    def plain(ctx: ProcessContext) -> None:
        ctx.domain.counter = ctx.domain.counter + 1

    def thread() -> None:
        for _ in range(100):
            try:
                asyncio.run(norva.run_process(engine, "plain", plain))
            except BaseException as e:  # noqa: BLE001 - counted by the model
                errors.append(e)

    started = time.perf_counter()
    ts = [threading.Thread(target=thread) for _ in range(20)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    took = time.perf_counter() - started
    counter = engine.state.data["domain"]["counter"]
    good = not errors and counter == 2000
    print(
        f"  20 threads x 100 plain functions   failed {len(errors)}  counter {counter}  {took:.2f} s  "
        f"{'ok' if good else 'FAILED'}"
    )
    for f in errors[:3]:
        print(f"    {type(f).__name__}: {f}")
    return ok and good


def speed(runs: int, rounds: int) -> bool:
    """The contended counter against an asyncio.Lock-serialized loop of the same runs."""

    def fresh() -> NorvaEngine:
        e = NorvaEngine()
        e.commit_state(State(data={"domain": {"counter": 0}}, version=1))
        return e

    async def contended(engine: NorvaEngine) -> None:
        await asyncio.gather(*(norva.run_process(engine, "inc", increment) for _ in range(runs)))

    async def serialized(engine: NorvaEngine) -> None:
        lock = asyncio.Lock()

        async def one() -> None:
            async with lock:
                await norva.run_process(engine, "inc", increment)

        await asyncio.gather(*(one() for _ in range(runs)))

    times: dict[str, list[float]] = {"contended": [], "lock": []}
    for _ in range(rounds):
        for name, body in (("contended", contended), ("lock", serialized)):
            engine = fresh()
            start = time.process_time()
            asyncio.run(body(engine))
            times[name].append(time.process_time() - start)
            assert engine.state.data["domain"]["counter"] == runs, name
    c, s = statistics.median(times["contended"]), statistics.median(times["lock"])
    print(
        f"  contended counter: {runs / c:,.0f} runs/s; asyncio.Lock loop: {runs / s:,.0f} runs/s; "
        f"ratio {s / c:.2f} (goal >= 0.5; CPU time, median of {rounds} interleaved rounds)"
    )
    return True


def ft_load(thread_counts: list[int], per_thread: int, rounds: int, backends: list[str]) -> bool:
    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    ok = True
    for backend in [b for b in backends if b in ("memory", "sqlite")]:
        print(f"ft-load ({backend}, GIL {'on' if gil else 'off'}):")
        for threads in thread_counts:
            held = refused = 0
            started = time.perf_counter()
            for _ in range(rounds):
                outcome = load_round(threads, per_thread, store=backend == "sqlite")
                held += outcome.held
                refused += outcome.refused
                if not outcome.held:
                    print(f"    FAILED: {outcome}")
            took = time.perf_counter() - started
            commits = (threads + 1) * per_thread * rounds
            print(
                f"  {threads} threads x {per_thread} runs + {per_thread} swaps, {rounds} rounds: {held}/{rounds} held  "
                f"{commits / took:,.0f} commits/s  swaps refused {refused}  {'ok' if held == rounds else 'FAILED'}"
            )
            ok &= held == rounds
    return ok


def work(steps: int) -> int:
    """Pure-Python work: ``steps`` rounds of integer arithmetic in the interpreter's loop."""
    total = 0
    for i in range(steps):
        total += i * i % 7
    return total


def work_steps(micros: float) -> int:
    """The steps of ``work`` that take about ``micros`` µs alone on this interpreter."""
    probe = 20_000
    best = min(_timed(work, probe) for _ in range(5))
    return max(1, round(probe * micros / 1e6 / best))


def _timed(f: Callable[[int], object], n: int) -> float:
    start = time.perf_counter()
    f(n)
    return time.perf_counter() - start


# How a run of ``parallel`` is made: the work alone, called in a loop (what the interpreter and the
# machine allow); the work through asyncio.to_thread, as the road hands a plain function to the
# loop's executor, without norva; a plain-function process through norva.run_process (the case
# measured); and the same process as a coroutine function, which runs on the loop's own thread
# (norva's road without the executor's hand-over).
HOWS = {
    "alone": "the work alone, in a loop",
    "executor": "the work through asyncio.to_thread",
    "norva": "norva.run_process, plain function",
    "coroutine": "norva.run_process, coroutine",
}


def parallel_round(threads: int, per_thread: int, steps: int, how: str, pin: bool = False) -> tuple[float, float]:
    """Runs per second (wall time, from the start signal to the last thread's end) and CPU µs
    per run of ``threads`` threads, each on its own event loop making ``per_thread`` runs one
    after the other, made ``how`` (see HOWS). A process does ``work(steps)`` and then adds one to
    its thread's own key; the keys are checked at the end. With ``pin`` each thread keeps to a
    CPU of its own, and so does the executor thread its loop starts (threads inherit the mask):
    a plain function's hand-over then never wakes a thread on another CPU."""
    cpus = sorted(os.sched_getaffinity(0)) if pin else []
    engine = NorvaEngine()
    keys = [f"t{i}" for i in range(threads)]
    engine.commit_state(State(data={"domain": dict.fromkeys(keys, 0)}, version=1))
    go = threading.Barrier(threads + 1)
    ends: list[float] = []
    errors: list[BaseException] = []

    def thread(key: str) -> None:
        if cpus:
            os.sched_setaffinity(0, {cpus[keys.index(key) % len(cpus)]})

        def process(ctx: ProcessContext) -> None:
            work(steps)
            ctx.domain[key] = ctx.domain[key] + 1

        async def coroutine(ctx: ProcessContext) -> None:
            process(ctx)

        async def runs() -> None:
            if how == "norva":
                for _ in range(per_thread):
                    await norva.run_process(engine, key, process)
            elif how == "coroutine":
                for _ in range(per_thread):
                    await norva.run_process(engine, key, coroutine)
            else:
                for _ in range(per_thread):
                    await asyncio.to_thread(work, steps)

        loop = asyncio.new_event_loop()
        go.wait()
        try:
            if how == "alone":
                for _ in range(per_thread):
                    work(steps)
            else:
                loop.run_until_complete(runs())
            ends.append(time.perf_counter())
        except BaseException as e:  # noqa: BLE001 - counted by the model
            errors.append(e)
        finally:
            loop.run_until_complete(loop.shutdown_default_executor())
            loop.close()

    ts = [threading.Thread(target=thread, args=(k,)) for k in keys]
    for t in ts:
        t.start()
    go.wait()
    started, cpu = time.perf_counter(), time.process_time()
    for t in ts:
        t.join()
    cpu = time.process_time() - cpu
    if errors:
        raise errors[0]
    own = [engine.state.data["domain"][k] for k in keys]
    if how in ("norva", "coroutine") and own != [per_thread] * threads:
        raise AssertionError(f"own keys {own}, not {per_thread} each")
    runs = threads * per_thread
    return runs / (max(ends) - started), cpu / runs * 1e6


def interpreter() -> str:
    """The running interpreter, as the figures name it."""
    version = f"CPython {sys.version.split()[0]}"
    if not sysconfig.get_config_var("Py_GIL_DISABLED"):
        return f"{version} with the GIL"
    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    return f"{version} free-threaded, GIL {'on' if gil else 'off'}"


class Peer:
    """Another interpreter making the single-thread rounds of ``parallel`` when asked, so that
    its rounds interleave with this one's (``--serve-parallel`` is its side)."""

    def __init__(self, python: str, steps: int, per_thread: int) -> None:
        # PYTHON_GIL=0 is refused by builds with the GIL: the peer runs as it is built.
        env = {k: v for k, v in os.environ.items() if k != "PYTHON_GIL"}
        self.python = python
        self.proc = subprocess.Popen(
            [python, __file__, "--serve-parallel", f"{steps},{per_thread}"],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            env=env,
        )
        self.name = self._line()

    def _line(self) -> str:
        assert self.proc.stdout is not None
        line = self.proc.stdout.readline()
        if not line:
            raise SystemExit(f"{self.python} ended (exit status {self.proc.wait()}): is norva installed there?")
        return line.strip()

    def round(self) -> dict[str, tuple[float, float]]:
        """A single-thread round there of each way a run is made."""
        assert self.proc.stdin is not None
        self.proc.stdin.write("round\n")
        self.proc.stdin.flush()
        figures = [float(n) for n in self._line().split()]
        return {how: (figures[2 * i], figures[2 * i + 1]) for i, how in enumerate(HOWS)}

    def close(self) -> None:
        assert self.proc.stdin is not None
        self.proc.stdin.close()
        self.proc.wait()


def serve_parallel(shape: str) -> None:
    steps, per_thread = (int(n) for n in shape.split(","))
    print(interpreter(), flush=True)
    for _ in sys.stdin:
        figures = [f for how in HOWS for f in parallel_round(1, per_thread, steps, how)]
        print(*figures, flush=True)


def parallel(per_thread: int, rounds: int, micros: float, compare: str | None, pin: bool) -> bool:
    """Parallel speed: 1 thread against 2 of plain-function runs of ``micros`` µs of work each."""
    steps = work_steps(micros)
    load = os.getloadavg()
    print(
        f"parallel (memory, {interpreter()}; work(steps={steps}) about {micros:.0f} µs a run; {per_thread} runs a "
        f"thread{', each thread on a CPU of its own' if pin else ''}; medians of {rounds} interleaved rounds; "
        f"load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}):"
    )
    peer = Peer(compare, steps, per_thread) if compare else None
    seen: dict[tuple[str, int], list[tuple[float, float]]] = {}
    try:
        for _ in range(rounds):
            for threads in (1, 2):
                for how in HOWS:
                    seen.setdefault((how, threads), []).append(parallel_round(threads, per_thread, steps, how, pin))
            if peer is not None:
                for how, figures in peer.round().items():
                    seen.setdefault((how, 0), []).append(figures)
    finally:
        if peer is not None:
            peer.close()
    rate = {k: statistics.median(r for r, _ in v) for k, v in seen.items()}
    cpu = {k: statistics.median(c for _, c in v) for k, v in seen.items()}
    gil_off = not getattr(sys, "_is_gil_enabled", lambda: True)()
    print(f"  {'':<36}{'1 thread':>15}{'2 threads':>15}   ratio    CPU µs a run, 1 / 2 threads")
    for how, text in HOWS.items():
        ratio = rate[how, 2] / rate[how, 1]
        goal = ""
        if how == "norva":
            goal = f"  (goal >= 1.7 with the GIL off: {('met' if ratio >= 1.7 else 'NOT met') if gil_off else 'n/a'})"
        print(
            f"  {text:<36}{rate[how, 1]:>8,.0f} runs/s{rate[how, 2]:>8,.0f} runs/s   {ratio:.2f}    "
            f"{cpu[how, 1]:>4.0f} / {cpu[how, 2]:.0f}{goal}"
        )
    if peer is not None:
        print(f"  a single thread, CPU µs a run: here, and on {peer.name} (the same steps of work)")
        for how, text in HOWS.items():
            print(
                f"  {text:<36}{cpu[how, 1]:>8.0f} here{cpu[how, 0]:>8.0f} there   here / there "
                f"{cpu[how, 1] / cpu[how, 0]:.2f}"
            )
        beyond = {where: cpu["norva", where] - cpu["alone", where] for where in (1, 0)}
        print(
            f"  a run beyond its work: {beyond[1]:.0f} µs here, {beyond[0]:.0f} there "
            f"({beyond[1] / beyond[0]:.2f}x); of it norva's own beyond asyncio.to_thread: "
            f"{cpu['norva', 1] - cpu['executor', 1]:.0f} µs here, {cpu['norva', 0] - cpu['executor', 0]:.0f} there"
        )
    load = os.getloadavg()
    print(f"  load average after: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    return True


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--backend", default="memory,sqlite,postgresql")
    parser.add_argument("--only", default="dispatch,hot,speed")
    parser.add_argument("--runs", type=int, default=300)
    parser.add_argument("--hot", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--threads", default="2,4,8", help="ft-load: the thread counts")
    parser.add_argument("--per-thread", type=int, default=1500, help="ft-load, parallel: runs per thread")
    parser.add_argument("--work-us", type=float, default=200, help="parallel: the work of a run, in µs")
    parser.add_argument("--compare", metavar="PYTHON", help="parallel: an interpreter to compare a single thread with")
    parser.add_argument("--pin", action="store_true", help="parallel: each thread on a CPU of its own")
    parser.add_argument("--serve-parallel", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve_parallel:
        serve_parallel(args.serve_parallel)
        return
    only = set(args.only.split(","))
    ok = True
    if "parallel" in only:
        ok &= parallel(args.per_thread, args.rounds, args.work_us, args.compare, args.pin)
    if "ft-load" in only:
        ok &= ft_load([int(n) for n in args.threads.split(",")], args.per_thread, args.rounds, args.backend.split(","))
    for backend in args.backend.split(","):
        if not only & {"dispatch", "hot"}:
            break
        print(f"{backend}:")
        with engines(backend) as fresh:
            if "dispatch" in only:
                ok &= dispatch(backend, fresh, args.runs)
            if "hot" in only:
                ok &= hot(backend, fresh, args.hot)
    if "speed" in only:
        print("speed (memory):")
        ok &= speed(args.runs, args.rounds)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
