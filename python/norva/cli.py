"""The ``norva`` command line.

    norva run WORKFLOW.yaml --processes FILE_OR_MODULE [--state STATE.json] [--max-ops N] [--debug]
    norva simulate WORKFLOW.yaml [--ctx JSON] [--max-ops N]
    norva graph WORKFLOW.yaml

Each subcommand is a function that adds its parser to the subparsers and sets ``handler``, the
function that runs it and returns the exit status; :data:`COMMANDS` lists them in the order
``norva --help`` shows them. A command reports a failure the user can fix by raising
:class:`CommandError`: ``main`` prints it as one line on standard error and exits with status 1.
"""

from __future__ import annotations

import argparse
import asyncio
import copy
import importlib
import importlib.util
import json
import os
import sys
import time
from collections.abc import Callable, Sequence
from typing import Any

__all__ = ["COMMANDS", "CommandError", "build_parser", "load_processes", "load_workflow", "main", "mermaid"]


class CommandError(Exception):
    """A failure reported to the user as ``norva COMMAND: message``, with exit status 1."""


def load_workflow(path: str, max_ops: int = 10000, debug: bool = False) -> Any:
    """The :class:`norva_core.WorkflowEngine` of the YAML file at ``path``."""
    from norva_core import WorkflowEngine

    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError as e:
        raise CommandError(f"cannot read {path}: {e.strerror or e}") from None
    except UnicodeDecodeError as e:
        raise CommandError(f"cannot read {path}: not UTF-8 text ({e.reason} at byte {e.start})") from None
    try:
        return WorkflowEngine(text, max_ops=max_ops, debug=debug)
    except ValueError as e:
        raise CommandError(f"{path}: {e}") from None


def _max_ops(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer: {text!r}") from None
    if not 0 <= value <= 0xFFFFFFFF:
        raise argparse.ArgumentTypeError(f"must be between 0 and 4294967295, got {value}")
    return value


def _add_workflow_argument(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("workflow", metavar="WORKFLOW.yaml", help="the flux workflow file")


# ---- norva run --------------------------------------------------------------------------------


def add_run(subparsers: Any) -> None:
    p = subparsers.add_parser(
        "run",
        help="run a workflow's processes, each committing in its own transaction",
        description="Run the `steps` of a workflow. Each process step runs under a transaction of "
        "its own and commits when it returns; conditions see `domain` and `global` of the state "
        "committed so far. A process function with `inputs` or `outputs` attributes (lists of "
        "paths) runs behind a guard that holds it to them; `strict = True` makes the guard strict. "
        "At the end the final state is printed as JSON, with the workflow's state history and the "
        "messages the processes queued, dispatched once their transactions committed.",
    )
    _add_workflow_argument(p)
    p.add_argument(
        "--processes",
        metavar="FILE_OR_MODULE",
        required=True,
        help="a Python file or an importable module whose callables are the processes, looked up by step name",
    )
    p.add_argument(
        "--state",
        metavar="STATE.json",
        help="the first state to commit: a JSON object of top-level keys (default: empty)",
    )
    p.add_argument(
        "--max-ops", metavar="N", type=_max_ops, default=10000, help="the operation budget of the walk (default: 10000)"
    )
    p.add_argument("--debug", action="store_true", help="trace every step and condition on standard error")
    p.set_defaults(handler=run_run)


def load_processes(source: str) -> Any:
    """The module named by ``source``: a path to a Python file, or an importable module name."""
    if source.endswith(".py") or os.sep in source or os.path.exists(source):
        if not os.path.isfile(source):
            raise CommandError(f"no such file: {source}")
        name = os.path.splitext(os.path.basename(source))[0]
        spec = importlib.util.spec_from_file_location(name, source)
        if spec is None or spec.loader is None:
            raise CommandError(f"cannot load {source} as Python code")
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module  # so pickling and dataclasses find the module's own names
        spec.loader.exec_module(module)
        return module
    try:
        return importlib.import_module(source)
    except ModuleNotFoundError as e:
        if e.name == source or source.startswith(f"{e.name}."):
            raise CommandError(f"no module named {source!r}") from None
        raise


def _process_names(steps: Sequence[tuple[Any, ...]]) -> list[str]:
    names: list[str] = []
    for step in steps:
        if step[0] == "Process":
            names.append(step[1])
        else:
            for part in step[2:] if step[0] in ("While", "If") else step[1:]:
                names.extend(_process_names(part))
    return names


def _read_state(path: str | None) -> dict[str, Any]:
    if path is None:
        return {}
    try:
        with open(path, encoding="utf-8") as f:
            state = json.load(f)
    except OSError as e:
        raise CommandError(f"cannot read {path}: {e.strerror or e}") from None
    except ValueError as e:
        raise CommandError(f"{path} is not valid JSON: {e}") from None
    if not isinstance(state, dict):
        raise CommandError(f"{path} must hold a JSON object, got {type(state).__name__}")
    return state


def _json(value: Any) -> str:
    return json.dumps(value, indent=2, sort_keys=True, default=repr)


class _Run:
    """One run of a workflow: the engine, the conditions' view of it, and the progress lines."""

    def __init__(self, engine: Any, processes: Any, loop: asyncio.AbstractEventLoop) -> None:
        self.engine = engine
        self.processes = processes
        self.count = 0
        self.ctx: dict[str, Any] = {"_loop": loop}
        self.refresh()

    def refresh(self) -> None:
        # Conditions see copies: a condition cannot change what was committed.
        data = self.engine.state.data
        for key in ("domain", "global"):
            self.ctx[key] = copy.deepcopy(data.get(key))

    async def step(self, name: str) -> None:
        import norva

        func = getattr(self.processes, name)
        self.count += 1
        started = time.perf_counter()
        try:
            await norva.run_process(
                self.engine,
                name,
                func,
                inputs=getattr(func, "inputs", None),
                outputs=getattr(func, "outputs", None),
                strict=getattr(func, "strict", False),
            )
        except BaseException as e:
            print(f"{self.count:>3}  {name:<24} failed  {_ms(started)}  {type(e).__name__}: {e}", flush=True)
            raise
        print(f"{self.count:>3}  {name:<24} ok      {_ms(started)}  version {self.engine.state.version}", flush=True)
        self.refresh()

    def executor(self, name: str) -> Any:
        return self.step(name)


def _ms(started: float) -> str:
    return f"{(time.perf_counter() - started) * 1000:7.1f} ms"


def run_run(args: argparse.Namespace) -> int:
    import norva_core

    workflow = load_workflow(args.workflow, args.max_ops, args.debug)
    state = _read_state(args.state)
    processes = load_processes(args.processes)
    missing = [
        n
        for n in dict.fromkeys(_process_names(workflow._outline(graph=False)[1]))
        if not callable(getattr(processes, n, None))
    ]
    if missing:
        raise CommandError(f"{args.processes} has no process named {', '.join(map(repr, missing))}")

    engine = norva_core.NorvaEngine()
    with engine.transaction() as tx:
        tx.update(data=state)
    dispatched: list[Any] = []
    engine.attach_worker(dispatched.append)

    async def walk() -> list[str]:
        run = _Run(engine, processes, asyncio.get_running_loop())
        print(f"running {args.workflow} (state version {engine.state.version})", flush=True)
        # As execute_async does, but on this very ctx (not a copy), so that the conditions see
        # each refresh of `domain` and `global`.
        return await asyncio.to_thread(workflow.execute, run.ctx, run.executor)

    try:
        asyncio.run(walk())
        failure = None
    except Exception as e:
        failure = e
    engine.process_outbox()
    print(f"\nfinal state (version {engine.state.version}):")
    print(_json(engine.state.data.to_dict()))
    print("state history: " + " -> ".join(repr(s).rsplit(".", 1)[-1] for s in workflow.state_history))
    print(f"dispatched outbox ({len(dispatched)} message{'s' if len(dispatched) != 1 else ''}):")
    for msg in dispatched:
        print(f"  {msg.topic}: {json.dumps(msg.payload, sort_keys=True, default=repr)}")
    if failure is not None:
        raise CommandError(f"stopped: {type(failure).__name__}: {failure} (that step committed nothing)")
    return 0


# ---- norva simulate ---------------------------------------------------------------------------


def add_simulate(subparsers: Any) -> None:
    p = subparsers.add_parser(
        "simulate",
        help="print the path a workflow would take, without running anything",
        description="Print the names the workflow would visit, without running any process: the "
        "`nodes` graph followed from its `start` (conditions evaluated over --ctx), or, without "
        "a graph, the `steps` in order, leaving out `while` and `if` blocks.",
    )
    _add_workflow_argument(p)
    p.add_argument(
        "--ctx", metavar="JSON", default="{}", help="the names conditions see, as a JSON object (default: {})"
    )
    p.add_argument(
        "--max-ops",
        metavar="N",
        type=_max_ops,
        default=10000,
        help="the longest path followed before giving up on a cycle (default: 10000)",
    )
    p.set_defaults(handler=run_simulate)


def run_simulate(args: argparse.Namespace) -> int:
    try:
        ctx = json.loads(args.ctx)
    except json.JSONDecodeError as e:
        raise CommandError(f"--ctx is not valid JSON: {e}") from None
    if not isinstance(ctx, dict):
        raise CommandError(f"--ctx must be a JSON object, got {type(ctx).__name__}")
    engine = load_workflow(args.workflow, args.max_ops)
    try:
        path = engine.simulate(ctx)
    except (ValueError, RuntimeError) as e:
        raise CommandError(str(e)) from None
    except Exception as e:  # a condition failed: report it as the user wrote it
        raise CommandError(f"a condition failed: {type(e).__name__}: {e}") from None
    print(" -> ".join(path))
    return 0


# ---- norva graph ------------------------------------------------------------------------------


def add_graph(subparsers: Any) -> None:
    p = subparsers.add_parser(
        "graph",
        help="print a workflow as a Mermaid flowchart",
        description="Print the workflow as a Mermaid flowchart: the `nodes` graph when the document "
        "has one, otherwise the `steps` with their loops, branches and blocks.",
    )
    _add_workflow_argument(p)
    p.set_defaults(handler=run_graph)


def run_graph(args: argparse.Namespace) -> int:
    engine = load_workflow(args.workflow)
    try:
        outline = engine._outline()
    except ValueError as e:
        raise CommandError(str(e)) from None
    sys.stdout.write(mermaid(outline))
    return 0


def _label(text: str) -> str:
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
        ident = f"s{self.count}"
        self.count += 1
        self.nodes.append(f"{indent}{ident}{shape[0]}{_label(text)}{shape[1]}")
        return ident

    def connect(self, pending: list[tuple[str, str | None]], target: str) -> None:
        for source, label in pending:
            arrow = f"-->|{_label(label)}|" if label else "-->"
            self.edges.append(f"    {source} {arrow} {target}")

    def steps(
        self, steps: Sequence[tuple[Any, ...]], pending: list[tuple[str, str | None]], indent: str
    ) -> list[tuple[str, str | None]]:
        """Draw ``steps`` entered through ``pending`` edges; returns the edges that leave them."""
        for step in steps:
            kind = step[0]
            if kind == "Process":
                ident = self.node(step[1], "[]", indent)
                self.connect(pending, ident)
                pending = [(ident, None)]
            elif kind == "While":
                ident = self.node(f"while {step[1]}", "{}", indent)
                self.connect(pending, ident)
                self.connect(self.steps(step[2], [(ident, "true")], indent), ident)
                pending = [(ident, "false")]
            elif kind == "If":
                ident = self.node(f"if {step[1]}", "{}", indent)
                self.connect(pending, ident)
                pending = self.steps(step[2], [(ident, "true")], indent) + self.steps(
                    step[3], [(ident, "false")], indent
                )
            else:  # Run
                ident = f"s{self.count}"
                self.count += 1
                self.nodes.append(f"{indent}subgraph {ident} [run]")
                pending = self.steps(step[1], pending, indent + "    ")
                self.nodes.append(f"{indent}end")
        return pending


def _steps_chart(steps: Sequence[tuple[Any, ...]]) -> list[str]:
    chart = _StepsChart()
    chart.nodes.append('    start(["start"])')
    pending = chart.steps(steps, [("start", None)], "    ")
    chart.nodes.append('    finish(["end"])')
    chart.connect(pending, "finish")
    return chart.nodes + chart.edges


def _nodes_chart(start: str, nodes: Sequence[tuple[str, Sequence[tuple[str | None, str]]]]) -> list[str]:
    ids: dict[str, str] = {}
    lines: list[str] = []
    missing: list[str] = []

    def ident(name: str, defined: bool) -> str:
        if name not in ids:
            ids[name] = f"n{len(ids)}"
            lines.append(f"    {ids[name]}[{_label(name)}]")
            if not defined:
                missing.append(ids[name])
        return ids[name]

    for name, _ in nodes:
        ident(name, True)
    edges = ['    start(["start"]) --> ' + ident(start, False)]
    for name, links in nodes:
        for label, target in links:
            arrow = f"-->|{_label(label)}|" if label is not None else "-->"
            edges.append(f"    {ids[name]} {arrow} {ident(target, False)}")
    if missing:
        # Named by a link but not described: simulation stops there.
        lines.append("    classDef missing stroke-dasharray: 5 5")
        lines.append(f"    class {','.join(missing)} missing")
    return lines + edges


def mermaid(outline: tuple[Any, ...]) -> str:
    """The Mermaid flowchart of ``WorkflowEngine._outline()``."""
    if outline[0] == "steps":
        body = _steps_chart(outline[1])
    else:
        body = _nodes_chart(outline[1], outline[2])
    return "\n".join(["flowchart TD", *body]) + "\n"


# ---- entry point ------------------------------------------------------------------------------

COMMANDS: list[Callable[[Any], None]] = [add_run, add_simulate, add_graph]


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="norva",
        description="Run, simulate and draw norva flux workflows.",
    )
    subparsers = parser.add_subparsers(dest="command", metavar="COMMAND")
    for add in COMMANDS:
        add(subparsers)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.command is None:
        parser.print_help(sys.stderr)
        return 2
    try:
        return int(args.handler(args))
    except CommandError as e:
        print(f"norva {args.command}: {e}", file=sys.stderr)
        return 1
