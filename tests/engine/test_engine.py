"""The engine's slots and outboxes, and the conflict manager that paces writers."""

import collections
import gc
import threading
import weakref
from collections.abc import Callable
from typing import Any

import pytest

import norva_core
from norva_core import ConflictManager, NorvaEngine, OutboxMsg, State, Transaction

# ---- ConflictManager ---------------------------------------------------------------------------


def test_backoff_doubles_with_jitter_then_promotes_a_vip() -> None:
    cm = ConflictManager()
    ranges = [(1, 2), (3, 4), (6, 9), (12, 19), (25, 38)]
    for lo, hi in ranges:
        d = cm.report_conflict("a")
        assert d.should_retry and lo <= d.wait_ms <= hi
    assert cm.get_failure_count("a") == 5
    promoted = cm.report_conflict("a")
    assert (promoted.should_retry, promoted.wait_ms) == (True, 1)
    assert cm.is_blocked() and cm.is_blocked("b") and not cm.is_blocked("a")
    assert cm.report_conflict("a").wait_ms == 1  # the holder keeps the short answer

    other = cm.report_conflict("b")
    assert (other.wait_ms, cm.get_failure_count("b")) == (50, 0)
    assert repr(other) == "RetryDecision(retry=true, wait=50ms)"

    cm.report_success("a")
    assert cm.get_failure_count("a") == 0 and not cm.is_blocked(None)
    assert 1 <= cm.report_conflict("b").wait_ms <= 2  # b counts again from zero


def test_backoff_limits() -> None:
    assert ConflictManager(max_retries=0).report_conflict("x").wait_ms == 1
    capped = ConflictManager(max_retries=20, base_backoff_ms=1)
    waits = [capped.report_conflict("k").wait_ms for _ in range(15)]
    assert all(819 <= w <= 1228 for w in waits[10:])  # 1024 at most, times the jitter
    # A base so large that shifting it would overflow saturates instead of wrapping to a tiny wait.
    huge = ConflictManager(base_backoff_ms=2**63)
    huge.report_conflict("k")
    assert huge.report_conflict("k").wait_ms >= int(0.8 * (2**64 - 1)) - 2**12


def test_conflict_manager_argument_errors_and_texts() -> None:
    with pytest.raises(OverflowError):
        ConflictManager(max_retries=-1)
    with pytest.raises(OverflowError):
        ConflictManager(max_retries=2**32)
    with pytest.raises(TypeError, match="argument 'key': 'int' object cannot be converted to 'PyString'"):
        ConflictManager().report_conflict(1)  # type: ignore[arg-type]  # a wrong type, on purpose
    with pytest.raises(TypeError, match="No constructor defined for RetryDecision"):
        norva_core.RetryDecision()
    assert ConflictManager.__text_signature__ == "(max_retries=5, base_backoff_ms=2)"
    assert ConflictManager.is_blocked.__text_signature__ == "($self, requester=None)"  # type: ignore[attr-defined]  # set on built-in methods
    assert ConflictManager.__doc__ == "Manages conflict resolution policies (Backoff, Priority)"


# ---- NorvaEngine -------------------------------------------------------------------------------


def test_new_engine(engine: NorvaEngine) -> None:
    assert engine.state.version == 0 and engine.state.data == {}
    assert engine.outbox.len() == 0 and engine.process_outbox() is None  # type: ignore[func-returns-value]  # the None is what is checked
    assert engine.outbox is not engine.outbox
    with pytest.raises(TypeError):
        NorvaEngine(1)  # type: ignore[call-arg]  # a wrong call, on purpose


def test_commit_state_installs_any_state(engine: NorvaEngine) -> None:
    s = State(data={"a": 1}, version=7)
    engine.commit_state(s)
    assert engine.state is s
    older = State(version=3)
    engine.commit_state(older)  # no version comparison here
    assert engine.state is older
    with pytest.raises(TypeError, match="argument 'state': 'dict' object cannot be converted to 'State'"):
        engine.commit_state({})  # type: ignore[arg-type]  # a wrong type, on purpose
    assert engine.state is older


@pytest.mark.parametrize(
    "name, text",
    [
        ("set_audit_system", "($self, audit)"),
        ("set_strict_guards", "($self, enabled)"),
        ("set_strict_cas", "($self, enabled)"),
        ("set_schema", "($self, schema)"),
        ("report_conflict", "($self, process_name)"),
        ("report_success", "($self, process_name)"),
        ("transaction", "($self, write_timeout_ms=5000)"),
        ("commit_state", "($self, state)"),
        ("attach_worker", "($self, worker)"),
        ("process_outbox", "($self)"),
    ],
)
def test_engine_signatures(name: str, text: str) -> None:
    assert getattr(NorvaEngine, name).__text_signature__ == text


def test_setters_convert_and_forward(engine: NorvaEngine) -> None:
    with pytest.raises(TypeError, match="argument 'enabled'"):
        engine.set_strict_cas(1)  # type: ignore[arg-type]  # a wrong type, on purpose
    engine.set_strict_guards(True)
    engine.set_audit_system(object())
    assert 1 <= engine.report_conflict("p").wait_ms <= 2
    engine.report_success("p")


def test_engine_subclass_overrides_are_honoured_by_transactions() -> None:
    seen: list[int] = []

    class Engine(NorvaEngine):
        def commit_state(self, state: State) -> None:
            seen.append(state.version)
            super().commit_state(state)

    e = Engine()
    with e.transaction() as tx:
        tx.update(data={"a": 1})
    assert seen == [1] and e.state.data == {"a": 1}


# ---- outboxes and dispatch ---------------------------------------------------------------------


def queue(tx: Transaction, *topics: str) -> None:
    for t in topics:
        tx.outbox.add(OutboxMsg(t, {"t": t}))


def test_outbox_msg_and_collector() -> None:
    payload = object()
    m = OutboxMsg("t", payload)
    assert (m.topic, m.payload) == ("t", payload)
    with pytest.raises(TypeError, match="argument 'topic'"):
        OutboxMsg(1, None)  # type: ignore[arg-type]  # a wrong type, on purpose
    with pytest.raises(TypeError, match="No constructor defined for OutboxCollector"):
        norva_core.OutboxCollector()
    e = NorvaEngine()
    a, b = e.outbox, e.outbox
    a.add(m)
    assert a.len() == b.len() == 1
    drained = b.drain()
    assert [(x.topic, x.payload) for x in drained] == [("t", payload)] and drained[0] is not m
    assert a.drain() == [] and a.len() == 0
    with pytest.raises(TypeError, match="argument 'msg': 'str' object cannot be converted to 'OutboxMsg'"):
        a.add("t")  # type: ignore[arg-type]  # a wrong type, on purpose


def test_messages_move_on_clean_exit_in_commit_order(engine: NorvaEngine) -> None:
    dispatched: list[str] = []
    engine.attach_worker(lambda msg: dispatched.append(msg.topic))
    for topic in ("first", "second"):
        with engine.transaction() as tx:
            queue(tx, topic)
    with pytest.raises(ZeroDivisionError):
        with engine.transaction() as tx:
            queue(tx, "abandoned")
            _ = 1 / 0
    assert tx.outbox.len() == 1  # kept by the abandoned transaction, never dispatched
    with pytest.raises(ZeroDivisionError):
        with engine.transaction() as tx:
            queue(tx, "flushed")
            tx.flush_outbox()
            _ = 1 / 0
    engine.process_outbox()
    assert dispatched == ["first", "second", "flushed"]


def test_without_a_worker_messages_wait(engine: NorvaEngine) -> None:
    engine.outbox.add(OutboxMsg("kept", 1))
    engine.process_outbox()
    assert engine.outbox.len() == 1
    got: list[Any] = []
    engine.attach_worker(got.append)
    engine.process_outbox()
    assert [m.topic for m in got] == ["kept"] and engine.outbox.len() == 0 and engine.dead_letters.len() == 0


def test_a_failed_message_stays_in_front_of_the_rest(engine: NorvaEngine) -> None:
    seen: list[str] = []

    def worker(msg: OutboxMsg) -> None:
        seen.append(msg.topic)
        if seen == ["a", "b"]:
            engine.outbox.add(OutboxMsg("late", None))  # arrives during the dispatch
            raise ValueError("bad message")

    engine.attach_worker(worker)
    for t in "abc":
        engine.outbox.add(OutboxMsg(t, None))
    with pytest.raises(ValueError, match="bad message"):
        engine.process_outbox()
    assert engine.outbox.len() == 3
    engine.process_outbox()
    assert seen == ["a", "b", "b", "c", "late"]
    assert engine.outbox.len() == 0 and engine.dead_letters.len() == 0


def flaky(failures: int, delivered: list[str]) -> Callable[[OutboxMsg], None]:
    """A worker that raises on the first `failures` deliveries of message "b"."""
    tries: collections.Counter[str] = collections.Counter()

    def worker(msg: OutboxMsg) -> None:
        tries[msg.topic] += 1
        if msg.topic == "b" and tries["b"] <= failures:
            raise ValueError(f"try {tries['b']}")
        delivered.append(msg.topic)

    return worker


@pytest.mark.parametrize(
    "failures, errors, delivered, dead",
    [
        (1, ["try 1"], ["a", "b", "c"], []),
        (2, ["try 1", "try 2"], ["a", "b", "c"], []),
        (3, ["try 1", "try 2", "try 3"], ["a", "c"], ["b"]),
        (9, ["try 1", "try 2", "try 3"], ["a", "c"], ["b"]),
    ],
)
def test_a_failing_delivery_is_retried_then_dead_lettered(
    failures: int, errors: list[str], delivered: list[str], dead: list[str], engine: NorvaEngine
) -> None:
    got: list[Any] = []
    engine.attach_worker(flaky(failures, got))
    for t in "abc":
        engine.outbox.add(OutboxMsg(t, {"t": t}))
    raised: list[str] = []
    for _ in range(4):
        try:
            engine.process_outbox()
            break
        except ValueError as exc:
            raised.append(str(exc))
        # Until its third failure the message waits in front of the rest; then it is a dead letter.
        assert (engine.outbox.len(), engine.dead_letters.len()) == ((2, 0) if len(raised) < 3 else (1, 1))
    assert raised == errors
    assert got == delivered and engine.outbox.len() == 0
    assert [(m.topic, m.payload) for m in engine.dead_letters.drain()] == [(t, {"t": t}) for t in dead]


def test_a_worker_that_is_not_callable_fails_each_delivery(engine: NorvaEngine) -> None:
    engine.attach_worker(None)
    for t in "ab":
        engine.outbox.add(OutboxMsg(t, None))
    for _ in range(3):
        with pytest.raises(TypeError, match="not callable"):
            engine.process_outbox()
    assert [m.topic for m in engine.dead_letters.drain()] == ["a"] and engine.outbox.len() == 1
    got: list[Any] = []
    engine.attach_worker(got.append)
    engine.process_outbox()
    assert [m.topic for m in got] == ["b"]


def test_dead_letters_are_seen_by_the_garbage_collector() -> None:
    e = NorvaEngine()
    assert isinstance(e.dead_letters, norva_core.OutboxCollector) and e.dead_letters is not e.dead_letters
    e.attach_worker(None)
    e.outbox.add(OutboxMsg("cycle", e))
    for _ in range(3):
        with pytest.raises(TypeError):
            e.process_outbox()
    assert e.dead_letters.len() == 1
    ref = weakref.ref(e)
    del e
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize(
    "reenter, error, left",
    [
        (lambda e: (e.outbox.add(OutboxMsg("again", None)), e.process_outbox()), "Worker slot re-entered", ["again"]),
        (lambda e: e.attach_worker(print), "Worker slot re-entered", []),
        (lambda e: e.commit_state(State()), "Already borrowed", []),
    ],
)
def test_worker_reentry_fails_instead_of_deadlocking(
    reenter: Callable[[NorvaEngine], object], error: str, left: list[str], engine: NorvaEngine
) -> None:
    errors: list[str] = []

    def worker(msg: OutboxMsg) -> None:
        try:
            reenter(engine)
        except RuntimeError as exc:
            errors.append(str(exc))

    engine.attach_worker(worker)
    engine.outbox.add(OutboxMsg("m", None))
    engine.process_outbox()
    assert len(errors) == 1 and errors[0].startswith(error)
    assert [m.topic for m in engine.outbox.drain()] == left  # a refused dispatch takes nothing


def test_a_thread_waiting_for_the_worker_slot_does_not_hold_the_interpreter_lock(engine: NorvaEngine) -> None:
    in_worker = threading.Event()
    other_done: list[bool] = []

    def worker(msg: OutboxMsg) -> None:
        in_worker.set()
        # The other thread now blocks on the worker slot; if it held the interpreter lock while
        # waiting, this thread could not get back from the sleep.
        threading.Event().wait(0.1)

    engine.attach_worker(worker)
    engine.outbox.add(OutboxMsg("m", None))
    t = threading.Thread(target=lambda: (in_worker.wait(), engine.attach_worker(print), other_done.append(True)))  # type: ignore[func-returns-value]  # the None is what is checked
    t.start()
    engine.process_outbox()
    t.join(10)
    assert other_done == [True]


def test_engine_repr_shows_version_and_outbox_length_even_during_a_commit() -> None:
    seen: list[str] = []

    class Schema:
        @staticmethod
        def model_validate(data: dict[str, Any]) -> None:
            seen.append(repr(engine))  # the commit is under way: the previous version shows

    class Sub(NorvaEngine):
        pass

    engine = NorvaEngine()
    assert repr(engine) == "<NorvaEngine version=0 outbox=0>"
    engine.set_schema(Schema)
    for n in range(2):
        with engine.transaction() as tx:
            tx.update(data={"n": n})
            tx.outbox.add(OutboxMsg("t", n))
    engine.compare_and_swap(2, data={"n": 3})
    assert seen == [f"<NorvaEngine version={v} outbox={v}>" for v in (0, 1)] + ["<NorvaEngine version=2 outbox=2>"]
    assert repr(engine) == "<NorvaEngine version=3 outbox=2>"
    engine.attach_worker(lambda msg: None)
    engine.process_outbox()
    assert repr(engine) == "<NorvaEngine version=3 outbox=0>"
    assert repr(Sub()) == "<NorvaEngine version=0 outbox=0>"
