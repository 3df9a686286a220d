"""The shape of a workflow, as the command line draws and checks it.

:meth:`norva_core.WorkflowEngine._outline` describes a workflow in tagged tuples; :func:`outline`
reads them into the typed structure here: either the :class:`Steps` tree (processes, ``while``
loops, ``if`` branches, ``run`` blocks, ``parallel`` branches, ``map`` blocks and ``wait`` steps)
or the :class:`Graph` of named nodes and their links.
"""

from __future__ import annotations

from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from typing import Any, TypeAlias

from norva_core import WorkflowEngine

__all__ = [
    "Branch",
    "Graph",
    "If",
    "Link",
    "Map",
    "Node",
    "Outline",
    "Parallel",
    "Process",
    "Run",
    "Step",
    "Steps",
    "Wait",
    "While",
    "outline",
    "parse",
]


@dataclass(frozen=True)
class Process:
    """A process step, run by name."""

    name: str


@dataclass(frozen=True)
class While:
    """A loop: ``body`` runs as long as ``condition`` holds."""

    condition: str
    body: tuple[Step, ...]


@dataclass(frozen=True)
class If:
    """A branch: ``then`` when ``condition`` holds, otherwise ``orelse``."""

    condition: str
    then: tuple[Step, ...]
    orelse: tuple[Step, ...]


@dataclass(frozen=True)
class Run:
    """A block of steps run together."""

    body: tuple[Step, ...]


@dataclass(frozen=True)
class Branch:
    """One branch of a :class:`Parallel` step: its steps, and its name when it has one."""

    name: str | None
    body: tuple[Step, ...]


@dataclass(frozen=True)
class Parallel:
    """Branches run at the same time; the step ends when all have ended.

    ``keep_going`` (``on_error: continue``): a failing branch lets the others finish.
    """

    branches: tuple[Branch, ...]
    keep_going: bool = False


@dataclass(frozen=True)
class Map:
    """``body`` run once per item of the collection ``over`` gives, with the item named ``alias``,
    at most ``max_concurrency`` items at a time."""

    over: str
    alias: str
    body: tuple[Step, ...]
    max_concurrency: int = 8
    keep_going: bool = False


@dataclass(frozen=True)
class Wait:
    """A stop until the answer ``name`` is given; after ``timeout`` seconds, ``on_timeout`` runs."""

    name: str
    prompt: str | None
    timeout: float | None
    on_timeout: tuple[Step, ...]


Step: TypeAlias = Process | While | If | Run | Branch | Parallel | Map | Wait


@dataclass(frozen=True)
class Steps:
    """A workflow without a graph: its steps, in order."""

    steps: tuple[Step, ...]

    def process_names(self) -> Iterator[str]:
        """The names of every process step, in the order they are written (repeats included)."""
        return _names(self.steps)


@dataclass(frozen=True)
class Link:
    """An edge of the graph: taken when ``label`` holds (``"else"``, or None: always)."""

    label: str | None
    target: str


@dataclass(frozen=True)
class Node:
    """A described node of the graph and the links that leave it."""

    name: str
    links: tuple[Link, ...]


@dataclass(frozen=True)
class Graph:
    """A workflow's ``nodes`` graph, entered at ``start``."""

    start: str
    nodes: tuple[Node, ...]


Outline: TypeAlias = Steps | Graph


def _names(steps: Sequence[Step]) -> Iterator[str]:
    for step in steps:
        if isinstance(step, Process):
            yield step.name
        elif isinstance(step, If):
            yield from _names(step.then)
            yield from _names(step.orelse)
        elif isinstance(step, Parallel):
            yield from _names(step.branches)
        elif isinstance(step, Wait):
            yield from _names(step.on_timeout)
        else:
            yield from _names(step.body)


def _step(raw: Sequence[Any]) -> Step:
    kind = raw[0]
    if kind == "Process":
        return Process(raw[1])
    if kind == "While":
        return While(raw[1], _steps(raw[2]))
    if kind == "If":
        return If(raw[1], _steps(raw[2]), _steps(raw[3]))
    if kind == "Run":
        return Run(_steps(raw[1]))
    if kind == "Parallel":
        return Parallel(tuple(Branch(name, _steps(body)) for name, body in raw[1]), raw[2])
    if kind == "Map":
        return Map(raw[1], raw[2], _steps(raw[3]), raw[4], raw[5])
    if kind == "Wait":
        return Wait(raw[1], raw[2], raw[3], _steps(raw[4]))
    raise ValueError(f"unknown step kind in a workflow outline: {kind!r}")


def _steps(raw: Sequence[Sequence[Any]]) -> tuple[Step, ...]:
    return tuple(_step(step) for step in raw)


def parse(raw: Sequence[Any]) -> Outline:
    """The typed form of an outline given as :meth:`norva_core.WorkflowEngine._outline` gives it."""
    if raw[0] == "steps":
        return Steps(_steps(raw[1]))
    start, nodes = raw[1], raw[2]
    return Graph(
        start, tuple(Node(name, tuple(Link(label, target) for label, target in links)) for name, links in nodes)
    )


def outline(workflow: WorkflowEngine, graph: bool = True) -> Outline:
    """The shape of ``workflow``: its graph when it has one and ``graph`` is true, else its steps.

    Raises :class:`ValueError` as :meth:`norva_core.WorkflowEngine._outline` does.
    """
    return parse(workflow._outline(graph=graph))
