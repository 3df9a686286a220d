"""Mermaid flowcharts of workflows (``norva graph``).

:func:`flowchart` draws an :data:`norva.outline.Outline`: the steps tree with one box per process,
a decision per loop and branch, a fork and a join around parallel branches, a repeated block per
map and a slanted box per wait; or the ``nodes`` graph with its labelled links.
"""

from __future__ import annotations

from collections.abc import Sequence

from norva.outline import Branch, Graph, If, Map, Outline, Parallel, Process, Run, Step, Wait, While

__all__ = ["flowchart", "label"]

# Edges still to be drawn into the next node: (source node, edge label or None).
_Pending = list[tuple[str, str | None]]


def label(text: str) -> str:
    """``text`` as a quoted Mermaid label: entity codes for what the syntax would read itself."""
    text = " ".join(text.split())
    for char, code in (("#", "#35;"), ('"', "#quot;"), ("<", "#lt;"), (">", "#gt;")):
        text = text.replace(char, code)
    return f'"{text}"'


class _StepsChart:
    """A flowchart of the step tree: one box per process, a decision per loop and branch.

    Nodes are declared where they belong (inside the subgraph of a `run` block) and every edge
    after all of them, so that an edge never pulls a node into the wrong subgraph.
    """

    def __init__(self) -> None:
        self.nodes: list[str] = []
        self.edges: list[str] = []
        self.count = 0

    def node(self, text: str, shape: str, indent: str) -> str:
        """A node of ``shape``: its opening and closing halves (``[]``, ``{}``, ``{{}}``, ``[//]``)."""
        ident = f"s{self.count}"
        self.count += 1
        half = len(shape) // 2
        self.nodes.append(f"{indent}{ident}{shape[:half]}{label(text)}{shape[half:]}")
        return ident

    def connect(self, pending: _Pending, target: str) -> None:
        for source, text in pending:
            arrow = f"-->|{label(text)}|" if text else "-->"
            self.edges.append(f"    {source} {arrow} {target}")

    def steps(self, steps: Sequence[Step], pending: _Pending, indent: str) -> _Pending:
        """Draw ``steps`` entered through ``pending`` edges; returns the edges that leave them."""
        for step in steps:
            if isinstance(step, Process):
                ident = self.node(step.name, "[]", indent)
                self.connect(pending, ident)
                pending = [(ident, None)]
            elif isinstance(step, While):
                ident = self.node(f"while {step.condition}", "{}", indent)
                self.connect(pending, ident)
                self.connect(self.steps(step.body, [(ident, "true")], indent), ident)
                pending = [(ident, "false")]
            elif isinstance(step, If):
                ident = self.node(f"if {step.condition}", "{}", indent)
                self.connect(pending, ident)
                pending = self.steps(step.then, [(ident, "true")], indent) + self.steps(
                    step.orelse, [(ident, "false")], indent
                )
            elif isinstance(step, Parallel):
                fork = self.node("parallel", "{{}}", indent)
                self.connect(pending, fork)
                ends: _Pending = []
                for b, branch in enumerate(step.branches):
                    ends += self.block(f"branch {branch.name or b}", branch.body, [(fork, None)], indent)
                join = self.node("join" + (" (on_error: continue)" if step.keep_going else ""), "{{}}", indent)
                self.connect(ends or [(fork, None)], join)
                pending = [(join, None)]
            elif isinstance(step, Map):
                title = f"for each {step.alias} in {step.over} (up to {step.max_concurrency} at once)"
                pending = self.block(title, step.body, pending, indent)
            elif isinstance(step, Wait):
                prompt = f": {step.prompt}" if step.prompt else ""
                ident = self.node(f"wait for {step.name}{prompt}", "[//]", indent)
                self.connect(pending, ident)
                answered: _Pending = [(ident, "answered")]
                if step.timeout is not None:
                    answered += self.steps(step.on_timeout, [(ident, f"no answer in {step.timeout:g} s")], indent)
                pending = answered
            elif isinstance(step, Run | Branch):
                pending = self.block("run", step.body, pending, indent)
        return pending

    def block(self, title: str, body: Sequence[Step], pending: _Pending, indent: str) -> _Pending:
        """``body`` drawn inside a subgraph titled ``title``."""
        ident = f"s{self.count}"
        self.count += 1
        self.nodes.append(
            f"{indent}subgraph {ident} [{label(title)}]" if title != "run" else f"{indent}subgraph {ident} [run]"
        )
        pending = self.steps(body, pending, indent + "    ")
        self.nodes.append(f"{indent}end")
        return pending


def _steps_chart(steps: Sequence[Step]) -> list[str]:
    chart = _StepsChart()
    chart.nodes.append('    start(["start"])')
    pending = chart.steps(steps, [("start", None)], "    ")
    chart.nodes.append('    finish(["end"])')
    chart.connect(pending, "finish")
    return chart.nodes + chart.edges


def _nodes_chart(graph: Graph) -> list[str]:
    ids: dict[str, str] = {}
    lines: list[str] = []
    missing: list[str] = []

    def ident(name: str, defined: bool) -> str:
        if name not in ids:
            ids[name] = f"n{len(ids)}"
            lines.append(f"    {ids[name]}[{label(name)}]")
            if not defined:
                missing.append(ids[name])
        return ids[name]

    for node in graph.nodes:
        ident(node.name, True)
    edges = ['    start(["start"]) --> ' + ident(graph.start, False)]
    for node in graph.nodes:
        for link in node.links:
            arrow = f"-->|{label(link.label)}|" if link.label is not None else "-->"
            edges.append(f"    {ids[node.name]} {arrow} {ident(link.target, False)}")
    if missing:
        # Named by a link but not described: simulation stops there.
        lines.append("    classDef missing stroke-dasharray: 5 5")
        lines.append(f"    class {','.join(missing)} missing")
    return lines + edges


def flowchart(outline: Outline) -> str:
    """The Mermaid flowchart of a workflow's outline, ending in a newline."""
    body = _nodes_chart(outline) if isinstance(outline, Graph) else _steps_chart(outline.steps)
    return "\n".join(["flowchart TD", *body]) + "\n"
