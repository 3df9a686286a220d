"""The parallel, map and wait steps as WorkflowEngine reads them: parsing, execute, simulate, outline."""

from typing import Any

import pytest

from norva_core import NorvaEngine, WorkflowEngine

PARALLEL = """
steps:
  - first
  - flux: parallel
    branches:
      - [a1, a2]
      - name: fraud
        steps: [b1]
  - flux: map
    over: "domain['lines']"
    as: line
    max_concurrency: 2
    do:
      - flux: if
        condition: "line > 1"
        then: [big]
        else: [small]
  - flux: wait
    name: approve
    prompt: "Refund?"
    timeout: 1.5
    on_timeout: [expire]
"""


def test_the_new_kinds_parse_into_the_outline() -> None:
    engine = WorkflowEngine(PARALLEL)
    outline = engine._outline(graph=False)
    assert outline[0] == "steps"
    steps: list[Any] = list(outline[1])
    assert steps[1] == (
        "Parallel",
        [(None, [("Process", "a1"), ("Process", "a2")]), ("fraud", [("Process", "b1")])],
        False,
    )
    assert steps[2][:3] == ("Map", "domain['lines']", "line") and steps[2][4:] == (2, False)
    assert steps[3] == ("Wait", "approve", "Refund?", 1.5, [("Process", "expire")])
    doc = engine._document()
    # A mark and the written keys per step, branches included, in the outline's order.
    assert len(doc["marks"]) == len(doc["step_keys"]) == 13
    assert [k for k, _ in doc["step_keys"][1]] == ["flux", "branches"]


def test_execute_runs_branches_in_order_and_items_with_their_name_bound() -> None:
    engine = WorkflowEngine(PARALLEL.split("  - flux: wait")[0])
    ctx = {"domain": {"lines": [1, 3]}, "line": "before"}
    seen: list[tuple[str, Any]] = []
    result = engine.execute(ctx, lambda name: seen.append((name, ctx.get("line"))))
    assert result == ["first", "a1", "a2", "b1", "small", "big"]
    assert seen[-2:] == [("small", 1), ("big", 3)]
    assert ctx["line"] == "before"  # the binding is undone after the map


def test_execute_cannot_stop_for_an_answer() -> None:
    with pytest.raises(RuntimeError, match=r"Flux wait 'approve': execute\(\) cannot stop for an answer"):
        WorkflowEngine("steps: [{flux: wait, name: approve}]").execute({}, lambda name: None)


def test_simulate_without_a_graph_lists_branches_and_the_map_body_once() -> None:
    # As with loops and branches, what a condition decides (the if inside the map) is left out,
    # and so is the path a wait's timeout would take.
    assert WorkflowEngine(PARALLEL).simulate({}) == ["first", "a1", "a2", "b1"]
    assert WorkflowEngine("steps: [{flux: map, over: xs, as: x, do: [p, q]}]").simulate({}) == ["p", "q"]


@pytest.mark.parametrize(
    "step, message",
    [
        ("{flux: parallel}", "'flux: parallel' requires 'branches' list"),
        ("{flux: parallel, branches: [x]}", "a 'flux: parallel' branch must be a list of steps"),
        ("{flux: parallel, branches: [{name: 'a b', steps: [x]}]}", "a branch name must be a word"),
        (
            "{flux: parallel, branches: [{name: a, steps: [x]}, {name: a, steps: [y]}]}",
            "'flux: parallel' has two branches named 'a'",
        ),
        ("{flux: parallel, branches: [[x]], on_error: stop}", "'on_error' must be 'fail' or 'continue'"),
        ("{flux: map, as: x, do: [p]}", "'flux: map' requires 'over' expression"),
        ("{flux: map, over: xs, do: [p]}", "'flux: map' requires 'as' name"),
        ("{flux: map, over: xs, as: x}", "'flux: map' requires 'do' block"),
        ("{flux: map, over: xs, as: x, do: [p], max_concurrency: 0}", "'max_concurrency' must be an integer"),
        ("{flux: wait}", "'flux: wait' requires 'name' field"),
        ("{flux: wait, name: a, timeout: -1}", "'timeout' must be a positive number of seconds"),
        ("{flux: wait, name: a, on_timeout: x}", "'on_timeout' must be a list of steps"),
    ],
)
def test_malformed_steps_are_refused(step: str, message: str) -> None:
    with pytest.raises(ValueError, match="Parse error: " + message.replace("(", r"\(")):
        WorkflowEngine(f"steps: [{step}]")


def test_empty_blocks_warn(capfd: pytest.CaptureFixture[str]) -> None:
    WorkflowEngine("steps: [{flux: parallel, branches: []}, {flux: map, over: xs, as: x, do: []}]")
    err = capfd.readouterr().err
    assert "[FLUX-WARN] 'flux: parallel' has no branches." in err
    assert "[FLUX-WARN] 'flux: map' has empty 'do' block." in err


def state_view(data: dict[str, Any]) -> Any:
    engine = NorvaEngine()
    with engine.transaction() as tx:
        tx.update(data={"domain": data})
    return engine.state.domain


@pytest.mark.parametrize("view", [lambda d: d, state_view], ids=["plain", "state view"])
@pytest.mark.parametrize(
    "data, items",
    [({"xs": [1, 2]}, [1, 2]), ({"xs": {"a": 1, "b": 2}}, [("a", 1), ("b", 2)])],
    ids=["list", "dict"],
)
def test_map_items_are_a_lists_elements_or_a_mappings_pairs(view: Any, data: Any, items: list[Any]) -> None:
    ctx = {"domain": view(data)}
    seen: list[Any] = []
    WorkflowEngine("steps: [{flux: map, over: \"domain['xs']\", as: x, do: [p]}]").execute(
        ctx, lambda name: seen.append(ctx["x"])
    )
    assert [tuple(x) if isinstance(x, tuple) else x for x in seen] == items
