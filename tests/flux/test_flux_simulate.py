"""Simulation: the flattened steps, or a walk over the `nodes` graph."""

import pytest

from norva_core import FSMState, WorkflowEngine

GRAPH = """
steps: [ignored]
nodes:
  start: A
  A:
    next: B
  B:
    next:
      if x > 1: C
      else: D
"""


def test_without_a_graph_the_steps_are_flattened() -> None:
    engine = WorkflowEngine(
        "steps: [a, {flux: run, steps: [b, {flux: run, steps: [c]}]}, "
        "{flux: while, condition: 'True', do: [d]}, {flux: if, condition: 'boom(', then: [x]}, e]"
    )
    assert engine.simulate({}) == ["a", "b", "c", "e"]
    assert engine.state_history == [FSMState.Pending]  # nothing ran


@pytest.mark.parametrize("x, path", [(2, ["A", "B", "C"]), (0, ["A", "B", "D"])])
def test_graph_conditions_choose_the_next_node(x: int, path: list[str]) -> None:
    assert WorkflowEngine(GRAPH).simulate({"x": x}) == path


@pytest.mark.parametrize(
    "key, ctx, taken",
    [
        ("'if \"x > 1\"'", {"x": 2}, "C"),  # the condition quoted inside the key
        ("\"if 'x > 1'\"", {"x": 0}, "D"),
        ("'if    x > 1   '", {"x": 2}, "C"),  # surrounding blanks go
        # quotes that belong to the expression stay
        ("'if status == \"paid\"'", {"status": "paid"}, "C"),
        ("\"if 'a' in tags\"", {"tags": ["a"]}, "C"),
        ('\'if "a" == "b"\'', {}, "D"),
        ("'if len(items) > 0 and items[0] == \"\"'", {"items": [""]}, "C"),
        # keys that are neither `else` nor `if ...` are passed over
        ("'if\tx'", {"x": 1}, "D"),
        ("'when x'", {"x": 1}, "D"),
    ],
)
def test_graph_condition_keys(key: str, ctx: dict[str, object], taken: str) -> None:
    text = f"nodes:\n  start: B\n  B:\n    next:\n      {key}: C\n      else: D\n"
    assert WorkflowEngine(text).simulate(ctx) == ["B", taken]


@pytest.mark.parametrize(
    "nodes, path",
    [
        ("{start: Z, A: {next: B}}", ["Z"]),  # a start that names no node
        ("{start: A, A: {next: [B]}}", ["A"]),  # next neither text nor mapping
        ("{start: A, A: {next: {}}}", ["A"]),  # an empty mapping
        ("{start: A, A: {next: {if False: B}}}", ["A"]),  # no entry taken
        ("{start: A, A: {other: B}}", ["A"]),
        ("{start: A, A: B}", ["A"]),  # a node that is not a mapping
        ("{start: !t A, A: {next: !t B}, B: {next: {else: !t C}}}", ["A", "B", "C"]),
        ("{start: A, A: {next: {else: B, 5: C}}, B: {}}", ["A", "B"]),  # later entries are not checked
    ],
)
def test_graph_walks(nodes: str, path: list[str]) -> None:
    assert WorkflowEngine(f"nodes: {nodes}").simulate({}) == path


@pytest.mark.parametrize(
    "nodes, message",
    [
        ("{A: {next: B}}", "Missing 'start' node"),
        ("[start]", "Missing 'start' node"),
        ("~", "Missing 'start' node"),
        ("{start: [A]}", "Start node must be string"),
        ("{start: 1}", "Start node must be string"),
        ("{start: A, A: {next: {5: B}}}", "Condition key must be string"),
        ("{start: A, A: {next: {[x]: B}}}", "Condition key must be string"),
        ("{start: A, A: {next: {else: 5}}}", "Target must be string"),
        ("{start: A, A: {next: {other: ~}}}", "Target must be string"),
    ],
)
def test_graph_errors(nodes: str, message: str) -> None:
    engine = WorkflowEngine(f"steps: [a]\nnodes: {nodes}")
    with pytest.raises(ValueError) as e:
        engine.simulate({})
    assert str(e.value) == message


def test_a_failing_graph_condition_raises_its_own_error() -> None:
    engine = WorkflowEngine("nodes: {start: A, A: {next: {if missing > 1: B}}}")
    with pytest.raises(NameError, match="missing"):
        engine.simulate({})


@pytest.mark.parametrize("max_ops, trips", [(3, False), (2, True), (0, True)])
def test_graph_paths_are_bounded_by_max_ops(max_ops: int, trips: bool) -> None:
    chain = WorkflowEngine("nodes: {start: A, A: {next: B}, B: {next: C}}", max_ops=max_ops)
    if trips:
        with pytest.raises(RuntimeError, match=f"^Flux Safety Trip: Exceeded {max_ops} operations"):
            chain.simulate({})
    else:
        assert chain.simulate({}) == ["A", "B", "C"]


def test_a_cycle_trips_instead_of_running_forever() -> None:
    engine = WorkflowEngine("nodes: {start: A, A: {next: B}, B: {next: {if go: A, else: C}}}", max_ops=1000)
    assert engine.simulate({"go": False}) == ["A", "B", "C"]
    with pytest.raises(RuntimeError, match="Exceeded 1000 operations"):
        engine.simulate({"go": True})


def test_graph_simulation_traces_its_conditions_with_debug(capsys: pytest.CaptureFixture[str]) -> None:
    WorkflowEngine(GRAPH, debug=True).simulate({"x": 0})
    assert capsys.readouterr().err.splitlines()[1:] == [
        "[FLUX-DEBUG] Evaluating condition: 'x > 1'",
        "[FLUX-DEBUG] Condition result: false",
    ]


def test_outline_of_a_graph() -> None:
    engine = WorkflowEngine(
        "nodes:\n  start: A\n  A: {next: B}\n  B:\n    next: {'if \"x\"': C, other: Q, else: D}\n"
        "  C: {}\n  5: {next: Z}\n"
    )
    assert engine._outline() == ("nodes", "A", [("A", [(None, "B")]), ("B", [("x", "C"), ("else", "D")]), ("C", [])])
