"""What ``norva run`` and ``norva check`` refuse before anything runs.

:func:`check` looks at a parsed workflow the way a run would use it and lists every
:class:`Problem`: a document with nothing to run, keys the language does not know (at the top
level, in a step or in a graph node), conditions and ``map`` collections that do not compile,
process names the processes module does not define.
:class:`norva_core.WorkflowEngine` itself compiles a condition only when it first evaluates it;
these checks belong to the command line.
"""

from __future__ import annotations

import difflib
import keyword
import re
from collections.abc import Sequence
from dataclasses import dataclass
from types import ModuleType
from typing import Any

from norva.outline import Branch, Graph, If, Map, Parallel, Process, Run, Step, Steps, Wait, While, outline
from norva_core import WorkflowEngine

__all__ = ["KNOWN_KEYS", "Plan", "Problem", "StepInfo", "check", "describe_steps"]

KNOWN_KEYS = ("steps", "nodes")
"""The top-level keys of a workflow document."""

STEP_KEYS: dict[type, tuple[str, ...]] = {
    Process: ("process",),
    While: ("flux", "condition", "do"),
    If: ("flux", "condition", "then", "else"),
    Run: ("flux", "steps"),
    Branch: ("name", "steps"),
    Parallel: ("flux", "branches", "on_error"),
    Map: ("flux", "over", "as", "do", "max_concurrency", "on_error"),
    Wait: ("flux", "name", "prompt", "timeout", "on_timeout"),
}
"""The keys a step written as a mapping may have, by kind."""

NODE_KEYS = ("next",)
"""The keys of a node of a ``nodes`` graph."""

_KIND = {
    Process: "process",
    While: "flux: while",
    If: "flux: if",
    Run: "flux: run",
    Branch: "branch",
    Parallel: "flux: parallel",
    Map: "flux: map",
    Wait: "flux: wait",
}

# `global` written as a name: a keyword, so it never compiles. Not after a dot or inside a word.
_GLOBAL_KEYWORD = re.compile(r"(?<![\w.])global(?!\w)")


@dataclass(frozen=True)
class Problem:
    """One reason a workflow cannot run, at a position of the document when there is one."""

    message: str
    line: int | None = None
    column: int | None = None
    in_workflow: bool = True  # False: about the processes, named in the message itself

    def render(self, path: str) -> str:
        if not self.in_workflow:
            return self.message
        if self.line is None:
            return f"{path}: {self.message}"
        return f"{path}:{self.line}:{self.column}: {self.message}"


@dataclass(frozen=True)
class StepInfo:
    """A step of a ``steps`` workflow with where it is: ``steps[1].then[0]``, line and column."""

    step: Step
    where: str
    line: int
    column: int
    keys: tuple[tuple[str, tuple[int, int]], ...] = ()  # as written, when the step is a mapping

    @property
    def kind(self) -> str:
        return _KIND[type(self.step)]

    @property
    def label(self) -> str:
        return f"{self.where} ({self.kind}, line {self.line}, column {self.column})"


@dataclass(frozen=True)
class Plan:
    """What a run of the workflow does: walk its ``steps``, or follow its ``nodes`` graph."""

    shape: Steps | Graph
    steps: tuple[StepInfo, ...]  # every step, in document order (empty for a graph)
    node_marks: dict[str, tuple[int, int]]

    @property
    def is_graph(self) -> bool:
        return isinstance(self.shape, Graph)

    def process_names(self) -> list[str]:
        """The distinct process names a run may call, in the order they are written."""
        if isinstance(self.shape, Graph):
            names = [self.shape.start]
            for node in self.shape.nodes:
                names.append(node.name)
                names.extend(link.target for link in node.links)
        else:
            names = list(self.shape.process_names())
        return list(dict.fromkeys(names))


def describe_steps(
    steps: Sequence[Step], marks: Sequence[Sequence[int]], keys: Sequence[Sequence[Any]] = ()
) -> tuple[StepInfo, ...]:
    """Every step with its place: ``marks`` (and ``keys``, each step's mapping keys) are in the
    order ``_outline`` lists steps, a step before what it holds."""
    found: list[StepInfo] = []
    positions = iter(marks)
    step_keys = iter(keys)

    def walk(block: Sequence[Step], prefix: str, name: str = "") -> None:
        for i, step in enumerate(block):
            line, column = next(positions, (0, 0))
            written = tuple((key, (mark[0], mark[1])) for key, mark in next(step_keys, ()))
            where = f"{prefix}[{i}]"
            found.append(StepInfo(step, where, line, column, written))
            if isinstance(step, While | Map):
                walk(step.body, f"{where}.do")
            elif isinstance(step, If):
                walk(step.then, f"{where}.then")
                walk(step.orelse, f"{where}.else")
            elif isinstance(step, Run | Branch):
                walk(step.body, f"{where}.steps")
            elif isinstance(step, Parallel):
                walk(step.branches, f"{where}.branches")
            elif isinstance(step, Wait):
                walk(step.on_timeout, f"{where}.on_timeout")

    walk(steps, "steps")
    return tuple(found)


def _compile_problem(text: str) -> str | None:
    """Why condition ``text`` does not compile as an expression, or None when it does."""
    try:
        compile(text, "<condition>", "eval")
    except SyntaxError as e:
        reason = f"SyntaxError: {e.msg}"
    except ValueError as e:  # a NUL character, before 3.12
        reason = f"ValueError: {e}"
    else:
        return None
    if _GLOBAL_KEYWORD.search(text):
        reason += " (`global` is a Python keyword: conditions read that zone as `global_ctx`)"
    return reason


def _unknown_keys(written: Sequence[tuple[str, tuple[int, int]]], known: Sequence[str], what: str) -> list[Problem]:
    problems = []
    for key, (line, column) in written:
        if key in known:
            continue
        close = difflib.get_close_matches(key, known, n=1)
        hint = f"; did you mean {close[0]!r}?" if close else ""
        listed = ", ".join(repr(k) for k in known)
        problems.append(Problem(f"{what}: unknown key {key!r} (it takes {listed}){hint}", line, column))
    return problems


def _step_problems(info: StepInfo) -> list[Problem]:
    """What is wrong with one step besides the parser's own refusals."""
    step = info.step
    problems = _unknown_keys(info.keys, STEP_KEYS[type(step)], f"{info.where} ({info.kind})")
    if isinstance(step, While | If):
        reason = _compile_problem(step.condition)
        if reason is not None:
            problems.append(
                Problem(
                    f"{info.where} ({info.kind}): condition {step.condition!r} does not compile: {reason}",
                    info.line,
                    info.column,
                )
            )
    elif isinstance(step, Map):
        reason = _compile_problem(step.over)
        if reason is not None:
            problems.append(
                Problem(
                    f"{info.where} (flux: map): 'over' {step.over!r} does not compile: {reason}", info.line, info.column
                )
            )
        if not step.alias.isidentifier() or keyword.iskeyword(step.alias):
            problems.append(
                Problem(
                    f"{info.where} (flux: map): 'as' must be a Python name (conditions read the item by it), "
                    f"got {step.alias!r}",
                    info.line,
                    info.column,
                )
            )
    return problems


def _kind(kind: str) -> str:
    return {"sequence": "list", "mapping": "mapping", "null": "null value"}.get(kind, kind)


def _structure(document: dict[str, Any]) -> list[Problem]:
    problems: list[Problem] = []
    kind = document["kind"]
    if kind != "mapping":
        what = "empty" if kind == "null" else f"a {_kind(kind)}"
        problems.append(Problem(f"the document is {what}, not a mapping with a 'steps' list or a 'nodes' graph"))
        return problems
    for key, (line, column) in document["keys"]:
        if key not in KNOWN_KEYS:
            close = difflib.get_close_matches(key, KNOWN_KEYS, n=1)
            hint = f"; did you mean {close[0]!r}?" if close else ""
            problems.append(
                Problem(f"unknown top-level key {key!r} (a workflow has 'steps' and 'nodes'){hint}", line, column)
            )
    keys = dict(document["keys"])
    steps = document["steps"]
    if steps is not None and steps != "sequence":
        line, column = keys["steps"]
        problems.append(Problem(f"'steps' must be a list of steps, got a {_kind(steps)}", line, column))
    return problems


def check(
    workflow: WorkflowEngine, processes: ModuleType | None, processes_name: str = ""
) -> tuple[Plan, list[Problem]]:
    """The plan of a run of ``workflow`` and every problem that stops it (empty: it may run).

    ``processes`` is the module whose callables are the processes (None: not checked).
    """
    document = workflow._document()
    problems = _structure(document)
    shape: Steps | Graph = Steps(())
    infos: tuple[StepInfo, ...] = ()
    has_steps = document["steps"] == "sequence" and bool(document["marks"])
    if has_steps or not _has_key(document, "nodes"):
        steps = outline(workflow, graph=False)
        assert isinstance(steps, Steps)
        shape = steps
        infos = describe_steps(steps.steps, document["marks"], document["step_keys"])
        if not has_steps and document["kind"] == "mapping" and document["steps"] in (None, "sequence"):
            why = "its 'steps' list is empty" if document["steps"] == "sequence" else "it has no 'steps' list"
            problems.append(Problem(f"nothing to run: {why} and no 'nodes' graph"))
        for info in infos:
            problems.extend(_step_problems(info))
    else:
        try:
            graph = outline(workflow, graph=True)
        except ValueError as e:
            problems.append(Problem(f"the 'nodes' graph: {e}"))
        else:
            assert isinstance(graph, Graph)
            shape = graph
            for name, written in document["node_keys"].items():
                problems.extend(_unknown_keys(written, NODE_KEYS, f"nodes.{name}"))
            for node in graph.nodes:
                line, column = document["nodes"].get(node.name, (None, None))
                for link in node.links:
                    if link.label is None or link.label == "else":
                        continue
                    reason = _compile_problem(link.label)
                    if reason is not None:
                        problems.append(
                            Problem(
                                f"nodes.{node.name}: condition {link.label!r} does not compile: {reason}",
                                line,
                                column,
                            )
                        )
    plan = Plan(shape, infos, dict(document["nodes"]))
    if processes is not None and not any(p.message.startswith("the 'nodes' graph") for p in problems):
        missing = [n for n in plan.process_names() if not callable(getattr(processes, n, None))]
        if missing:
            problems.append(
                Problem(f"{processes_name} has no process named {', '.join(map(repr, missing))}", in_workflow=False)
            )
    return plan, problems


def _has_key(document: dict[str, Any], key: str) -> bool:
    return any(k == key for k, _ in document["keys"])
