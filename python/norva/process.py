"""Running one process on an engine: the road every process run takes.

:func:`run_process` opens a transaction, makes it the active transaction of the run (the context
variable :data:`norva.guards._current_tx`, where proxies look it up), runs the process inside
``with tx:`` and returns the process's result. A clean end commits a new state version; an
exception in the process, a write time-out or a failed schema validation commits nothing and
propagates. Messages the process queued move to the engine outbox only with the commit;
``engine.process_outbox()`` dispatches them.

:func:`elevated` is the administrative context manager: it lifts a guard's restrictions for the
duration of a block.
"""

from __future__ import annotations

import asyncio
import collections
import contextlib
import functools
import inspect
import threading
import types
import weakref
from collections.abc import Awaitable, Callable, Generator, Iterable, Iterator
from contextvars import ContextVar
from time import monotonic as _monotonic
from types import CoroutineType, GeneratorType
from typing import TYPE_CHECKING, Any, Literal, TypeVar, overload

from norva.guards import _current_tx
from norva_core import ContextGuard, NorvaEngine, ProcessContext, Transaction, WriteTimeoutError

__all__ = ["DEFAULT_RETRIES", "ConflictError", "elevated", "run_process"]

# What a run waits for before it is acknowledged: the engine it runs on, and the waits for the
# durability of its commits that a store grouping the syncs of commits (``norva.store`` on SQLite
# with ``sync="full"``) hands back; the run returns once they are all durable.
_durable_waits: ContextVar[tuple[NorvaEngine, list[Callable[[], Awaitable[None]]]] | None] = ContextVar(
    "norva_durable_waits", default=None
)


if TYPE_CHECKING:  # the class the stubs describe, usable in annotations (`except ConflictError as e`)
    from norva_core import _ConflictError as ConflictError
else:
    ConflictError = Transaction.ConflictError
"""Refused commits of serializable runs: a :class:`norva_core.ContextError` whose ``stale_paths``
names the paths the run read that other commits changed before it could commit. A transaction's
exit raises it for one attempt; :func:`run_process` raises it once its retries are spent."""


DEFAULT_RETRIES: int | None = None
"""How many times :func:`run_process` runs a process again after a conflict, by default: no
bound. A refused run waits for its turn among the engine's refused runs and runs again until it
commits, so runs contending for one key all finish; pass ``retries=N`` to bound it instead (then
:class:`ConflictError` is raised after N repeated attempts).
"""

Isolation = Literal["serializable", "last_writer_wins"]
ISOLATIONS: tuple[Isolation, ...] = ("serializable", "last_writer_wins")
_ISOLATION: dict[str, Isolation] = {mode: mode for mode in ISOLATIONS}

# How a process is called (NorvaEngine._process_kind): what inspect.iscoroutinefunction tells of it,
# worked out from its code object's flags, and of its __call__.
_process_kind = NorvaEngine._process_kind
_PLAIN, _COROUTINE, _ASYNC_CALL = 0, 1, 2

# What the generic road of a run asks of the engine; a class that changes none of it (a stored
# engine, which adds a journal) takes the native road too.
_ROAD = ("transaction", "state", "execute_process_async", "_attempt")
_native_classes: weakref.WeakKeyDictionary[type, bool] = weakref.WeakKeyDictionary()


def _native_road(cls: type) -> bool:
    native = _native_classes.get(cls)
    if native is None:
        native = _native_classes[cls] = all(getattr(cls, name) is getattr(NorvaEngine, name) for name in _ROAD)
    return native


_T = TypeVar("_T")


# The result of a run is what the process returns, awaited when it is awaitable: the overloads
# give type checkers that type for coroutine functions and plain functions alike. Without inputs
# or outputs the process is handed a ProcessContext, with them a ContextGuard.
@overload
async def run_process(
    engine: NorvaEngine,
    name: str,
    func: Callable[[ProcessContext], Awaitable[_T]],
    write_timeout_ms: int = 5000,
    *,
    inputs: None = None,
    outputs: None = None,
    strict: bool = False,
    retries: int | None = DEFAULT_RETRIES,
    isolation: str = "serializable",
) -> _T: ...


@overload
async def run_process(
    engine: NorvaEngine,
    name: str,
    func: Callable[[ProcessContext], _T],
    write_timeout_ms: int = 5000,
    *,
    inputs: None = None,
    outputs: None = None,
    strict: bool = False,
    retries: int | None = DEFAULT_RETRIES,
    isolation: str = "serializable",
) -> _T: ...


@overload
async def run_process(
    engine: NorvaEngine,
    name: str,
    func: Callable[[ContextGuard], Awaitable[_T]],
    write_timeout_ms: int = 5000,
    *,
    inputs: Iterable[str] | None = None,
    outputs: Iterable[str] | None = None,
    strict: bool = False,
    retries: int | None = DEFAULT_RETRIES,
    isolation: str = "serializable",
) -> _T: ...


@overload
async def run_process(
    engine: NorvaEngine,
    name: str,
    func: Callable[[ContextGuard], _T],
    write_timeout_ms: int = 5000,
    *,
    inputs: Iterable[str] | None = None,
    outputs: Iterable[str] | None = None,
    strict: bool = False,
    retries: int | None = DEFAULT_RETRIES,
    isolation: str = "serializable",
) -> _T: ...


async def run_process(
    engine: NorvaEngine,
    name: str,
    func: Callable[..., Any],
    write_timeout_ms: int = 5000,
    *,
    inputs: Iterable[str] | None = None,
    outputs: Iterable[str] | None = None,
    strict: bool = False,
    retries: int | None = DEFAULT_RETRIES,
    isolation: str = "serializable",
) -> Any:
    """Run ``func`` as the process ``name`` under a new transaction of ``engine``.

    ``func`` is called with a :class:`norva_core.ProcessContext` on the engine's current state. A
    coroutine function is awaited on the running loop; a plain function runs on the loop's
    default executor (``asyncio.to_thread``), so it may block without stalling other processes.
    Whatever awaitable a process returns (a callable object with ``async def __call__``, a lambda
    returning a coroutine) is awaited on the running loop too. The transaction is committed when
    the process returns, and its result is returned.

    The commit writes exactly what the process changed, over the state as it is then: runs that
    write different keys, at any depth, never undo each other.

    ``isolation="serializable"`` (the default) also records what the process read through its
    proxies. If a commit made after the run started wrote any of it, the attempt is discarded (its
    changes and its outbox messages), the refusal is reported to the engine's
    :class:`ConflictManager` (which gives a run refused too often priority), and the run waits
    for its turn: refused runs of one engine run again one at a time, first refused first, in
    every thread and event loop of the process, while runs that were not refused go on as they
    are. Without ``retries`` (the default) a run goes on until it commits; with ``retries=N`` it
    raises :class:`ConflictError`, naming the stale paths, when its N-th repeat is refused. A
    process may therefore run more than once: its effects outside the state and the outbox must be
    idempotent.
    ``isolation="last_writer_wins"`` runs once and validates nothing.

    ``write_timeout_ms`` bounds each attempt: a coroutine process still running then is
    cancelled and :class:`norva_core.WriteTimeoutError` is raised, with nothing committed. A
    plain function cannot be interrupted; it runs to its end, and then the attempt fails the same
    way.

    With ``inputs`` or ``outputs`` (paths such as ``"domain.orders"``) the process gets a
    :class:`norva_core.ContextGuard` around its context instead: it may read only what it
    declared and write only its outputs. ``strict`` also closes private names and refuses inputs
    in the Signal and Meta zones.
    """
    mode = _ISOLATION.get(isolation) if isinstance(isolation, str) else None
    if mode is None:
        raise ValueError(f"isolation must be 'serializable' or 'last_writer_wins', not {isolation!r}")
    if retries is not None and (retries.__class__ is not int or retries < 0):
        raise ValueError(f"retries must be a non-negative int or None, not {retries!r}")
    if inputs is not None or outputs is not None:
        func = _guarded(func, list(inputs or ()), list(outputs or ()), strict)
    # Coroutine functions and callables whose __call__ is one are called here, on the loop; with
    # the engine's own class, natively, together with their first step.
    kind = _process_kind(func)
    native = (
        kind != _PLAIN and name.__class__ is str and (engine.__class__ is NorvaEngine or _native_road(type(engine)))
    )
    limit = write_timeout_ms / 1000
    attempt = 0
    turns: _Turns | None = None  # held while this run repeats a refused attempt
    # A stored engine whose store groups syncs: the run returns once its commits are durable.
    durable: list[Callable[[], Awaitable[None]]] | None = (
        [] if engine.__class__ is not NorvaEngine and getattr(engine, "_groups_commits", False) else None
    )
    durable_token = None if durable is None else _durable_waits.set((engine, durable))
    loop = None if durable is None else asyncio.get_running_loop()
    try:
        while True:
            # Each of these commits writes to the store on the loop: past the loop's slice for
            # them, the rest begin on its next turn, and other tasks run in between.
            while loop is not None and _slice_spent(loop):
                await asyncio.sleep(0)
            token = None
            try:
                if native:
                    # One native call: the transaction, its isolation, the context variable, the
                    # entry and the first step; most runs end in it, and are committed by it too.
                    # Otherwise the attempt goes on below, the transaction entered and the
                    # variable set, with the coroutine that suspended or the awaitable returned.
                    tx, token, step, result, begun = engine._attempt(func, name, write_timeout_ms, mode, _current_tx)
                    if tx is None:
                        if durable:
                            await _all_durable(durable)
                        return result
                else:
                    tx = engine.transaction(write_timeout_ms)
                    tx.set_isolation(mode, name)
                    token = _current_tx.set(tx)
                    # `with tx:`, spelled out: no bound methods are made for the two calls.
                    tx.__enter__()
                try:
                    # The deadline is watched only once the run suspends: a run that ends
                    # without suspending is bounded by the exit's own time check.
                    if native:
                        if step is not None:
                            result = await _bounded(step, result, begun, limit, write_timeout_ms)
                    elif kind != _PLAIN:
                        begun = _monotonic()
                        result = (
                            func(ProcessContext(engine.state, {}, tx))
                            if kind == _ASYNC_CALL
                            else engine.execute_process_async(name, func, tx)
                        )
                        if result.__class__ is CoroutineType:
                            try:
                                pending = result.send(None)
                            except StopIteration as stop:
                                result = stop.value
                            else:
                                result = await _bounded(result, pending, begun, limit, write_timeout_ms)
                    else:
                        begun = _monotonic()
                        # A plain function runs on a worker thread that nothing can stop: it is
                        # left to finish, and the exit refuses the late commit. An awaitable it
                        # returns is bounded by what is left of the time-out.
                        result = await engine.execute_process_async(name, func, tx)
                    if result is not None and inspect.isawaitable(result):
                        result = await _bounded(result, _UNSTARTED, begun, limit, write_timeout_ms)
                except BaseException as exc:
                    # An __exit__ that answers true swallows the exception, as with `with`.
                    if not tx.__exit__(type(exc), exc, exc.__traceback__):  # type: ignore[func-returns-value]
                        raise
                else:
                    tx.__exit__(None, None, None)
                if durable:
                    await _all_durable(durable)
                return result
            except ConflictError as conflict:
                if retries is not None and attempt >= retries:
                    error = ConflictError(f"Process '{name}' conflicted on {attempt + 1} attempts; last: {conflict}")
                    error.stale_paths = list(conflict.stale_paths)
                    raise error from conflict
                engine.report_conflict(name)
                attempt += 1
                # One attempt per turn: a run refused again goes to the back of the line, so
                # every refused run gets its turn whoever else commits meanwhile.
                if turns is None:
                    turns = _turns_of(engine)
                else:
                    turns.release()
                await turns.acquire()
            finally:
                if token is not None:
                    _current_tx.reset(token)
    finally:
        if durable_token is not None:
            _durable_waits.reset(durable_token)
        if turns is not None:
            turns.release()
        if attempt:
            # Clears the run's failure count and any priority it was given, whatever the outcome:
            # a run that gave up must not keep others waiting.
            engine.report_success(name)


# How long one turn of an event loop spends on the commits of runs that await their durability
# (each is written to the store on the loop) before the runs still to begin wait for its next
# turn: a loop with many such runs gathered keeps running its other tasks.
_COMMIT_SLICE = 0.002
_slices: weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, float] = weakref.WeakKeyDictionary()


def _slice_spent(loop: asyncio.AbstractEventLoop) -> bool:
    """Whether this turn of ``loop`` has spent its slice on such commits; the first asking in a
    turn starts the slice, which ends with the turn (the callback runs at the next one)."""
    now = _monotonic()
    start = _slices.get(loop)
    if start is None:
        _slices[loop] = now
        loop.call_soon(_slices.pop, loop, None)
        return False
    return now - start > _COMMIT_SLICE


async def _all_durable(waits: list[Callable[[], Awaitable[None]]]) -> None:
    for wait in waits:
        await wait()
    waits.clear()


class _Turns:
    """The turns of an engine's refused runs: a fair line, first come first served, shared by
    every thread and event loop of the process. A waiter is a future of its own loop, handed the
    turn through that loop, so a run on any loop waits without blocking it."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._held = False
        self._line: collections.deque[tuple[asyncio.AbstractEventLoop, asyncio.Future[None]]] = collections.deque()

    async def acquire(self) -> None:
        loop = asyncio.get_running_loop()
        with self._lock:
            if not self._held:
                self._held = True
                return
            entry = (loop, loop.create_future())
            self._line.append(entry)
        try:
            await entry[1]
        except BaseException:
            # Cancelled while waiting: leave the line, or, when the turn was already handed over,
            # pass it on (a hand-over still on its way finds the future done and does so itself).
            with self._lock:
                waiting = entry in self._line
                if waiting:
                    self._line.remove(entry)
            if not waiting and entry[1].done() and not entry[1].cancelled():
                self.release()
            raise

    def release(self) -> None:
        with self._lock:
            while self._line:
                loop, future = self._line.popleft()
                try:
                    # A waiter on this thread's own loop needs no wake-up of its loop.
                    if loop is _running_loop():
                        loop.call_soon(self._hand_over, future)
                    else:
                        loop.call_soon_threadsafe(self._hand_over, future)
                    return
                except RuntimeError:  # its loop is closed: nobody waits there any more
                    continue
            self._held = False

    def _hand_over(self, future: asyncio.Future[None]) -> None:
        if future.done():  # its waiter was cancelled meanwhile
            self.release()
        else:
            future.set_result(None)


_running_loop = asyncio._get_running_loop

_all_turns: weakref.WeakKeyDictionary[NorvaEngine, _Turns] = weakref.WeakKeyDictionary()
_all_turns_lock = threading.Lock()


def _turns_of(engine: NorvaEngine, registry: weakref.WeakKeyDictionary[NorvaEngine, _Turns] = _all_turns) -> _Turns:
    """The turns ``engine`` keeps in ``registry`` (one per kind of turn: refused runs,
    asynchronous dispatches), made on first use."""
    with _all_turns_lock:
        turns = registry.get(engine)
        if turns is None:
            turns = registry[engine] = _Turns()
        return turns


class _Watchdog:
    """Cancels runs that outlive their deadline: one timer per event loop for all of them.

    A timer per run would cost more than a short run itself. Here a run registers its task and
    deadline in a table, and the loop's one timer is moved only when a deadline earlier than the
    one it waits for arrives; when it fires it cancels the overdue runs and waits for the
    earliest deadline left.
    """

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self.loop = loop
        self.running: dict[asyncio.Task[Any], list[Any]] = {}
        self.handle: asyncio.TimerHandle | None = None
        self.when = float("inf")

    def _schedule(self, when: float) -> None:
        if self.handle is not None:
            self.handle.cancel()
        self.when = when
        self.handle = self.loop.call_at(when, self._fire)

    def _fire(self) -> None:
        self.handle, self.when = None, float("inf")
        now = self.loop.time()
        earliest = float("inf")
        for task, entry in list(self.running.items()):
            if entry[0] <= now:
                del self.running[task]
                entry[1] = True
                task.cancel()
            elif entry[0] < earliest:
                earliest = entry[0]
        if earliest != float("inf"):
            self._schedule(earliest)


_watchdogs: weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, _Watchdog] = weakref.WeakKeyDictionary()
_last: _Watchdog | None = None  # the watchdog of the loop used last


_UNSTARTED = object()  # what _bounded is given for an awaitable not yet stepped


async def _bounded(awaitable: Any, pending: Any, begun: float, seconds: float, write_timeout_ms: int) -> Any:
    """The rest of a run that is to end ``seconds`` after ``begun`` (by time.monotonic): the
    coroutine whose first step yielded ``pending``, or (``pending`` is ``_UNSTARTED``) an
    awaitable the process returned. Whatever awaitable it returns in turn is awaited too. Once
    the run has suspended, the loop's watchdog cancels it at the deadline, and then
    :class:`WriteTimeoutError` is raised instead."""
    # [deadline, timed out, watchdog, task, begun]
    watch = [0.0, False, None, None, begun]
    try:
        if pending is not _UNSTARTED:
            _watch(watch, seconds)
            awaitable = await _resume(awaitable, pending)
        result = await _drive(awaitable, watch, seconds)
    except asyncio.CancelledError:
        _raise_if_timed_out(watch, write_timeout_ms)
        raise
    finally:
        _unwatch(watch)
    _raise_if_timed_out(watch, write_timeout_ms)
    return result


@types.coroutine
def _drive(awaitable: Any, watch: list[Any], seconds: float) -> Generator[Any, Any, Any]:
    """Await ``awaitable``, and whatever awaitable it returns, as ``await`` would; the running
    task is registered with the watchdog (``watch``) when it first suspends."""
    step: Generator[Any, Any, Any] | CoroutineType[Any, Any, Any]
    while True:
        if awaitable.__class__ is CoroutineType:
            step = awaitable
        elif inspect.isawaitable(awaitable):
            # A generator-based coroutine is its own iterator; anything else gives one.
            step = awaitable if isinstance(awaitable, GeneratorType) else awaitable.__await__()
        else:
            return awaitable
        try:
            pending = step.send(None)
        except StopIteration as stop:
            awaitable = stop.value
        else:
            if watch[2] is None:
                _watch(watch, seconds)
            awaitable = yield from _resume(step, pending)
        if awaitable is None:
            return None


@types.coroutine
def _resume(step: Any, pending: Any) -> Generator[Any, Any, Any]:
    """The rest of ``step``, an awaitable's iterator that has yielded ``pending``: every value
    the task sends or throws is passed through, as ``yield from`` does (which would step it
    once more first)."""
    try:
        while True:
            try:
                sent = yield pending
            except GeneratorExit:
                step.close()
                raise
            except BaseException as exc:  # noqa: BLE001 - handed to the awaited step
                pending = step.throw(exc)
            else:
                pending = step.send(sent)
    except StopIteration as stop:
        return stop.value


def _watch(entry: list[Any], seconds: float) -> None:
    """Register the running task to be cancelled ``seconds`` after ``entry[4]`` (when the run
    began, by time.monotonic)."""
    global _last
    loop = asyncio.get_running_loop()
    dog = _last
    if dog is None or dog.loop is not loop:
        dog = _watchdogs.get(loop)
        if dog is None:
            dog = _watchdogs[loop] = _Watchdog(loop)
        _last = dog
    task = asyncio.current_task()
    now = loop.time()
    # The loop's clock may differ from time.monotonic: the run's start is carried over to it.
    entry[4] = now - (_monotonic() - entry[4])
    entry[0] = deadline = entry[4] + seconds
    entry[2], entry[3] = dog, task
    dog.running[task] = entry  # type: ignore[index]
    if deadline < dog.when:
        dog._schedule(deadline)


def _unwatch(entry: list[Any]) -> None:
    if entry[2] is not None and not entry[1]:
        entry[2].running.pop(entry[3], None)


def _raise_if_timed_out(entry: list[Any], write_timeout_ms: int) -> None:
    if not entry[1]:
        return
    task = entry[3]
    if task is not None:
        task.uncancel()
    elapsed = int((entry[2].loop.time() - entry[4]) * 1000)
    raise WriteTimeoutError(f"Transaction timed out after {elapsed}ms (limit {write_timeout_ms}ms)") from None


def _guarded(func: Callable[..., Any], inputs: list[str], outputs: list[str], strict: bool) -> Callable[..., Any]:
    """``func`` called with a guard around the context it is given; a coroutine function stays one."""

    def guard(ctx: ProcessContext) -> ContextGuard:
        return ContextGuard(ctx, inputs, outputs, tx=ctx.tx, strict_guards=strict)

    if _process_kind(func) == _COROUTINE:

        @functools.wraps(func)
        async def run_async(ctx: ProcessContext) -> Any:
            return await func(guard(ctx))

        return run_async

    @functools.wraps(func)
    def run(ctx: ProcessContext) -> Any:
        return func(guard(ctx))

    return run


@contextlib.contextmanager
def elevated(guard: ContextGuard) -> Iterator[ContextGuard]:
    """Lift ``guard``'s restrictions for the duration of the block (an administrative step).

    Within the block the guard acts with administrative rights; it is lowered again on the way
    out, also when the block raises.
    """
    guard._elevate(True)
    try:
        yield guard
    finally:
        guard._elevate(False)
