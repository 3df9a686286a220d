"""SignalHub and SignalReceiver: broadcast, lag, close, blocking and asyncio receives."""

import asyncio
import contextvars
import gc
import textwrap
import threading
import time
from collections.abc import AsyncIterator, Awaitable

import pytest

from norva_core import SignalHub
from tests.conftest import run_python


def test_publish_counts_live_receivers_and_drops_without_any() -> None:
    hub = SignalHub()
    assert hub.publish("lost") == 0
    a, b = hub.subscribe(), hub.subscribe()
    assert hub.publish("hello") == 2
    assert a.recv() == "hello" and b.recv() == "hello"
    del a
    gc.collect()
    assert hub.publish("again") == 1
    assert b.recv() == "again"


def test_messages_before_subscribe_are_not_seen() -> None:
    hub = SignalHub()
    early = hub.subscribe()
    hub.publish("first")
    late = hub.subscribe()
    hub.publish("second")
    assert late.recv() == "second"
    assert early.recv() == "first" and early.recv() == "second"


def test_lag_reports_missed_messages_and_resumes_at_the_oldest() -> None:
    hub = SignalHub()
    rx = hub.subscribe()
    for i in range(130):
        hub.publish(f"m{i}")
    with pytest.raises(RuntimeError, match="^Channel Lagged: missed 2 messages$"):
        rx.recv()
    assert [rx.recv() for _ in range(128)] == [f"m{i}" for i in range(2, 130)]


def test_close_after_the_last_sender_drains_then_fails() -> None:
    hub = SignalHub()
    rx = hub.subscribe()
    hub.publish("a")
    hub.publish("b")
    del hub
    gc.collect()
    assert rx.recv() == "a" and rx.recv() == "b"
    for _ in range(2):
        with pytest.raises(StopAsyncIteration, match="^Channel Closed$"):
            rx.recv()


def test_blocking_recv_releases_the_interpreter_lock() -> None:
    hub = SignalHub()
    rx = hub.subscribe()
    got = []
    t = threading.Thread(target=lambda: got.append(rx.recv()))
    t.start()
    time.sleep(0.05)  # the receiver is waiting; this thread must still run
    hub.publish("wake")
    t.join(5)
    assert got == ["wake"]


def test_two_receives_on_one_receiver_share_its_position() -> None:
    hub = SignalHub()
    rx = hub.subscribe()
    out = []
    ts = [threading.Thread(target=lambda: out.append(rx.recv())) for _ in range(2)]
    for t in ts:
        t.start()
    time.sleep(0.05)
    hub.publish("x")
    hub.publish("y")
    for t in ts:
        t.join(5)
    assert sorted(out) == ["x", "y"]


def test_recv_async_receives_and_cancellation_consumes_nothing() -> None:
    async def main() -> None:
        hub = SignalHub()
        rx = hub.subscribe()
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(rx.recv_async(), timeout=0.1)
        pending = rx.recv_async()
        pending.cancel()
        hub.publish("kept")
        assert await rx.recv_async() == "kept"
        waiter = asyncio.ensure_future(rx.recv_async())
        await asyncio.sleep(0)
        hub.publish("later")
        assert await waiter == "later"

    asyncio.run(main())


def test_recv_async_reports_lag_and_close() -> None:
    async def main() -> None:
        hub = SignalHub()
        rx = hub.subscribe()
        for i in range(129):
            hub.publish(str(i))
        with pytest.raises(RuntimeError, match="missed 1 messages"):
            await rx.recv_async()
        assert await rx.recv_async() == "1"
        for _ in range(127):
            await rx.recv_async()
        waiting = asyncio.ensure_future(rx.recv_async())
        await asyncio.sleep(0)
        del hub
        gc.collect()
        with pytest.raises(StopAsyncIteration, match="Channel Closed"):
            await waiting

    asyncio.run(main())


def test_many_async_receivers_wait_without_threads() -> None:
    async def main() -> None:
        hub = SignalHub()
        receivers = [hub.subscribe() for _ in range(500)]
        before = threading.active_count()
        tasks = [asyncio.ensure_future(r.recv_async()) for r in receivers]
        await asyncio.sleep(0.01)
        assert threading.active_count() == before
        hub.publish("all")
        assert await asyncio.gather(*tasks) == ["all"] * 500

    asyncio.run(main())


def test_publish_from_a_thread_reaches_an_async_receiver() -> None:
    async def main() -> None:
        hub = SignalHub()
        rx = hub.subscribe()
        fut = rx.recv_async()
        threading.Thread(target=hub.publish, args=("from thread",)).start()
        assert await asyncio.wait_for(fut, 5) == "from thread"

    asyncio.run(main())


def test_a_loop_with_futures_of_its_own_class_and_a_publisher_thread_do_not_deadlock() -> None:
    # The futures' done() is Python code, which lets the publisher thread run: it must never find
    # the channel locked while a completion asks a future. A deadlock stops the whole interpreter,
    # so the run is a process of its own.
    r = run_python(
        textwrap.dedent("""
        import asyncio, threading, time
        from norva_core import SignalHub

        class ChattyFuture(asyncio.Future):
            def done(self):
                time.sleep(0.0001)
                return super().done()

        class Loop(asyncio.SelectorEventLoop):
            def create_future(self):
                return ChattyFuture(loop=self)

        hub = SignalHub()
        receivers = [hub.subscribe() for _ in range(8)]
        stop = threading.Event()

        def publish():  # slower than the receivers, whose completions then find nothing and park
            while not stop.is_set():
                hub.publish("m")
                time.sleep(0.002)

        async def main():
            publisher = threading.Thread(target=publish)
            publisher.start()
            got = 0
            for _ in range(100):
                results = await asyncio.gather(*(rx.recv_async() for rx in receivers), return_exceptions=True)
                assert all(r == "m" or isinstance(r, RuntimeError) for r in results), results  # or lagged
                got += results.count("m")
            stop.set()
            publisher.join()
            return got

        print(Loop().run_until_complete(main()) > 0)
    """)
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["True"]


def test_recv_async_needs_a_running_loop_and_arguments_are_checked() -> None:
    hub = SignalHub()
    rx = hub.subscribe()
    with pytest.raises(RuntimeError, match="no running event loop"):
        rx.recv_async()
    with pytest.raises(TypeError, match="argument 'msg': 'int' object cannot be converted to 'PyString'"):
        hub.publish(1)  # type: ignore[arg-type]  # a wrong type, on purpose
    with pytest.raises(TypeError, match="No constructor defined for SignalReceiver"):
        type(rx)()


def test_a_waiting_message_answers_recv_async_at_once_in_every_awaiting_form() -> None:
    async def wait(fut: "asyncio.Future[str]") -> str:
        done, _ = await asyncio.wait({fut})
        return done.pop().result()

    forms = [
        lambda f: f,
        lambda f: asyncio.wait_for(f, 5),
        lambda f: asyncio.ensure_future(f),
        lambda f: asyncio.shield(f),
        wait,
    ]

    async def main() -> None:
        hub = SignalHub()
        rx = hub.subscribe()
        for i, form in enumerate(forms):
            hub.publish(f"m{i}")
            fut = rx.recv_async()
            assert fut.done() and fut.result() == f"m{i}"  # no turn of the loop was needed
            assert await form(fut) == f"m{i}"
        hub.publish("x")
        hub.publish("y")
        assert list(await asyncio.gather(rx.recv_async(), rx.recv_async())) == ["x", "y"]

    asyncio.run(main())


def test_a_message_received_at_once_is_a_done_future_to_asyncio() -> None:
    # Answered at once, a receive is a settled future of asyncio's duck-typed kind: it answers what
    # a done asyncio.Future answers, runs its callbacks on the loop, and can be awaited again.
    who: contextvars.ContextVar[str] = contextvars.ContextVar("who", default="caller")

    async def main() -> None:
        hub = SignalHub()
        rx = hub.subscribe()
        hub.publish("go")
        fut = rx.recv_async()
        assert asyncio.isfuture(fut) and fut.get_loop() is asyncio.get_running_loop()
        assert (fut.done(), fut.cancelled(), fut.cancel(), fut.exception(), fut.result()) == (
            True,
            False,
            False,
            None,
            "go",
        )
        assert repr(fut) == "<ReceivedSignal finished result='go'>"
        seen: list[object] = []
        elsewhere = contextvars.copy_context()
        elsewhere.run(who.set, "elsewhere")
        fut.add_done_callback(lambda f: seen.append((f.result(), who.get())), context=elsewhere)
        fut.add_done_callback(lambda f: seen.append((f.result(), who.get())))
        assert fut.remove_done_callback(print) == 0 and seen == []  # callbacks wait for the loop
        await asyncio.sleep(0)
        assert seen == [("go", "elsewhere"), ("go", "caller")]
        with pytest.raises(asyncio.InvalidStateError, match="invalid state"):
            fut.set_result("again")
        with pytest.raises(asyncio.InvalidStateError, match="invalid state"):
            fut.set_exception(RuntimeError())
        assert [await fut, await fut] == ["go", "go"]
        assert [c async for c in _completed(fut)] == ["go"]

    asyncio.run(main())


async def _completed(fut: Awaitable[str]) -> AsyncIterator[str]:
    for c in asyncio.as_completed([fut]):
        yield await c


def test_recv_async_answers_in_the_order_of_the_calls() -> None:
    # A receive still waiting for its completion keeps its turn: a later receive on the same
    # receiver does not take the message meant for it.
    async def main() -> None:
        hub = SignalHub()
        rx, other = hub.subscribe(), hub.subscribe()
        first = rx.recv_async()  # nothing there: parks
        hub.publish("a")
        hub.publish("b")
        second = rx.recv_async()
        assert other.recv_async().result() == "a"  # another receiver is not held up
        assert [await first, await second] == ["a", "b"]
        hub.publish("c")
        assert rx.recv_async().result() == "c"  # nothing pending any more: at once again

    asyncio.run(main())


def test_reprs_show_receivers_sent_messages_and_positions() -> None:
    hub = SignalHub()
    assert repr(hub) == "<SignalHub receivers=0 sent=0>"
    hub.publish("dropped")  # no receiver: not sent
    a, b = hub.subscribe(), hub.subscribe()
    hub.publish("x")
    hub.publish("y")
    assert a.recv() == "x"
    assert (repr(hub), repr(a), repr(b)) == (
        "<SignalHub receivers=2 sent=2>",
        "<SignalReceiver position=1 pending=1>",
        "<SignalReceiver position=0 pending=2>",
    )
    del b
    gc.collect()
    assert repr(hub) == "<SignalHub receivers=1 sent=2>"
    for _ in range(200):  # far behind the window: pending counts every unread message
        hub.publish("z")
    assert repr(a) == "<SignalReceiver position=1 pending=201>"
    del hub
    gc.collect()
    assert repr(a) == "<SignalReceiver position=1 pending=201 closed>"
