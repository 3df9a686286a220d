"""Value types pickle, copy and cross processes; transient objects keep refusing."""

import copy
import multiprocessing
import pickle
from collections.abc import Callable
from typing import Any

import pytest

import norva_core
from norva_core import (
    AuditLevel,
    AuditRecipe,
    ConflictManager,
    FrozenDict,
    FSMState,
    MetaLogEntry,
    NorvaEngine,
    OutboxMsg,
    RetryDecision,
    State,
)

BufferDescriptor = norva_core.shm.BufferDescriptor


def _decision() -> RetryDecision:
    return ConflictManager(max_retries=5, base_backoff_ms=2).report_conflict("k")


def _entry() -> MetaLogEntry:
    s = State()
    s.log_meta("boot", "ready")
    return s.get_meta_logs()[0]


def _fields(v: Any) -> object:
    """What a value is made of, compared before and after the round trip."""
    if isinstance(v, OutboxMsg):
        return (v.topic, v.payload)
    if isinstance(v, BufferDescriptor):
        return (v.name, v.size, v.shape, v.dtype)
    if isinstance(v, AuditRecipe):
        return (int(v.level), v.threshold_max, v.threshold_min, v.reset_on_success)
    if isinstance(v, RetryDecision):
        return (v.should_retry, v.wait_ms)
    if isinstance(v, MetaLogEntry):
        return (v.timestamp, v.key, v.message)
    if isinstance(v, FrozenDict):
        return v.to_dict()
    if isinstance(v, State):
        return (v.version, v.data.to_dict(), v.heavy.to_dict(), v.signals.to_dict())
    return (type(v), int(v))  # AuditLevel, FSMState


VALUES: list[tuple[str, Callable[[], Any]]] = [
    ("OutboxMsg", lambda: OutboxMsg("saved", {"id": 1, "tags": ["a"]})),
    ("BufferDescriptor", lambda: BufferDescriptor("/frame_0", 48, (2, 3), "float64")),
    ("AuditRecipe", lambda: AuditRecipe(level=AuditLevel.Count, threshold_max=7, threshold_min=2)),
    ("AuditLevel", lambda: AuditLevel.Abort),
    ("FSMState", lambda: FSMState.WaitingIO),
    ("RetryDecision", _decision),
    ("MetaLogEntry", _entry),
    ("FrozenDict", lambda: FrozenDict({"a": [1, {"b": 2}]})),
    (
        "State",
        lambda: State(data={"cfg": {"x": 1}}, heavy={"heavy_blob": b"x"}, version=4).update(
            data={"cfg": {"y": 2}}, signal={"ready": 1}
        ),
    ),
]

ROUND_TRIPS: list[tuple[str, Callable[[Any], Any]]] = [
    *[
        (f"pickle{p}", lambda v, p=p: pickle.loads(pickle.dumps(v, protocol=p)))
        for p in range(pickle.HIGHEST_PROTOCOL + 1)
    ],
    ("copy", copy.copy),
    ("deepcopy", copy.deepcopy),
]


@pytest.mark.parametrize("how", [r for _, r in ROUND_TRIPS], ids=[n for n, _ in ROUND_TRIPS])
@pytest.mark.parametrize("make", [m for _, m in VALUES], ids=[n for n, _ in VALUES])
def test_value_types_survive_pickle_and_copy(make: Callable[[], Any], how: Callable[[Any], Any]) -> None:
    original = make()
    restored = how(original)
    assert type(restored) is type(original)
    assert _fields(restored) == _fields(original)
    assert repr(restored) == repr(original)


def test_deep_copies_copy_the_contents_and_constants_stay_themselves() -> None:
    msg = OutboxMsg("t", {"n": [1]})
    assert copy.deepcopy(msg).payload["n"] is not msg.payload["n"]
    assert copy.copy(msg) is not msg  # a message is a new message, as a queued one is
    frozen = FrozenDict({"n": [1]})
    assert copy.deepcopy(frozen)["n"] is not frozen["n"] and copy.copy(frozen)["n"] is frozen["n"]
    for constant in (AuditLevel.Block, FSMState.Running, _decision(), BufferDescriptor("/s", 1, (), "u1")):
        assert copy.copy(constant) is constant and copy.deepcopy(constant) is constant
    assert pickle.loads(pickle.dumps(AuditLevel.Block)) is AuditLevel.Block
    recipe = AuditRecipe()
    copied = copy.copy(recipe)
    copied.threshold_max = 99  # a recipe can change: its copy is its own
    assert recipe.threshold_max == 3


def _echo_descriptor(inbox: Any, outbox: Any) -> None:
    d = inbox.get(timeout=60)
    outbox.put((type(d).__name__, d.name, d.size, d.shape, d.dtype, d))


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_buffer_descriptor_crosses_processes_through_a_queue(method: str) -> None:
    ctx: Any = multiprocessing.get_context(method)
    inbox, outbox = ctx.Queue(), ctx.Queue()
    child = ctx.Process(target=_echo_descriptor, args=(inbox, outbox))
    child.start()
    try:
        inbox.put(BufferDescriptor("/frame_7", 1 << 20, (1024, 1024), "uint8"))
        name, *fields, back = outbox.get(timeout=60)
    finally:
        child.join(60)
    assert child.exitcode == 0
    assert (name, *fields) == ("BufferDescriptor", "/frame_7", 1 << 20, [1024, 1024], "uint8")
    assert repr(back) == "<BufferDescriptor name='/frame_7' size=1048576 shape=[1024, 1024] dtype='uint8'>"


def test_a_pickled_descriptor_needs_only_norva_shm(tmp_path: Any) -> None:
    from tests.conftest import run_python

    data = pickle.dumps(BufferDescriptor("/s", 8, (2,), "u4"))
    blob = tmp_path / "d.pickle"
    blob.write_bytes(data)
    r = run_python(
        f"import pickle, sys\nd = pickle.loads(open({str(blob)!r}, 'rb').read())\n"
        "print(d, 'norva_core' in sys.modules)\n"
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout == "<BufferDescriptor name='/s' size=8 shape=[2] dtype='u4'> False\n"
    assert r.stderr == ""  # no banner: the core was not loaded


def test_a_restored_state_heads_a_chain_of_its_own() -> None:
    s = State(data={"cfg": {"x": 1}}, meta_capacity=5).update(data={"cfg": {"y": 2}}, signal={"ready": 1})
    rx = s.signal.subscribe()
    r = pickle.loads(pickle.dumps(s))
    assert (r.version, r.data["cfg"], r.signals.to_dict()) == (2, {"x": 1, "y": 2}, {"ready": "1"})
    assert r.get_meta_logs() == []  # a new, empty meta log
    r.signal.publish("only-mine")
    s.signal.publish("theirs")
    assert rx.recv() == "theirs"  # the hubs are apart
    nxt = r.update(data={"cfg": {"z": 3}})
    assert (nxt.version, nxt.data["cfg"]) == (3, {"x": 1, "y": 2, "z": 3})
    assert [e.message for e in r.get_meta_logs()] == ["State updated to version 3"]
    assert s.get_meta_logs()[-1].message == "State updated to version 2"


class TaggedState(State):
    pass


def test_a_state_subclass_comes_back_as_itself() -> None:
    s = TaggedState(data={"a": 1})
    s.__dict__["tag"] = "blue"
    r = pickle.loads(pickle.dumps(s))
    assert type(r) is TaggedState and r.__dict__["tag"] == "blue" and r.data.to_dict() == {"a": 1}


def test_transient_objects_keep_refusing(engine: NorvaEngine) -> None:
    with engine.transaction() as tx:
        with pytest.raises(RuntimeError, match="^Transaction objects cannot be pickled/deepcopied. They are transient"):
            pickle.dumps(tx)
        with pytest.raises(RuntimeError, match="^Transaction objects cannot be deepcopied"):
            copy.deepcopy(tx)
    with pytest.raises(TypeError, match="cannot pickle 'norva_core.NorvaEngine' object"):
        pickle.dumps(engine)
    with pytest.raises(TypeError):
        pickle.dumps(norva_core.SignalHub())
