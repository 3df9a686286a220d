"""Reading flux workflow documents: step forms, error texts, warnings, bounds, debug renderings."""

from typing import TypedDict, Unpack

import pytest

from norva_core import WorkflowEngine

IF_WARN = "[FLUX-WARN] 'flux: if' has empty 'then' and 'else' blocks.\n"
WHILE_WARN = "[FLUX-WARN] 'flux: while' has empty 'do' block. This may cause unexpected behavior.\n"
RUN_WARN = "[FLUX-WARN] 'flux: run' has empty 'steps' block.\n"


class Options(TypedDict, total=False):
    """WorkflowEngine's keyword arguments."""

    max_ops: int
    debug: bool


def steps_of(text: str, **kw: Unpack[Options]) -> object:
    return WorkflowEngine(text, **kw)._outline()[1]


@pytest.mark.parametrize(
    "text, steps",
    [
        ("steps: [a, {process: b}]", [("Process", "a"), ("Process", "b")]),
        # `process` wins over every other key, `flux` included
        ("steps: [{process: x, flux: while}]", [("Process", "x")]),
        ("steps: ['', {process: ''}]", [("Process", ""), ("Process", "")]),
        # tags are looked through, on items and on values
        (
            "steps: [!t a, !m {process: !s b}, {flux: !k run, steps: !q [c]}]",
            [("Process", "a"), ("Process", "b"), ("Run", [("Process", "c")])],
        ),
        ("steps:\n- flux: if\n  condition: x > 1\n  else: [b]", [("If", "x > 1", [], [("Process", "b")])]),
        # a `then` or `else` that is not a list is an empty branch
        ("steps:\n- flux: if\n  condition: c\n  then: a\n  else: {x: 1}", [("If", "c", [], [])]),
        (
            "steps:\n- flux: while\n  condition: n < 3\n  do:\n  - flux: run\n    steps: [a, b]",
            [("While", "n < 3", [("Run", [("Process", "a"), ("Process", "b")])])],
        ),
        # no steps, or steps that are not a list, or a top level that is not a mapping
        ("", []),
        ("name: x", []),
        ("steps: 3", []),
        ("steps: {a: 1}", []),
        ("[a, b]", []),
        ("just text", []),
    ],
)
def test_step_forms(text: str, steps: list[tuple[object, ...]], capsys: pytest.CaptureFixture[str]) -> None:
    assert steps_of(text) == steps
    # only the empty-if case above warns
    expected = IF_WARN if "then: a" in text else ""
    assert capsys.readouterr().err == expected


@pytest.mark.parametrize(
    "item, error",
    [
        ("5", "Invalid step type: expected string or mapping, got Number(5)"),
        ("~", "Invalid step type: expected string or mapping, got Null"),
        ("[a, true]", 'Invalid step type: expected string or mapping, got Sequence [String("a"), Bool(true)]'),
        ("!t 1.5", "Invalid step type: expected string or mapping, got TaggedValue { tag: !t, value: Number(1.5) }"),
        ("{name: x}", 'Unknown step format: Mapping {String("name"): String("x")}'),
        ("{process: [a]}", "'process' value must be a string"),
        ("{flux: 5}", "'flux' value must be a string"),
        ("{flux: If}", "Unknown flux type: 'If'"),
        ("{flux: ' if'}", "Unknown flux type: ' if'"),
        ("{flux: if}", "'flux: if' requires 'condition' field"),
        ("{flux: if, condition: 1}", "'flux: if' requires 'condition' field"),
        ("{flux: while, do: [a]}", "'flux: while' requires 'condition' field"),
        ("{flux: while, condition: c}", "'flux: while' requires 'do' block"),
        ("{flux: while, condition: c, do: a}", "'flux: while' requires 'do' block"),
        ("{flux: run}", "'flux: run' requires 'steps' block"),
        ("{flux: run, steps: ~}", "'flux: run' requires 'steps' block"),
    ],
)
def test_step_errors(item: str, error: str) -> None:
    with pytest.raises(ValueError) as e:
        WorkflowEngine(f"steps:\n- ok\n- {item}\n")
    assert str(e.value) == f"Parse error: {error}"


def test_an_error_deep_down_is_reported_once_and_the_first_one_wins() -> None:
    text = """
steps:
- flux: run
  steps:
  - flux: while
    condition: go
    do:
    - flux: if
      condition: c
      then: [a, {flux: run}]
      else: [7]
"""
    with pytest.raises(ValueError) as e:
        WorkflowEngine(text)
    assert str(e.value) == "Parse error: 'flux: run' requires 'steps' block"


@pytest.mark.parametrize(
    "text, warnings",
    [
        ("steps: [{flux: if, condition: 'x > 1'}]", [IF_WARN]),
        ("steps: [{flux: if, condition: c, else: [a]}]", []),
        ("steps: [{flux: while, condition: c, do: []}]", [WHILE_WARN]),
        ("steps: [{flux: run, steps: []}]", [RUN_WARN]),
        # inner blocks warn first: each warns when its parse ends
        ("steps: [{flux: run, steps: [{flux: while, condition: c, do: [{flux: run, steps: []}]}]}]", [RUN_WARN]),
        (
            "steps: [{flux: if, condition: c, then: [{flux: run, steps: []}]}, {flux: while, condition: c, do: []}]",
            [RUN_WARN, WHILE_WARN],
        ),
    ],
)
def test_empty_blocks_warn_on_stderr(text: str, warnings: list[str], capsys: pytest.CaptureFixture[str]) -> None:
    WorkflowEngine(text)
    captured = capsys.readouterr()
    assert captured.err == "".join(warnings)
    assert captured.out == ""


def test_warnings_of_earlier_blocks_are_written_before_a_later_error(capsys: pytest.CaptureFixture[str]) -> None:
    with pytest.raises(ValueError, match="Invalid step type"):
        WorkflowEngine("steps: [{flux: run, steps: []}, {flux: if, condition: c}, 5]")
    assert capsys.readouterr().err == RUN_WARN + IF_WARN


@pytest.mark.parametrize("text, count", [("steps: [a, {flux: run, steps: [b, c]}]", 2), ("steps: 3", 0), ("", 0)])
def test_debug_reports_the_number_of_top_level_steps(text: str, count: int, capsys: pytest.CaptureFixture[str]) -> None:
    WorkflowEngine(text, debug=True)
    assert capsys.readouterr().err == f"[FLUX-DEBUG] Parsed {count} top-level steps\n"
    WorkflowEngine(text)
    assert capsys.readouterr().err == ""


@pytest.mark.parametrize(
    "text",
    [
        "steps: [a",  # syntax
        "steps: [a, a]\nsteps: [b]",  # repeated key
        "steps: [a]\n---\nsteps: [b]\n",  # a second document
        "steps: *nowhere",  # unknown alias
    ],
)
def test_unreadable_yaml(text: str) -> None:
    with pytest.raises(ValueError) as e:
        WorkflowEngine(text)
    message = str(e.value)
    assert message.startswith("Invalid YAML: ")
    assert "line" in message  # the reader says where


def test_deep_nesting_and_alias_bombs_are_bounded() -> None:
    deep = (
        "steps:\n"
        + "".join("  " * i + "- flux: run\n" + "  " * i + "  steps:\n" for i in range(200))
        + "  " * 200
        + "- a\n"
    )
    with pytest.raises(ValueError, match="^Invalid YAML: .*depth limit"):
        WorkflowEngine(deep)
    bomb = (
        "a: &a [x, x, x, x, x, x, x, x, x, x]\n"
        + "".join(
            f"{chr(98 + i)}: &{chr(98 + i)} [*{chr(97 + i)}, *{chr(97 + i)}, *{chr(97 + i)}, *{chr(97 + i)}, "
            f"*{chr(97 + i)}, *{chr(97 + i)}, *{chr(97 + i)}, *{chr(97 + i)}, *{chr(97 + i)}, *{chr(97 + i)}]\n"
            for i in range(8)
        )
        + "steps: *i\n"
    )
    with pytest.raises(ValueError, match="^Invalid YAML: .*node budget"):
        WorkflowEngine(bomb)


def test_nesting_within_the_limit_parses_and_runs() -> None:
    depth = 100
    text = "steps:\n" + "".join("  " * i + "- flux: run\n" + "  " * i + "  steps:\n" for i in range(depth))
    text += "  " * depth + "- leaf\n"
    engine = WorkflowEngine(text)
    assert engine.execute({}, lambda name: None) == ["leaf"]


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((5,), {}, TypeError, "argument 'yaml_config': 'int' object cannot be converted to 'PyString'"),
        (("",), {"debug": 1}, TypeError, "argument 'debug': 'int' object cannot be converted to 'PyBool'"),
        (("",), {"max_ops": -1}, OverflowError, "argument 'max_ops': "),
        (("",), {"max_ops": 2**32}, OverflowError, "argument 'max_ops': "),
        (("",), {"max_ops": 1.0}, TypeError, "argument 'max_ops': "),
        (("", 1, True, 4), {}, TypeError, ""),
    ],
)
def test_constructor_arguments(
    args: tuple[object, ...], kwargs: dict[str, object], error: type[Exception], message: str
) -> None:
    with pytest.raises(error) as e:
        WorkflowEngine(*args, **kwargs)  # type: ignore[arg-type]  # wrong arguments, on purpose
    assert str(e.value).startswith(message)


def test_max_ops_bounds_are_accepted() -> None:
    WorkflowEngine("steps: [a]", max_ops=0)
    WorkflowEngine("steps: [a]", max_ops=2**32 - 1)


def test_debug_rendering_of_steps_escapes_text(capsys: pytest.CaptureFixture[str]) -> None:
    text = 'steps:\n- flux: if\n  condition: "n == \\"a\\\\b\\tc\\""\n  then: []\n  else: ["x\\ny"]\n'
    WorkflowEngine(text, debug=True).execute({"n": 0}, lambda name: None)
    err = capsys.readouterr().err
    assert (
        '[FLUX-DEBUG] Op #1: If { condition: "n == \\"a\\\\b\\tc\\"", then_steps: [], '
        'else_steps: [Process { name: "x\\ny" }] }\n'
    ) in err
