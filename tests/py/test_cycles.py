"""Reference cycles through the module's objects are found and freed by the garbage collector."""

import gc
import weakref
from collections.abc import Callable
from typing import Any

import pytest

import norva_core
from norva_core import (
    ContextGuard,
    FrozenDict,
    NorvaEngine,
    OutboxCollector,
    OutboxMsg,
    ProcessContext,
    State,
    SupervisorCore,
    SupervisorProxy,
    Transaction,
    WorkflowEngine,
)


def core() -> SupervisorCore:
    c = SupervisorCore()
    c.write("me", [c])
    return c


def proxy() -> SupervisorProxy:
    box: list[Any] = []
    p = SupervisorProxy(box)
    box.append(p)
    return p


def engine() -> NorvaEngine:
    # Through the state it holds: engine -> State -> list -> engine.
    e = NorvaEngine()
    e.commit_state(State(data={"engine": [e]}))
    return e


def transaction() -> Transaction:
    tx = NorvaEngine().transaction()
    tx.update(data={"tx": tx})
    return tx


def collector() -> OutboxCollector:
    # The engine is gone once this returns, so the handle holds the message list alone.
    c = NorvaEngine().outbox
    c.add(OutboxMsg("t", [c]))
    return c


def workflow() -> WorkflowEngine:
    w = WorkflowEngine("steps: [a]")
    w.add_state_observer(lambda old, new: w)
    return w


def state() -> State:
    d: dict[Any, Any] = {}
    s = State(data={"d": d, "n": 1}, heavy={"h": 2})
    d["s"] = s
    return s


def context() -> ProcessContext:
    ctx = ProcessContext(State(), {})
    ctx.local["me"] = ctx
    return ctx


def frozen() -> FrozenDict:
    d: dict[Any, Any] = {}
    f = FrozenDict(d)
    d["me"] = f
    return f


def message() -> OutboxMsg:
    payload: list[Any] = []
    m = OutboxMsg("t", payload)
    payload.append(m)
    return m


def guard() -> ContextGuard:
    target: dict[Any, Any] = {}
    g = ContextGuard(target, [], [])
    target["g"] = g
    return g


SELF_CYCLES: dict[str, Callable[[], object]] = {
    "SupervisorCore": core,
    "SupervisorProxy": proxy,
    "NorvaEngine": engine,
    "Transaction": transaction,
    "OutboxCollector": collector,
    "WorkflowEngine": workflow,
    "State": state,
    "ProcessContext": context,
    "FrozenDict": frozen,
    "OutboxMsg": message,
    "ContextGuard": guard,
}

# Classes whose instances hold no Python object. The signal classes hold the futures of parked
# asyncio receives only inside the channel that every hub and receiver of it share, and release
# them when a message arrives or the channel closes.
HOLD_NO_OBJECT = {
    "FSMState",
    "SignalHub",
    "SignalReceiver",
    "MetaLogEntry",
    "ConfigLoader",
    "AuditSystem",
    "AuditRecipe",
    "AuditLevel",
    "AuditLogEntry",
    "ConflictManager",
    "RetryDecision",
}

CLASSES = sorted(
    name
    for name in norva_core.__all__
    if isinstance(getattr(norva_core, name), type) and not issubclass(getattr(norva_core, name), BaseException)
)


@pytest.mark.parametrize("name", [name for name in CLASSES if name not in HOLD_NO_OBJECT])
def test_self_cycle_is_collected(name: str) -> None:
    gc.collect()
    gc.disable()  # no collection before the one this test asks for
    try:
        obj = SELF_CYCLES[name]()  # a class missing here needs a cycle (and traverse/clear) of its own
        assert type(obj) is getattr(norva_core, name)
        ref = weakref.ref(obj)
        del obj
        assert ref() is not None  # kept alive by its cycle alone
        gc.collect()
        assert ref() is None
    finally:
        gc.enable()


def test_cycle_through_a_shared_node_waits_for_the_other_version() -> None:
    d: dict[Any, Any] = {}
    first = State(data={"n": 1}, heavy={"d": d})
    second = first.update(data={"n": 2})  # shares the node of the heavy zone holding d
    d["second"] = second
    ref = weakref.ref(second)
    del second, d
    gc.collect()
    # `first` holds d too: what the shared node holds stays whole while one holder is alive.
    assert ref() is not None and first.heavy["d"] == {"second": ref()}
    del first
    gc.collect()  # the node is the second version's alone now
    assert ref() is None
