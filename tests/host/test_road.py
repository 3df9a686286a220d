"""ProcessContext, execute_process_async and the host's run_process: one process run, end to end."""

import asyncio
import functools
import inspect
import sys
import threading
from collections.abc import Callable, Coroutine
from typing import Any, NoReturn, TypeVar

import pytest

import norva
from norva_core import NorvaEngine, OutboxMsg, ProcessContext, State, Transaction

T = TypeVar("T")


def engine_with(data: dict[str, object]) -> NorvaEngine:
    e = NorvaEngine()
    e.commit_state(State(data=data, version=0))
    return e


def run(coro: Coroutine[Any, Any, T]) -> T:
    return asyncio.run(coro)


# ---- ProcessContext ----------------------------------------------------------------------------


def test_context_fields_and_fall_through_to_the_state() -> None:
    state = State(data={"x": 1}, version=7)
    local = {"k": 1}
    ctx = ProcessContext(state, local)
    assert ctx.state is state and ctx.local is local
    assert ctx.tx is None and ctx.transaction is None
    assert (ctx.version, ctx.data) == (7, {"x": 1})  # attributes of the state
    assert all(getattr(ctx, name) is None for name in ("domain", "domain_ctx", "global", "global_ctx"))
    with pytest.raises(AttributeError, match="^'ProcessContext' object has no attribute 'nope'$"):
        _ = ctx.nope
    with pytest.raises(TypeError, match="argument 'state': 'dict' object cannot be converted to 'State'"):
        ProcessContext({}, {})  # type: ignore[arg-type]  # a wrong type, on purpose
    with pytest.raises(TypeError, match="argument 'local': .* 'PyDict'"):
        ProcessContext(state, [])  # type: ignore[arg-type]  # a wrong type, on purpose
    with pytest.raises(TypeError, match="argument 'tx': .* 'Transaction'"):
        ProcessContext(state, {}, object())  # type: ignore[arg-type]  # a wrong type, on purpose
    assert ProcessContext.__doc__.endswith("Ephemeral Context passed to Process")  # type: ignore[union-attr]  # it has a docstring
    assert ProcessContext.domain.__doc__.startswith("[FIX v3.3] Explicit Domain Getter")  # type: ignore[union-attr]  # it has a docstring


def test_outbox_handles_share_one_list() -> None:
    ctx = ProcessContext(State(), {})
    a, b = ctx.outbox, ctx.outbox
    assert a is not b
    a.add(OutboxMsg("t", 1))
    assert [m.topic for m in b.messages] == ["t"]


def test_a_context_with_a_transaction_queues_into_its_outbox() -> None:
    tx = NorvaEngine().transaction()
    ProcessContext(State(), {}, tx).outbox.add(OutboxMsg("t", 1))
    assert tx.outbox.len() == 1


def test_domain_proxies_with_and_without_a_transaction() -> None:
    state = State(data={"domain": {"counter": 0}, "global": {"g": 1}})
    ro = ProcessContext(state, {}).domain
    assert (ro.read_only, ro.capabilities, ro.path()) == (True, 15, "domain")
    assert ro.supervisor_target is state.data["domain"]
    tx = NorvaEngine().transaction()
    ctx = ProcessContext(state, {}, tx)
    rw = ctx.domain
    assert (rw.read_only, rw.capabilities, ctx.global_ctx.path()) == (False, 15, "global")
    assert ctx.domain.supervisor_target is rw.supervisor_target  # one copy per transaction and root key
    assert ProcessContext(state, {}, tx).domain.supervisor_target is rw.supervisor_target
    assert not tx.is_known_shadow(state.data["domain"])  # a plain copy, not a shadow


def test_root_writes_never_reach_the_committed_state_before_the_commit() -> None:
    e = engine_with({"domain": {"counter": 0, "rows": [1]}})
    committed = e.state
    tx = e.transaction()
    ctx = ProcessContext(committed, {}, tx)
    ctx.domain.counter = 1
    ctx.domain["rows"].append(2)
    assert committed.data["domain"] == {"counter": 0, "rows": [1]}  # abandoned: nothing leaked
    assert ctx.domain.counter == 1  # the process sees its own writes
    with tx:
        pass
    assert e.state.data["domain"] == {"counter": 1, "rows": [1, 2]}
    assert committed.data["domain"] == {"counter": 0, "rows": [1]}
    assert "domain" not in tx.get_delta_log()  # root-level writes stay precise: no whole-domain delta


def test_the_root_is_copied_shallowly() -> None:
    # A value that cannot be deep-copied may live in the domain; only what is read is shadowed.
    lock = threading.Lock()
    e = engine_with({"domain": {"lock": lock, "n": 0}})
    with e.transaction() as tx:
        ctx = ProcessContext(e.state, {}, tx)
        ctx.domain.n = 1
        assert ctx.domain.supervisor_target["lock"] is lock
    assert e.state.data["domain"]["n"] == 1 and e.state.data["domain"]["lock"] is lock


# ---- execute_process_async ---------------------------------------------------------------------


def test_coroutine_functions_are_returned_unawaited(engine: NorvaEngine) -> None:
    started: list[ProcessContext] = []

    async def proc(ctx: ProcessContext) -> str:
        started.append(ctx)
        return "done"

    coro = engine.execute_process_async("p", proc)
    assert asyncio.iscoroutine(coro) and started == []
    assert run(coro) == "done" and isinstance(started[0], ProcessContext)


def test_plain_functions_run_on_a_worker_thread_with_the_state_of_the_call() -> None:
    e = engine_with({"v": 1})
    seen: dict[str, Any] = {}

    def proc(ctx: ProcessContext) -> dict[str, Any]:
        seen["thread"] = threading.current_thread()
        seen["version"] = ctx.version
        return ctx.local

    awaitable = e.execute_process_async("p", proc)
    e.commit_state(State(version=9))  # later commits are not seen by the process
    assert run(awaitable) == {}
    assert seen["thread"] is not threading.main_thread() and seen["version"] == 0


def test_a_bad_transaction_is_refused_before_the_process_is_touched() -> None:
    called: list[ProcessContext] = []
    with pytest.raises(TypeError, match="^argument 'tx': 'int' object cannot be converted to 'Transaction'$"):
        NorvaEngine().execute_process_async("p", lambda ctx: called.append(ctx), 5)  # type: ignore[arg-type]  # a wrong type, on purpose
    with pytest.raises(TypeError, match="argument 'name'"):
        NorvaEngine().execute_process_async(1, print)  # type: ignore[arg-type]  # a wrong type, on purpose
    assert called == []


def test_messages_belong_to_the_transaction(engine: NorvaEngine) -> None:
    tx = engine.transaction()

    async def proc(ctx: ProcessContext) -> None:
        ctx.outbox.add(OutboxMsg("sent", 1))

    run(engine.execute_process_async("p", proc, tx))
    assert tx.outbox.len() == 1 and engine.outbox.len() == 0
    with tx:
        pass
    assert engine.outbox.len() == 1


# ---- the road: run_process ---------------------------------------------------------------------


@pytest.mark.parametrize("kind", ["coroutine", "plain"])
def test_a_process_commits_through_proxies(kind: str) -> None:
    e = engine_with({"domain": {"counter": 0, "rows": []}})

    def body(ctx: ProcessContext) -> str:
        ctx.domain.counter += 1
        ctx.domain["rows"].append({"id": 1})
        return "ok"

    async def coroutine(ctx: ProcessContext) -> str:
        return body(ctx)

    before = e.state
    assert run(norva.run_process(e, "p", coroutine if kind == "coroutine" else body)) == "ok"
    assert e.state.version == before.version + 1
    assert e.state.data["domain"] == {"counter": 1, "rows": [{"id": 1}]}
    assert norva.guards._current_tx.get() is None


def test_a_failing_process_changes_nothing() -> None:
    e = engine_with({"domain": {"counter": 0, "rows": [1]}})
    before = e.state

    async def proc(ctx: ProcessContext) -> NoReturn:
        ctx.domain.counter = 5
        ctx.domain["rows"].append(2)
        raise RuntimeError("boom")

    with pytest.raises(RuntimeError, match="boom"):
        run(norva.run_process(e, "p", proc))
    assert e.state is before and before.data["domain"] == {"counter": 0, "rows": [1]}


def test_a_write_the_process_saw_fail_is_not_committed() -> None:
    e = engine_with({"domain": {"rows": [1]}})

    async def proc(ctx: ProcessContext) -> None:
        rows = ctx.domain["rows"]
        try:
            rows[5] = "x"
        except IndexError:
            pass
        ctx.domain.ok = True

    run(norva.run_process(e, "p", proc))
    assert e.state.data["domain"] == {"rows": [1], "ok": True}


def test_interleaved_processes_keep_their_own_transactions() -> None:
    e = engine_with({"domain": {}})
    txs: dict[str, Transaction] = {}

    def writer(key: str) -> Callable[[ProcessContext], Coroutine[Any, Any, None]]:
        async def proc(ctx: ProcessContext) -> None:
            for i in range(3):
                setattr(ctx.domain, f"{key}{i}", i)
                await asyncio.sleep(0)  # let the other process run in between
            tx = norva.guards._current_tx.get()
            assert tx is not None
            txs[key] = tx

        return proc

    async def main() -> None:
        await asyncio.gather(norva.run_process(e, "a", writer("a")), norva.run_process(e, "b", writer("b")))

    run(main())
    assert txs["a"].get_delta_log() == ["domain.a0", "domain.a1", "domain.a2"]
    assert txs["b"].get_delta_log() == ["domain.b0", "domain.b1", "domain.b2"]
    assert e.state.data["domain"] == {"a0": 0, "a1": 1, "a2": 2, "b0": 0, "b1": 1, "b2": 2}


def test_messages_are_dispatched_only_after_the_commit() -> None:
    e = engine_with({"domain": {"n": 0}})
    seen: list[tuple[str, int]] = []
    e.attach_worker(lambda msg: seen.append((msg.topic, e.state.data["domain"]["n"])))

    async def proc(ctx: ProcessContext) -> None:
        ctx.outbox.add(OutboxMsg("changed", 1))
        ctx.domain.n = 1
        e.process_outbox()  # the message is still the transaction's: nothing to dispatch
        assert seen == []

    async def failing(ctx: ProcessContext) -> NoReturn:
        ctx.outbox.add(OutboxMsg("never", 1))
        raise ValueError

    run(norva.run_process(e, "p", proc))
    with pytest.raises(ValueError):
        run(norva.run_process(e, "q", failing))
    e.process_outbox()
    assert seen == [("changed", 1)]


def test_elevated_lifts_and_restores() -> None:
    calls: list[bool] = []

    class Guard:
        def _elevate(self, enabled: bool) -> None:
            calls.append(enabled)

    g = Guard()
    with pytest.raises(KeyError):
        with norva.elevated(g) as inside:  # type: ignore[arg-type]  # a wrong type, on purpose
            assert inside is g  # type: ignore[comparison-overlap]  # a stand-in of another type, on purpose
            raise KeyError
    assert calls == [True, False]


# ---- how run_process calls a process: as inspect.iscoroutinefunction tells --------------------


async def _async_process(ctx: object) -> int:
    return threading.get_ident()


def _plain_process(ctx: object) -> int:
    return threading.get_ident()


class _Processes:
    async def async_method(self, ctx: object) -> int:
        return threading.get_ident()

    def plain_method(self, ctx: object) -> int:
        return threading.get_ident()

    async def __call__(self, ctx: object) -> int:
        return threading.get_ident()


def _with_async_call_attribute() -> Any:
    def process(ctx: object) -> int:
        return threading.get_ident()

    process.__dict__["__call__"] = _async_process  # an attribute of the function itself
    return process


class _FunctionLike:
    """A duck type of an async function, as compiled extensions make them: inspect reads its flags."""

    __name__ = "function_like"
    __code__ = _async_process.__code__
    __defaults__ = None
    __kwdefaults__ = None
    __annotations__: dict[str, Any] = {}

    def __call__(self, ctx: Any) -> Any:
        return _async_process(ctx)


def _shapes() -> list[Any]:
    shapes = [
        _async_process,
        _plain_process,
        _Processes().async_method,
        _Processes().plain_method,
        functools.partial(_async_process),
        functools.partial(functools.partial(_plain_process)),
        functools.partial(_Processes().async_method),
        _Processes(),
        lambda ctx: threading.get_ident(),
        repr,
        _with_async_call_attribute(),
        _FunctionLike(),
    ]
    if sys.version_info >= (3, 12):

        def marked(ctx: Any) -> Any:
            return _async_process(ctx)

        shapes.append(inspect.markcoroutinefunction(marked))  # type: ignore[attr-defined, unused-ignore]
    return shapes


def _inspect_kind(func: object) -> int:
    if inspect.iscoroutinefunction(func):
        return 1
    return 2 if inspect.iscoroutinefunction(getattr(func, "__call__", None)) else 0  # noqa: B004 - the method itself


@pytest.mark.parametrize("func", _shapes(), ids=repr)
def test_processes_are_classified_as_inspect_tells_and_run_where_their_kind_says(func: Any) -> None:
    kind = NorvaEngine._process_kind(func)
    assert kind == _inspect_kind(func)

    async def main() -> tuple[Any, int]:
        return await norva.run_process(engine_with({"domain": {}}), "p", func), threading.get_ident()

    result, loop_thread = run(main())
    if func is not repr:
        # Coroutine functions, and callables whose __call__ is one, run on the loop; the rest on
        # the loop's executor.
        assert (result == loop_thread) == (kind != 0)


def test_a_run_commits_the_python_forms_of_its_writes() -> None:
    engine = engine_with({"domain": {"tags": ["b"], "cfg": {"a": 1}, "names": ["bb", "a", "ccc"], "n": 0}})

    async def proc(ctx: ProcessContext) -> int:
        domain = ctx.domain
        assert domain is not None
        domain.tags += ["c"]
        domain.cfg |= {"b": 2}
        domain.update(n=1, extra="x")
        domain.names.sort(key=len, reverse=True)
        return len(domain.tags + ["z"])

    assert run(norva.run_process(engine, "p", proc)) == 3
    assert engine.state.data["domain"] == {
        "tags": ["b", "c"],
        "cfg": {"a": 1, "b": 2},
        "names": ["ccc", "bb", "a"],
        "n": 1,
        "extra": "x",
    }
