"""compare_and_swap: strict and key-based conflicts, the VIP holder, schemas, and load."""

import threading
import time
from collections.abc import Callable

import pydantic
import pytest

from norva_core import ContextError, NorvaEngine, ProcessContext, SchemaViolationError, State


def engine_at(
    version: int, data: dict[str, object] | None = None, heavy: dict[str, object] | None = None
) -> NorvaEngine:
    e = NorvaEngine()
    e.commit_state(State(data=data or {}, heavy=heavy, version=version))
    return e


def history(*writes: dict[str, object], strict: bool = False) -> NorvaEngine:
    """An engine at version 0 followed by one compare-and-swap per write (data dicts)."""
    e = engine_at(0)
    e.set_strict_cas(strict)
    for w in writes:
        e.compare_and_swap(e.state.version, w)
    return e


KEYS_CHANGED = "CAS Version Mismatch (Conflict Detected): Expected {}, Found {} (Keys Changed)"


@pytest.mark.parametrize(
    "writes, expected, data, conflict",
    [
        # (earlier writes, version the caller read, what it writes, refused?)
        ([{"a": 1}], 1, {"a": 2}, False),  # equal versions: always accepted
        ([{"a": 1}, {"a": 2}], 1, {"b": 1}, False),  # disjoint keys
        ([{"a": 1}, {"a": 2}], 1, {"a": 3}, True),  # the same key, written since
        ([{"domain": {"x": 1}}, {"domain": {"y": 1}}], 1, {"domain": {"x": 2}}, False),  # other subkey
        ([{"domain": {"x": 1}}, {"domain": {"x": 2}}], 1, {"domain": {"x": 3}}, True),  # same subkey
        ([{"domain": 1}, {"domain": 2}], 1, {"domain": {"x": 3}}, True),  # key now holds a non-dict
        ([{"domain": 1}, {"domain": {"z": 1}}], 1, {"domain": {"x": 3}}, False),  # ... now a dict again
        ([{"a": 1}], 5, {"a": 2}, False),  # a version from the future
        ([{"a": 1}, {"a": 2}], 1, [("a", 3)], False),  # non-dict data is not scanned
    ],
)
def test_key_based_conflicts(
    writes: list[dict[str, object]], expected: int, data: dict[str, object] | list[tuple[str, int]], conflict: bool
) -> None:
    e = history(*writes)
    before = e.state
    if conflict:
        with pytest.raises(ContextError) as info:
            e.compare_and_swap(expected, data)  # type: ignore[arg-type]  # every refused row writes a dict
        assert str(info.value) == KEYS_CHANGED.format(expected, before.version)
        assert e.state is before
    elif isinstance(data, dict):
        e.compare_and_swap(expected, data)
        assert e.state.version == before.version + 1
    else:
        with pytest.raises(TypeError):  # the scan lets it through; State.update refuses it
            e.compare_and_swap(expected, data)  # type: ignore[arg-type]  # a wrong type, on purpose


@pytest.mark.parametrize(
    "write, conflict",
    [({"domain": {"x": 9}}, True), ({"domain": {"gone": 9}}, True), ({"domain": {"other": 9}}, False)],
    ids=["a subkey a run wrote", "a subkey a run removed", "a subkey nobody wrote"],
)
def test_subkeys_written_by_runs_into_a_shared_dict_are_scanned(write: dict[str, object], conflict: bool) -> None:
    e = engine_at(0, {"domain": {"x": 0, "gone": 0, "other": 0}})
    e.compare_and_swap(0, {"domain": {"other": 1}})  # merged: the dict is shared between versions now
    read = e.state.version
    with e.transaction() as tx:
        ProcessContext(e.state, {}, tx).domain.x = 1
        tx.remove("domain.gone")
    if conflict:
        with pytest.raises(ContextError):
            e.compare_and_swap(read, write)
    else:
        e.compare_and_swap(read, write)
        assert e.state.data["domain"] == {"x": 1, "other": 9}


def test_heavy_is_scanned_with_the_same_table() -> None:
    e = engine_at(0)
    e.compare_and_swap(0, heavy={"model": 1})
    e.compare_and_swap(1, heavy={"model": 2})
    with pytest.raises(ContextError, match="Keys Changed"):
        e.compare_and_swap(1, heavy={"model": 3})
    with pytest.raises(TypeError):  # not a dict: the scan ends without conflict, the update refuses it
        e.compare_and_swap(1, heavy=[1])  # type: ignore[arg-type]  # a wrong type, on purpose


def test_strict_mode_refuses_any_other_version() -> None:
    e = history({"a": 1}, strict=True)
    for expected in (0, 7):
        with pytest.raises(
            ContextError, match=rf"^Strict CAS Mismatch: Expected {expected}, Found 1 \(Strict CAS Enabled\)$"
        ):
            e.compare_and_swap(expected, {"b": 1})
    e.compare_and_swap(1, {"b": 1})
    assert e.state.data == {"a": 1, "b": 1}


def test_the_vip_holder_alone_may_write() -> None:
    e = engine_at(0)
    for _ in range(6):
        e.report_conflict("alice")
    for requester in (None, "bob"):
        with pytest.raises(ContextError, match=r"^System Busy \(VIP Access Only\)$"):
            e.compare_and_swap(0, {"a": 1}, requester=requester)
    e.compare_and_swap(0, {"a": 1}, requester="alice")
    e.report_success("alice")
    e.compare_and_swap(1, {"a": 2})


def test_schema_validation_and_bad_input_install_nothing() -> None:
    class Model(pydantic.BaseModel):
        a: int

    e = engine_at(0, {"a": 1})
    e.set_schema(Model)
    before = e.state
    with pytest.raises(SchemaViolationError, match=r"^Schema Violation \(CAS\): ValidationError: "):
        e.compare_and_swap(0, {"a": "not a number"})
    for bad in ({1: "x"}, {"d": {2: "x"}}):
        e.compare_and_swap(e.state.version, {"d": {"k": 1}})  # moves the version on, so the next call scans
        before = e.state
        with pytest.raises(TypeError, match="cannot be converted to 'PyString'"):
            e.compare_and_swap(0, bad)  # type: ignore[arg-type]  # keys of a wrong type, on purpose
        assert e.state is before
    with pytest.raises(OverflowError, match="argument 'expected_version'"):
        e.compare_and_swap(-1)
    with pytest.raises(TypeError, match="argument 'expected_version'"):
        e.compare_and_swap("1")  # type: ignore[arg-type]  # a wrong type, on purpose
    with pytest.raises(TypeError, match="argument 'requester'"):
        e.compare_and_swap(0, requester=5)  # type: ignore[arg-type]  # a wrong type, on purpose


def test_an_update_that_returns_no_state_is_refused() -> None:
    class Odd(State):
        def update(self, data: object = None, heavy: object = None, signal: object = None) -> dict[str, str]:  # type: ignore[override]  # no State, on purpose
            return {"not": "a state"}

    e = NorvaEngine()
    e.commit_state(Odd(version=0))
    with pytest.raises(TypeError, match="cannot be converted to 'State'"):
        e.compare_and_swap(0, {"a": 1})
    assert type(e.state) is Odd


def test_a_schema_that_calls_back_into_the_engine_fails_cleanly() -> None:
    e = engine_at(0)

    class Reentrant:
        @staticmethod
        def model_validate(d: dict[str, object]) -> None:
            e.compare_and_swap(e.state.version, {"x": 1})

    e.set_schema(Reentrant)
    with pytest.raises(SchemaViolationError, match="RuntimeError"):
        e.compare_and_swap(0, {"a": 1})
    assert e.state.version == 0


def test_waits_for_a_commit_in_progress_instead_of_failing() -> None:
    # A transaction exit on one thread validates slowly; a compare-and-swap on another waits for it.
    e = engine_at(0)

    class Slow:
        @staticmethod
        def model_validate(d: dict[str, object]) -> None:
            time.sleep(0.05)

    e.set_schema(Slow)
    errors: list[Exception] = []

    def commit() -> None:
        try:
            with e.transaction() as tx:
                tx.update(data={"t": 1})
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    t = threading.Thread(target=commit)
    t.start()
    time.sleep(0.01)
    e.compare_and_swap(e.state.version, {"c": 1})
    t.join()
    assert errors == [] and e.state.data == {"t": 1, "c": 1}


def hammer(engine: NorvaEngine, key_of: Callable[[int], str], threads: int = 4, rounds: int = 2000) -> list[str]:
    """Each thread increments its counter `rounds` times, retrying with the advised back-off."""
    refusals: list[str] = []

    def worker(n: int) -> None:
        name, key = f"w{n}", key_of(n)
        for _ in range(rounds):
            while True:
                state = engine.state
                try:
                    engine.compare_and_swap(state.version, {key: state.data.get(key, 0) + 1}, requester=name)
                    engine.report_success(name)
                    break
                except ContextError:
                    refusals.append(name)
                    time.sleep(engine.report_conflict(name).wait_ms / 1000)

    pool = [threading.Thread(target=worker, args=(n,)) for n in range(threads)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    return refusals


def test_no_increment_is_lost_under_contention() -> None:
    e = engine_at(0, {"counter": 0})
    hammer(e, lambda n: "counter")
    assert e.state.data["counter"] == 8000


def test_disjoint_keys_never_conflict() -> None:
    e = engine_at(0)
    assert hammer(e, lambda n: f"k{n}") == []
    assert dict(e.state.data) == {f"k{n}": 2000 for n in range(4)}
