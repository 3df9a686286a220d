"""Running workflows: the walk, the operation budget, conditions, coroutines, the state machine."""

import asyncio
import gc
import inspect
import json
import sys
import threading
import types
import warnings
import weakref
from collections.abc import Callable, Coroutine, Sequence
from typing import Any, NoReturn

import pytest

from norva_core import FSMState, WorkflowEngine

P, R, W, C, F = FSMState.Pending, FSMState.Running, FSMState.WaitingIO, FSMState.Complete, FSMState.Failed
TRIP = "Flux Safety Trip: Exceeded {} operations. Check for infinite loops."
MISSING_LOOP = (
    "Async process returned coroutine but '_loop' missing in context. "
    "Ensure you used execute_async() or provided '_loop'."
)


class Recorder:
    """An executor that records the names it is called with."""

    def __init__(self, effects: dict[str, Callable[[], object]] | None = None) -> None:
        self.calls: list[str] = []
        self.effects = effects or {}

    def __call__(self, name: str) -> object:
        self.calls.append(name)
        effect = self.effects.get(name)
        return effect() if effect else None


def while_true(body: str = "[a]") -> str:
    return f"steps: [{{flux: while, condition: 'True', do: {body}}}]"


# ---- the walk and the budget ------------------------------------------------------------------


def test_steps_run_in_order_and_the_history_grows_per_execution() -> None:
    engine = WorkflowEngine("steps: [a, b]")
    rec = Recorder()
    assert engine.execute({}, rec) == ["a", "b"]
    assert rec.calls == ["a", "b"]
    assert engine.state_history == [P, R, C]
    assert engine.execute({}, rec) == ["a", "b"]
    assert engine.state_history == [P, R, C, R, C]
    assert engine.fsm_state == C and engine.state == C


def test_conditions_see_the_live_context_of_execute() -> None:
    engine = WorkflowEngine(
        "steps: [{flux: while, condition: 'n < 3', do: [inc]}, "
        "{flux: if, condition: 'n == 3', then: [yes], else: [no]}]"
    )
    ctx = {"n": 0}
    rec = Recorder({"inc": lambda: ctx.__setitem__("n", ctx["n"] + 1)})
    assert engine.execute(ctx, rec) == ["inc", "inc", "inc", "yes"]
    assert ctx == {"n": 3}  # read, never written


@pytest.mark.parametrize(
    "text, max_ops, calls, trips",
    [
        # the loop step costs 1 and every pass 2: the fifth pass trips at its body step
        (while_true(), 10, 4, True),
        ("steps: [a, b, c]", 3, 3, False),
        ("steps: [a, b, c, d]", 3, 3, True),
        ("steps: [a]", 0, 0, True),
        # a block costs one for itself before its contents; the final false test is free
        ("steps: [{flux: run, steps: [a, b]}, {flux: while, condition: 'False', do: [x]}]", 4, 2, False),
        ("steps: [{flux: run, steps: [a, b]}, {flux: while, condition: 'False', do: [x]}]", 3, 2, True),
        ("steps: [{flux: if, condition: 'True', then: [a], else: [b]}]", 2, 1, False),
        # an empty loop body still costs one per pass
        ("steps: [{flux: while, condition: 'True', do: []}]", 7, 0, True),
    ],
)
def test_operation_budget(text: str, max_ops: int, calls: int, trips: bool) -> None:
    engine = WorkflowEngine(text, max_ops=max_ops)
    rec = Recorder()
    if trips:
        with pytest.raises(RuntimeError) as e:
            engine.execute({}, rec)
        assert str(e.value) == TRIP.format(max_ops)
        assert engine.state_history == [P, R, F]
    else:
        engine.execute({}, rec)
        assert engine.state_history == [P, R, C]
    assert len(rec.calls) == calls


def test_the_budget_is_per_execution() -> None:
    engine = WorkflowEngine("steps: [a, b]", max_ops=2)
    for _ in range(3):
        assert engine.execute({}, Recorder()) == ["a", "b"]


def test_a_failure_discards_the_names_and_leaves_the_executor_error_unchanged() -> None:
    class Boom(Exception):
        pass

    def fail() -> NoReturn:
        raise Boom("no stock")

    engine = WorkflowEngine("steps: [a, b, c]")
    rec = Recorder({"b": fail})
    with pytest.raises(Boom, match="no stock"):
        engine.execute({}, rec)
    assert rec.calls == ["a", "b"]
    assert engine.fsm_state == F
    with pytest.raises(TypeError, match="not callable"):
        engine.execute({}, 42)  # type: ignore[arg-type]  # a wrong type, on purpose
    assert engine.state_history == [P, R, F, R, F]


@pytest.mark.parametrize("ctx", [[], None, "x"])
def test_ctx_must_be_a_dict(ctx: list[object] | str | None) -> None:
    engine = WorkflowEngine("steps: [a]")
    with pytest.raises(TypeError, match=r"^argument 'ctx': '\w+' object cannot be converted to 'PyDict'$"):
        engine.execute(ctx, Recorder())  # type: ignore[arg-type]  # a wrong type, on purpose
    with pytest.raises(TypeError, match="argument 'ctx'"):
        engine.simulate(ctx)  # type: ignore[arg-type]  # a wrong type, on purpose
    assert engine.state_history == [P]


# ---- conditions -------------------------------------------------------------------------------


def run_condition(condition: str, ctx: dict[str, object] | None = None) -> tuple[WorkflowEngine, list[str]]:
    engine = WorkflowEngine("steps: [{flux: if, condition: " + json.dumps(condition) + ", then: [yes], else: [no]}]")
    return engine, engine.execute({} if ctx is None else ctx, Recorder())


@pytest.mark.parametrize(
    "condition, ctx, taken",
    [
        ("len(items) > 0", {"items": [1]}, "yes"),
        ("len(items) > 0", {"items": []}, "no"),
        ("sum(v) == 6 and max(v) == 3 and min(v) == 1 and abs(-2) == 2", {"v": [1, 2, 3]}, "yes"),
        ("int('4') + float('0.5') == 4.5 and str(1) == '1' and bool(None) is False", {}, "yes"),
        ("x", {"x": [0]}, "yes"),  # the host's truth test
        ("x", {"x": ""}, "no"),
        ("len(x)", {"len": lambda v: 0, "x": "abc"}, "no"),  # the context may replace a builtin
        ("True", {"True": 0}, "yes"),  # True is a keyword, not a name
    ],
)
def test_condition_values(condition: str, ctx: dict[str, object], taken: str) -> None:
    assert run_condition(condition, ctx)[1] == [taken]


@pytest.mark.parametrize(
    "condition, ctx, error",
    [
        ("open('/etc/passwd')", {}, NameError),  # only the listed builtins exist
        ("__import__('os')", {}, NameError),
        ("x = 1", {}, SyntaxError),
        ("if x:", {}, SyntaxError),
        ("missing > 1", {}, NameError),
        ("a\x00b", {}, ValueError),
        ("x", {"x": type("Bad", (), {"__bool__": lambda self: 1 / 0})()}, ZeroDivisionError),
    ],
)
def test_condition_errors_fail_the_workflow(condition: str, ctx: dict[str, object], error: type[Exception]) -> None:
    engine = WorkflowEngine("steps: [{flux: while, condition: " + json.dumps(condition) + ", do: [a]}]")
    with pytest.raises(error):
        engine.execute(ctx, Recorder())
    assert engine.state_history == [P, R, F]


def test_conditions_see_the_builtins_as_they_are_at_each_evaluation(monkeypatch: pytest.MonkeyPatch) -> None:
    import builtins

    engine = WorkflowEngine("steps: [{flux: if, condition: 'len(x) == 42', then: [yes], else: [no]}]")
    assert engine.execute({"x": []}, Recorder()) == ["no"]
    monkeypatch.setattr(builtins, "len", lambda v: 42)
    assert engine.execute({"x": []}, Recorder()) == ["yes"]
    monkeypatch.undo()
    assert engine.execute({"x": []}, Recorder()) == ["no"]
    monkeypatch.delattr(builtins, "sum")
    with pytest.raises(AttributeError, match="sum"):
        engine.execute({"x": []}, Recorder())


def test_each_evaluation_starts_from_fresh_globals() -> None:
    # a walrus binds in the evaluation's globals only; clearing the builtins affects that one
    # evaluation only; the context is never written
    engine = WorkflowEngine(
        "steps: [{flux: while, condition: '(seen := len(log)) < 2 and "
        "__builtins__.clear() is None', do: [step]}, "
        "{flux: if, condition: 'len(log) == 2', then: [ok]}]"
    )
    ctx: dict[str, list[int]] = {"log": []}
    rec = Recorder({"step": lambda: ctx["log"].append(1)})
    assert engine.execute(ctx, rec) == ["step", "step", "ok"]
    assert set(ctx) == {"log"}


def test_each_distinct_condition_is_compiled_once() -> None:
    codes: list[types.CodeType] = []

    def note() -> bool:
        codes.append(sys._getframe(1).f_code)
        return len(codes) < 3

    engine = WorkflowEngine(
        "steps: [{flux: while, condition: 'note()', do: [a]}, "
        "{flux: if, condition: 'note()', then: [b]}, {flux: if, condition: 'not note()'}]"
    )
    engine.execute({"note": note}, Recorder())
    engine.execute({"note": note}, Recorder())
    assert len(codes) == 8  # 3 loop tests, 1 if, 1 not; then 1 of each
    same, other = codes[:4] + codes[5:7], [codes[4], codes[7]]
    assert all(c is same[0] for c in same)  # across passes, steps and executions
    assert other[0] is other[1] and other[0] is not same[0]
    assert same[0].co_filename == "<string>"


# ---- debug trace ------------------------------------------------------------------------------


def test_debug_trace(capsys: pytest.CaptureFixture[str]) -> None:
    engine = WorkflowEngine("steps: [{flux: while, condition: 'n < 1', do: [inc]}, done]", debug=True)
    capsys.readouterr()
    ctx = {"n": 0}
    engine.execute(ctx, Recorder({"inc": lambda: ctx.__setitem__("n", 1)}))
    assert capsys.readouterr().err.splitlines() == [
        "[FLUX-DEBUG] FSM State: Pending -> Running",
        '[FLUX-DEBUG] Op #1: While { condition: "n < 1", do_steps: [Process { name: "inc" }] }',
        "[FLUX-DEBUG] Evaluating condition: 'n < 1'",
        "[FLUX-DEBUG] Condition result: true",
        '[FLUX-DEBUG] Op #3: Process { name: "inc" }',
        "[FLUX-DEBUG] Evaluating condition: 'n < 1'",
        "[FLUX-DEBUG] Condition result: false",
        '[FLUX-DEBUG] Op #4: Process { name: "done" }',
        "[FLUX-DEBUG] FSM State: Running -> Complete",
    ]


# ---- coroutines -------------------------------------------------------------------------------


def test_a_coroutine_without_a_loop_fails_and_is_closed() -> None:
    made: list[Any] = []

    async def work() -> None:
        made.append("ran")

    def executor(name: str) -> object:
        made.append(work())
        return made[-1]

    engine = WorkflowEngine("steps: [a, b]")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(RuntimeError) as e:
            engine.execute({}, executor)
        gc.collect()
    assert str(e.value) == MISSING_LOOP
    assert engine.state_history == [P, R, F]
    assert inspect.getcoroutinestate(made[0]) == inspect.CORO_CLOSED
    assert len(made) == 1  # never run, and b never reached
    assert not [w for w in caught if "never awaited" in str(w.message)]


def test_a_loop_of_the_walking_thread_is_refused_rather_than_deadlocked() -> None:
    async def work() -> int:
        return 1

    async def main() -> list[FSMState]:
        engine = WorkflowEngine("steps: [a]")
        with pytest.raises(RuntimeError, match="'_loop' is the event loop running on the thread"):
            engine.execute({"_loop": asyncio.get_running_loop()}, lambda name: work())
        return engine.state_history

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert asyncio.run(main()) == [P, R, F]


def idle_loop() -> asyncio.AbstractEventLoop:
    return asyncio.new_event_loop()


def closed_loop() -> asyncio.AbstractEventLoop:
    loop = asyncio.new_event_loop()
    loop.close()
    return loop


def loop_closed_while_waiting() -> asyncio.AbstractEventLoop:
    """A loop running on its own thread that stops and closes once the workflow waits on it."""
    loop = asyncio.new_event_loop()
    started = threading.Event()

    def run() -> None:
        loop.run_until_complete(started_waiter())
        loop.close()

    async def started_waiter() -> None:
        started.set()
        while not [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]:
            await asyncio.sleep(0.01)  # until the workflow's coroutine is there

    threading.Thread(target=run, daemon=True).start()
    started.wait(10)
    return loop


@pytest.mark.parametrize(
    "make_loop, message",
    [
        (idle_loop, "'_loop' is not running"),
        (closed_loop, "'_loop' is not running"),
        (loop_closed_while_waiting, "'_loop' was closed before the coroutine finished"),
    ],
)
def test_a_loop_that_will_not_run_the_coroutine_is_refused_rather_than_waited_for(
    make_loop: Callable[[], asyncio.AbstractEventLoop], message: str
) -> None:
    loop = make_loop()
    coroutines: list[Coroutine[Any, Any, None]] = []

    async def never_done() -> None:
        await asyncio.Event().wait()

    def executor(name: str) -> Coroutine[Any, Any, None]:
        coroutines.append(never_done())
        return coroutines[-1]

    engine = WorkflowEngine("steps: [a, b]")
    outcome: list[pytest.ExceptionInfo[RuntimeError]] = []
    # On its own thread, so that a wait that never ends fails the test instead of hanging it.
    walker = threading.Thread(
        target=lambda: outcome.append(pytest.raises(RuntimeError, engine.execute, {"_loop": loop}, executor)),
        daemon=True,
    )
    walker.start()
    walker.join(30)
    assert not walker.is_alive(), "execute is still waiting"
    assert message in str(outcome[0].value)
    assert engine.state_history[-1] == F and len(coroutines) == 1
    assert inspect.getcoroutinestate(coroutines[0]) == inspect.CORO_CLOSED
    if not loop.is_closed():
        loop.close()


def test_execute_async_runs_coroutines_on_the_callers_loop() -> None:
    seen: dict[str, int] = {}

    async def work(name: str) -> None:
        seen[name] = threading.get_ident()
        await asyncio.sleep(0)

    async def main() -> tuple[WorkflowEngine, list[str]]:
        engine = WorkflowEngine("steps: [load, {flux: if, condition: 'flag', then: [save]}]")
        ctx = {"flag": True}
        result = await engine.execute_async(ctx, work)
        assert ctx == {"flag": True}  # the caller's dict gets no _loop
        return engine, result

    engine, result = asyncio.run(main())
    assert result == ["load", "save"]
    assert set(seen.values()) == {threading.get_ident()}
    assert engine.state_history == [P, R, W, R, W, R, C]


def test_execute_async_sees_a_shallow_copy_of_the_context() -> None:
    async def main() -> list[str]:
        engine = WorkflowEngine("steps: [tick, {flux: if, condition: 'n == 0 and box[0] == 1', then: [yes]}]")
        ctx: dict[str, Any] = {"n": 0, "box": [0]}

        def tick(name: str) -> None:
            if name == "tick":
                ctx["n"] = 5  # a rebinding is not seen
                ctx["box"][0] = 1  # a change inside a shared object is

        return await engine.execute_async(ctx, tick)

    assert asyncio.run(main()) == ["tick", "yes"]


def test_a_failing_coroutine_fails_the_workflow_while_waiting() -> None:
    async def work(name: str) -> NoReturn:
        raise KeyError(name)

    async def main() -> list[FSMState]:
        engine = WorkflowEngine("steps: [a, b]")
        with pytest.raises(KeyError, match="a"):
            await engine.execute_async({}, work)
        return engine.state_history

    assert asyncio.run(main()) == [P, R, W, F]


def test_other_awaitables_are_not_awaited() -> None:
    async def main() -> tuple[list[str], bool, list[FSMState]]:
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        engine = WorkflowEngine("steps: [a]")
        result = await engine.execute_async({}, lambda name: future)
        return result, future.done(), engine.state_history

    assert asyncio.run(main()) == (["a"], False, [P, R, C])


def test_execute_async_needs_a_running_loop() -> None:
    engine = WorkflowEngine("steps: [a]")
    with pytest.raises(RuntimeError, match="no running event loop"):
        engine.execute_async({}, Recorder())  # type: ignore[unused-coroutine]  # dropped on purpose
    assert engine.state_history == [P]


def test_execute_async_calls_the_execute_of_a_subclass() -> None:
    class Traced(WorkflowEngine):
        def execute(self, ctx: dict[str, Any], executor: Callable[[str], object]) -> list[str | Sequence[str]]:  # type: ignore[override]  # a trace entry is no name
            return ["traced", sorted(ctx)] + super().execute(ctx, executor)

    async def main() -> list[str]:
        return await Traced("steps: [a]").execute_async({"k": 1}, Recorder())

    assert asyncio.run(main()) == ["traced", ["_loop", "k"], "a"]


# ---- FSMState and observers -------------------------------------------------------------------


def test_fsm_state_values() -> None:
    assert [int(s) for s in (P, R, W, C, F)] == [0, 1, 2, 3, 4]
    assert [repr(s) for s in (P, W, F)] == ["FSMState.Pending", "FSMState.WaitingIO", "FSMState.Failed"]
    assert R == 1 and 1 == R and R != 2 and R != P and R == FSMState.Running
    assert R != "Running" and R != 1.0 and R != 2**70
    assert {P: "p"}[FSMState.Pending] == "p" and hash(R) == hash(1)
    with pytest.raises(TypeError):
        P < R  # type: ignore[operator]  # noqa: B015
    with pytest.raises(TypeError, match="^No constructor defined for FSMState$"):
        FSMState()
    assert FSMState.__doc__ == (
        "FSM State for Workflow execution tracking.\nSupports: Pending -> Running -> WaitingIO -> Complete/Failed"
    )
    engine = WorkflowEngine("")
    assert engine.fsm_state == P and engine.state == P and engine.state_history == [P]


def test_observers_are_told_of_every_transition_and_their_errors_are_dropped() -> None:
    engine = WorkflowEngine("steps: [a]")
    calls: list[tuple[Any, ...]] = []

    def failing(old: FSMState, new: FSMState) -> NoReturn:
        calls.append(("failing", old, new))
        raise ValueError("observer bug")

    def late(old: FSMState, new: FSMState) -> None:
        calls.append(("late", old, new))

    def watching(old: FSMState, new: FSMState) -> None:
        # observers run outside every lock: they may read the engine and add observers
        calls.append(("watching", old, new, engine.fsm_state, len(engine.state_history)))
        if new == R:
            engine.add_state_observer(late)

    engine.add_state_observer(failing)
    engine.add_state_observer("not callable")  # type: ignore[arg-type]  # a wrong type, on purpose
    engine.add_state_observer(watching)
    assert engine.execute({}, Recorder()) == ["a"]
    assert calls == [
        ("failing", P, R),
        ("watching", P, R, R, 2),
        ("failing", R, C),
        ("watching", R, C, C, 3),
        ("late", R, C),
    ]


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_interrupts_from_observers_propagate(exc: type[BaseException]) -> None:
    engine = WorkflowEngine("steps: [a]")
    raised: list[Any] = []

    def observer(old: FSMState, new: FSMState) -> None:
        if new == R and not raised:
            raised.append(new)
            raise exc()

    engine.add_state_observer(observer)
    rec = Recorder()
    with pytest.raises(exc):
        engine.execute({}, rec)
    assert rec.calls == []
    assert engine.state_history == [P, R, F]


def test_engines_with_observer_cycles_are_collected() -> None:
    engine = WorkflowEngine("steps: [a]")
    engine.add_state_observer(lambda old, new, e=engine: None)  # type: ignore[misc]  # e: the cycle
    ref = weakref.ref(engine)
    del engine
    gc.collect()
    assert ref() is None


def test_threads_share_the_state_machine_but_not_their_walks() -> None:
    engine = WorkflowEngine("steps: [{flux: while, condition: 'len(done) < 50', do: [work]}]")
    results: list[list[str]] = []

    def worker() -> None:
        done: list[Any] = []
        results.append(engine.execute({"done": done}, lambda name: done.append(name)))

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [["work"] * 50] * 4
    history = engine.state_history
    assert len(history) == 9 and history.count(R) == 4 and history.count(C) == 4
