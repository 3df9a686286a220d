"""Delivering committed messages from an event loop: ``await engine.process_outbox_async()``.

The same rules as ``engine.process_outbox()``: messages are handed to the worker in commit order,
each at least once; a delivery that raises puts the message back in front of the undelivered
rest and the error propagates, and at its third failure the message becomes a dead letter
instead. What differs: the worker may be a coroutine function (what it returns is awaited on the
loop), and the loop never waits on the engine: the messages are taken at once, and the worker
runs with the engine free for every other thread and task. Asynchronous dispatches of one engine
take turns (a fair line shared by every thread and loop), so their deliveries never interleave.
A dispatch that is cancelled while a delivery is awaited puts that message and the rest back
without counting a failure.
"""

from __future__ import annotations

import asyncio
import inspect
import weakref

from norva.process import _Turns, _turns_of
from norva_core import NorvaEngine, OutboxMsg

__all__ = ["process_outbox_async"]

_dispatches: weakref.WeakKeyDictionary[NorvaEngine, _Turns] = weakref.WeakKeyDictionary()


async def deliver(worker: object, message: OutboxMsg) -> None:
    """Hand ``message`` to ``worker``, awaiting what it returns when that is awaitable."""
    result = worker(message)  # type: ignore[operator]
    if result is not None and inspect.isawaitable(result):
        await result


async def process_outbox_async(engine: NorvaEngine) -> None:
    """Dispatch the engine outbox of ``engine`` (see the module's text); what
    ``NorvaEngine.process_outbox_async`` runs."""
    turns = _turns_of(engine, _dispatches)
    await turns.acquire()
    try:
        worker, batch = engine._take_outbox()
        if worker is None:
            return  # without a worker the messages wait for one
        for i, message in enumerate(batch):
            try:
                await deliver(worker, message)
            except asyncio.CancelledError:
                engine._give_back(batch[i:], False)
                raise
            except BaseException:
                engine._give_back(batch[i:], True)
                raise
    finally:
        turns.release()
