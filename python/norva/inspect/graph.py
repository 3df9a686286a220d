"""A workflow run drawn as SVG: the workflow's shape (its steps, or its ``nodes`` graph) in
Graphviz's DOT language, the steps the run visited filled and the current one outlined, laid
out by Graphviz's ``dot`` (Debian's ``graphviz``, through the ``graphviz`` Python package)."""

from __future__ import annotations

from collections.abc import Sequence

from norva.outline import Graph, If, Map, Outline, Parallel, Process, Step, Steps, Wait, While, outline
from norva_core import WorkflowEngine

__all__ = ["GraphError", "run_graph_svg", "workflow_dot"]

_VISITED = 'style="filled,rounded" fillcolor="#cfe8ff"'
_CURRENT = 'style="filled,rounded,bold" fillcolor="#ffd866" penwidth=3'
_PLAIN = 'style="rounded"'


class GraphError(Exception):
    """The graph could not be drawn (one line saying why)."""


def _q(text: str) -> str:
    """``text`` as a quoted DOT string."""
    return '"' + " ".join(text.split()).replace("\\", "\\\\").replace('"', '\\"') + '"'


class _Dot:
    def __init__(self, visited: set[str], current: str | None) -> None:
        self.lines: list[str] = []
        self.count = 0
        self.visited, self.current = visited, current

    def node(self, text: str, attrs: str) -> str:
        ident = f"n{self.count}"
        self.count += 1
        self.lines.append(f"  {ident} [label={_q(text)} {attrs}];")
        return ident

    def process(self, name: str) -> str:
        if name == self.current:
            attrs = _CURRENT
        elif name in self.visited:
            attrs = _VISITED
        else:
            attrs = _PLAIN
        return self.node(name, f"shape=box {attrs} id={_q('step-' + name)}")

    def edge(self, pending: list[tuple[str, str | None]], target: str) -> None:
        for source, label in pending:
            extra = f" [label={_q(label)}]" if label else ""
            self.lines.append(f"  {source} -> {target}{extra};")

    def steps(self, steps: Sequence[Step], pending: list[tuple[str, str | None]]) -> list[tuple[str, str | None]]:
        for step in steps:
            if isinstance(step, Process):
                ident = self.process(step.name)
                self.edge(pending, ident)
                pending = [(ident, None)]
            elif isinstance(step, While):
                ident = self.node(f"while {step.condition}", "shape=diamond")
                self.edge(pending, ident)
                self.edge(self.steps(step.body, [(ident, "true")]), ident)
                pending = [(ident, "false")]
            elif isinstance(step, If):
                ident = self.node(f"if {step.condition}", "shape=diamond")
                self.edge(pending, ident)
                pending = self.steps(step.then, [(ident, "true")]) + self.steps(step.orelse, [(ident, "false")])
            elif isinstance(step, Parallel):
                fork = self.node("", "shape=circle width=0.2")
                join = self.node("", "shape=circle width=0.2")
                self.edge(pending, fork)
                for branch in step.branches:
                    self.edge(self.steps(branch.body, [(fork, branch.name)]), join)
                pending = [(join, None)]
            elif isinstance(step, Map):
                ident = self.node(f"for each {step.alias} in {step.over}", "shape=box style=dashed")
                self.edge(pending, ident)
                self.edge(self.steps(step.body, [(ident, "each")]), ident)
                pending = [(ident, "all done")]
            elif isinstance(step, Wait):
                ident = self.node(f"wait {step.name}", "shape=parallelogram")
                self.edge(pending, ident)
                pending = [(ident, "answered")]
                if step.on_timeout:
                    pending += self.steps(step.on_timeout, [(ident, "no answer")])
            else:
                pending = self.steps(step.body, pending)
        return pending


def workflow_dot(shape: Outline, visited: set[str], current: str | None) -> str:
    """The DOT text of ``shape`` with the processes in ``visited`` filled and ``current`` marked."""
    dot = _Dot(visited, current)
    start = dot.node("start", "shape=oval")
    if isinstance(shape, Graph):
        ids: dict[str, str] = {}

        def ident(name: str) -> str:
            if name not in ids:
                ids[name] = dot.process(name)
            return ids[name]

        for n in shape.nodes:
            ident(n.name)
        dot.edge([(start, None)], ident(shape.start))
        for n in shape.nodes:
            for link in n.links:
                dot.edge([(ids[n.name], link.label)], ident(link.target))
    else:
        pending = dot.steps(shape.steps, [(start, None)])
        dot.edge(pending, dot.node("end", "shape=oval"))
    head = '  graph [fontname="DejaVu Sans" fontsize=11 bgcolor="transparent"];'
    style = '  node [fontname="DejaVu Sans" fontsize=11]; edge [fontname="DejaVu Sans" fontsize=9];'
    return "\n".join(["digraph run {", head, style, *dot.lines, "}"]) + "\n"


def run_graph_svg(workflow_text: str, visited: set[str], current: str | None) -> str:
    """The run's graph as an inline ``<svg>`` element; :class:`GraphError` when it cannot be drawn."""
    try:
        engine = WorkflowEngine(workflow_text)
        shape: Outline = outline(engine, graph=False)
        if isinstance(shape, Steps) and not shape.steps:
            shape = outline(engine, graph=True)
    except ValueError as e:
        raise GraphError(f"the workflow kept for this run cannot be read: {e}") from None
    try:
        import graphviz
    except ImportError:
        raise GraphError('drawing needs the graphviz package: pip install "norva_core[inspect]"') from None
    try:
        svg = str(graphviz.Source(workflow_dot(shape, visited, current)).pipe(format="svg", encoding="utf-8"))
    except graphviz.ExecutableNotFound:
        raise GraphError("drawing needs Graphviz's dot program (Debian: apt-get install graphviz)") from None
    except graphviz.CalledProcessError as e:
        raise GraphError(f"dot failed: {(e.stderr or b'').decode(errors='replace').strip()}") from None
    start = svg.find("<svg")
    return svg[start:] if start >= 0 else svg
