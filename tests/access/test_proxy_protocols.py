"""Proxies as the standard library sees them: collections.abc answers by target, reversed(),
pickling that keeps the answer, and json through norva.to_json_default."""

import asyncio
import gc
import json
import pickle
import types
from collections.abc import Callable, Mapping, MutableMapping, MutableSequence, Sequence
from typing import Any

import pytest

import norva
from norva_core import FrozenDict, NorvaEngine, ProcessContext, State, SupervisorProxy

ABCS = (Mapping, MutableMapping, Sequence, MutableSequence)
MAPPING = {Mapping, MutableMapping}
SEQUENCE = {Sequence, MutableSequence}


def committed_state() -> State:
    # A state the engine has committed holds its nested dicts in its persistent form.
    e = NorvaEngine()
    e.commit_state(State(data={"domain": {"cfg": {"x": 0}, "rows": []}}, version=0))
    e.compare_and_swap(e.state.version, {"domain": {"cfg": {"x": 1}, "rows": [1, 2]}})
    return e.state


STATE = committed_state()


def answers(p: object) -> set[type]:
    return {abc for abc in ABCS if isinstance(p, abc)}


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: SupervisorProxy({"a": 1}, "domain"), MAPPING),
        (lambda: SupervisorProxy({"a": 1}, "domain", read_only=True), MAPPING),  # the interface, not the rights
        (lambda: SupervisorProxy({"a": {"b": 1}}, "domain").a, MAPPING),
        (lambda: STATE.domain, MAPPING),
        (lambda: STATE.domain.cfg, MAPPING),  # over a persistent dict of the state
        (lambda: SupervisorProxy([1, 2], "domain"), SEQUENCE),
        (lambda: SupervisorProxy({"rows": [1]}, "domain", capabilities=1).rows, SEQUENCE),
        (lambda: STATE.domain.rows, SEQUENCE),
        (lambda: SupervisorProxy((1, 2), "domain"), set()),
        (lambda: SupervisorProxy(types.SimpleNamespace(a=1), "obj"), set()),
        (lambda: SupervisorProxy(None), set()),
    ],
    ids=[
        "dict",
        "read-only dict",
        "child dict",
        "state view",
        "persistent",
        "list",
        "child list",
        "state list",
        "tuple",
        "object",
        "none",
    ],
)
def test_abc_answers_follow_the_target_and_survive_pickling(make: Callable[[], Any], expected: set[type]) -> None:
    p = make()
    assert answers(p) == expected
    # The proxy's own type and texts stay what they were.
    assert type(p) is SupervisorProxy and isinstance(p, SupervisorProxy)
    assert p.__class__.__name__ == "SupervisorProxy" and repr(p).startswith("<SupervisorProxy[")
    assert issubclass(p.__class__, SupervisorProxy)
    q = pickle.loads(pickle.dumps(p))
    assert type(q) is SupervisorProxy and answers(q) == expected and q.path() == p.path()


def test_the_persistent_case_reaches_the_state_s_own_container() -> None:
    # The target of a state view's child is the state's persistent dict, not a plain dict.
    target = next(r for r in gc.get_referents(STATE.domain.cfg) if r is not SupervisorProxy)
    assert type(target) is not dict and answers(STATE.domain.cfg) == MAPPING


def test_the_answer_changes_with_the_target_and_the_class_stays_closed() -> None:
    p = SupervisorProxy([1])
    p.__setstate__(({"a": 1}, "d", False))
    assert answers(p) == MAPPING
    p.__setstate__((7, "d", False))
    assert answers(p) == set() and p.__class__ is SupervisorProxy
    assert not issubclass(SupervisorProxy, Mapping) and not issubclass(SupervisorProxy, Sequence)
    with pytest.raises(TypeError):
        type("Sub", (SupervisorProxy,), {})
    with pytest.raises(TypeError):
        SupervisorProxy({}).__class__()  # type: ignore[call-arg]  # the refusal is what is checked


def test_reversed_reads_the_whole_content() -> None:
    assert list(reversed(SupervisorProxy([1, 2, 3]))) == [3, 2, 1]
    assert list(reversed(SupervisorProxy({"a": 1, "b": 2}))) == ["b", "a"]
    assert list(reversed(STATE.domain)) == ["rows", "cfg"]


# ---- json ---------------------------------------------------------------------------------------


def dumps(value: object) -> str:
    return json.dumps(value, default=norva.to_json_default, sort_keys=True)


def test_json_of_nested_proxies_in_a_run_is_read_through_the_proxies() -> None:
    e = NorvaEngine()
    e.commit_state(State(data={"domain": {"cfg": {"x": 1, "tags": ["a", {"deep": 2}]}, "n": 0}}, version=0))
    seen: list[str] = []

    async def proc(ctx: ProcessContext) -> str:
        text = dumps(ctx.domain.cfg)
        seen.append(text)
        if len(seen) == 1:  # a commit after this attempt's snapshot changes what it wrote out
            e.compare_and_swap(e.state.version, {"domain": {"cfg": {"x": 5, "tags": ["a", {"deep": 3}]}, "n": 0}})
        ctx.domain["n"] = len(text)
        return text

    result = asyncio.run(norva.run_process(e, "p", proc))
    assert seen == ['{"tags": ["a", {"deep": 2}], "x": 1}', '{"tags": ["a", {"deep": 3}], "x": 5}']
    assert result == seen[1] and e.state.data["domain"]["n"] == len(result)


def test_json_of_views_frozen_dicts_and_refusals() -> None:
    assert dumps(STATE.domain) == '{"cfg": {"x": 1}, "rows": [1, 2]}'  # a read-only view
    assert dumps({"v": STATE.data}) == '{"v": {"domain": {"cfg": {"x": 1}, "rows": [1, 2]}}}'  # a FrozenDict
    assert isinstance(STATE.data, FrozenDict)
    # What the proxy may not read is written as the None its read gives.
    assert dumps(SupervisorProxy({"a": 1, "internal_x": 2}, "domain")) == '{"a": 1, "internal_x": null}'
    for bad, name in [(object(), "object"), (SupervisorProxy(types.SimpleNamespace(a=1)), "SupervisorProxy")]:
        with pytest.raises(TypeError, match=f"^Object of type {name} is not JSON serializable$"):
            dumps(bad)
    assert "to_json_default" in norva.__all__
