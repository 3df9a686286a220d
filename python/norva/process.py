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

import contextlib
import functools
import inspect
from collections.abc import Callable, Iterable, Iterator
from typing import Any

from norva_core import ContextGuard

from norva.guards import _current_tx

__all__ = ["elevated", "run_process"]


async def run_process(
    engine: Any,
    name: str,
    func: Callable[..., Any],
    write_timeout_ms: int = 5000,
    *,
    inputs: Iterable[str] | None = None,
    outputs: Iterable[str] | None = None,
    strict: bool = False,
) -> Any:
    """Run ``func`` as the process ``name`` under a new transaction of ``engine``.

    ``func`` is called with a :class:`norva_core.ProcessContext` on the engine's current state. A
    coroutine function is awaited on the running loop; a plain function runs on the loop's
    default executor (``asyncio.to_thread``), so it may block without stalling other processes.
    The transaction is committed when the process returns, and its result is returned.

    With ``inputs`` or ``outputs`` (paths such as ``"domain.orders"``) the process gets a
    :class:`norva_core.ContextGuard` around its context instead: it may read only what it
    declared and write only its outputs. ``strict`` also closes private names and refuses inputs
    in the Signal and Meta zones.
    """
    if inputs is not None or outputs is not None:
        func = _guarded(func, list(inputs or ()), list(outputs or ()), strict)
    tx = engine.transaction(write_timeout_ms)
    token = _current_tx.set(tx)
    try:
        with tx:
            return await engine.execute_process_async(name, func, tx)
    finally:
        _current_tx.reset(token)


def _guarded(func: Callable[..., Any], inputs: list[str], outputs: list[str], strict: bool) -> Callable[..., Any]:
    """``func`` called with a guard around the context it is given; a coroutine function stays one."""

    def guard(ctx: Any) -> ContextGuard:
        return ContextGuard(ctx, inputs, outputs, tx=ctx.tx, strict_guards=strict)

    if inspect.iscoroutinefunction(func):

        @functools.wraps(func)
        async def run_async(ctx: Any) -> Any:
            return await func(guard(ctx))

        return run_async

    @functools.wraps(func)
    def run(ctx: Any) -> Any:
        return func(guard(ctx))

    return run


@contextlib.contextmanager
def elevated(guard: Any) -> Iterator[Any]:
    """Lift ``guard``'s restrictions for the duration of the block (an administrative step).

    Within the block the guard acts with administrative rights; it is lowered again on the way
    out, also when the block raises.
    """
    guard._elevate(True)
    try:
        yield guard
    finally:
        guard._elevate(False)
