"""Threads beside the event loop: a dispatcher thread, runs on several loops, hot keys, and
asynchronous delivery, in memory and on stored chains. Each case has a model of its outcome:
counts that must match, every message delivered (exactly once in memory, at least once with none
lost on a store)."""

from __future__ import annotations

import asyncio
import threading
import time
from collections import Counter
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest

import norva
import norva.store
from norva_core import NorvaEngine, OutboxMsg, ProcessContext, State


@pytest.fixture(params=["memory", "sqlite", "postgresql"])
def fresh(request: pytest.FixtureRequest, tmp_path: Path) -> Iterator[Callable[[], NorvaEngine]]:
    """A maker of engines holding {"domain": {"counter": 0}}, each on a chain of its own."""
    if request.param == "memory":

        def memory() -> NorvaEngine:
            e = NorvaEngine()
            e.commit_state(State(data={"domain": {"counter": 0}}, version=1))
            return e

        yield memory
        return
    location = request.getfixturevalue("postgres_db") if request.param == "postgresql" else str(tmp_path / "t.db")
    names = iter(range(100))
    with norva.store.open(location) as store:

        def stored() -> NorvaEngine:
            e = store.engine(f"c{next(names)}")
            e.commit_state(State(data={"domain": {"counter": 0}}, version=1))
            return e

        yield stored


async def increment(ctx: ProcessContext) -> None:
    n = ctx.domain.counter
    await asyncio.sleep(0)  # the others read the same value: most first attempts are refused
    ctx.domain.counter = n + 1


def counting(tag: str) -> Callable[[ProcessContext], Any]:
    async def run(ctx: ProcessContext) -> None:
        await increment(ctx)
        ctx.outbox.add(OutboxMsg("done", tag))

    return run


def exactly_once(engine: NorvaEngine) -> bool:
    return type(engine) is NorvaEngine  # a store delivers at least once


@pytest.mark.parametrize("threads", [1, 4], ids=["one loop", "four threads with a loop each"])
def test_a_dispatcher_thread_beside_conflicting_runs(fresh: Callable[[], NorvaEngine], threads: int) -> None:
    engine = fresh()
    delivered: Counter[str] = Counter()
    engine.attach_worker(lambda m: delivered.update([m.payload]))
    errors: list[BaseException] = []
    stop = threading.Event()

    def dispatch() -> None:
        while not stop.is_set():
            try:
                engine.process_outbox()
            except BaseException as e:  # noqa: BLE001 - the model counts them
                errors.append(e)
            time.sleep(0.002)

    tags = [f"r{i}" for i in range(120)]

    def runs(part: list[str]) -> None:
        async def main() -> None:
            await asyncio.gather(*(norva.run_process(engine, "inc", counting(t)) for t in part))

        try:
            asyncio.run(main())
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    dispatcher = threading.Thread(target=dispatch)
    dispatcher.start()
    loops = [threading.Thread(target=runs, args=(tags[i::threads],)) for i in range(threads)]
    for t in loops:
        t.start()
    for t in loops:
        t.join()
    stop.set()
    dispatcher.join()
    engine.process_outbox()
    assert errors == []
    assert engine.state.data["domain"]["counter"] == len(tags)
    assert set(delivered) == set(tags)
    if exactly_once(engine):
        assert set(delivered.values()) == {1}


def test_a_hot_key_finishes_under_the_defaults(fresh: Callable[[], NorvaEngine]) -> None:
    engine = fresh()

    async def gathered() -> None:
        await asyncio.gather(*(norva.run_process(engine, "inc", increment) for _ in range(300)))

    asyncio.run(gathered())
    assert engine.state.data["domain"]["counter"] == 300

    engine = fresh()

    def plain(ctx: ProcessContext) -> None:
        ctx.domain.counter = ctx.domain.counter + 1

    def thread() -> None:
        for _ in range(25):
            asyncio.run(norva.run_process(engine, "plain", plain))

    threads = [threading.Thread(target=thread) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert engine.state.data["domain"]["counter"] == 200


def test_a_bounded_run_still_gives_up_and_the_line_moves_on() -> None:
    engine = NorvaEngine()
    engine.commit_state(State(data={"domain": {"counter": 0}}, version=1))

    async def main() -> list[Any]:
        return await asyncio.gather(
            *(norva.run_process(engine, "inc", increment, retries=0) for _ in range(20)),
            *(norva.run_process(engine, "inc", increment) for _ in range(20)),
            return_exceptions=True,
        )

    results = asyncio.run(main())
    refused = [r for r in results[:20] if isinstance(r, norva.ConflictError)]
    assert refused and all(r is None for r in results[20:])
    assert engine.state.data["domain"]["counter"] == 40 - len(refused)


def test_threads_wait_for_each_other_and_only_the_same_thread_is_refused() -> None:
    engine = NorvaEngine()
    inside, release = threading.Event(), threading.Event()

    class SlowSchema:
        @staticmethod
        def model_validate(data: Any) -> Any:
            if data.get("slow"):
                inside.set()
                release.wait(10)
            return data

    engine.set_schema(SlowSchema)
    committer = threading.Thread(target=engine.compare_and_swap, args=(0,), kwargs={"data": {"slow": 1}})
    committer.start()
    assert inside.wait(10)  # the thread holds the engine exclusively, inside its schema
    done: list[str] = []

    def shared_access() -> None:
        engine.set_strict_cas(False)  # shared access: waits for the commit instead of failing
        done.append("ok")

    reader = threading.Thread(target=shared_access)
    reader.start()
    time.sleep(0.05)
    assert done == []
    release.set()
    committer.join()
    reader.join()
    assert done == ["ok"] and engine.state.data == {"slow": 1}


def test_asynchronous_delivery_awaits_a_coroutine_worker_in_order_with_the_failure_rules(
    fresh: Callable[[], NorvaEngine],
) -> None:
    engine = fresh()
    delivered: list[str] = []
    failures: Counter[str] = Counter()

    async def worker(msg: OutboxMsg) -> None:
        await asyncio.sleep(0)
        if msg.payload == "bad":
            failures.update(["bad"])
            raise ValueError("refused")
        delivered.append(msg.payload)

    engine.attach_worker(worker)
    with pytest.raises(TypeError, match="process_outbox_async"):  # the plain dispatch cannot await it
        engine.outbox.add(OutboxMsg("m", "early"))
        engine.process_outbox()

    async def commit(payloads: list[str]) -> None:
        async def queue(ctx: ProcessContext) -> None:
            for p in payloads:
                ctx.outbox.add(OutboxMsg("m", p))

        await norva.run_process(engine, "queue", queue)

    async def main() -> None:
        await commit(["a", "bad", "b"])
        for _ in range(3):
            with pytest.raises(ValueError, match="refused"):
                await engine.process_outbox_async()
        await engine.process_outbox_async()

    asyncio.run(main())
    assert delivered == ["early", "a", "b"] and failures["bad"] == 3
    dead = engine.dead_letters.drain() if exactly_once(engine) else engine.dead_messages()  # type: ignore[attr-defined]
    assert [m.payload for m in dead] == ["bad"]


def test_async_for_over_a_receiver_ends_where_recv_async_does() -> None:
    from norva_core import SignalHub

    async def main() -> list[str]:
        hub = SignalHub()
        rx = hub.subscribe()
        hub.publish("one")
        hub.publish("two")
        del hub  # the hub gone: the receiver ends once its messages are taken
        return [text async for text in rx]

    assert asyncio.run(main()) == ["one", "two"]
