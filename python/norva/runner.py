"""What the ``norva`` commands do, once their arguments are parsed (see :mod:`norva.cli`).

Each ``run_*`` function takes the parsed arguments of its command and returns the exit status. A
failure the user can fix is raised as :class:`CommandError`.
"""

from __future__ import annotations

import argparse
import asyncio
import importlib
import importlib.util
import json
import os
import sys
import time
from collections.abc import Coroutine
from types import ModuleType
from typing import Any

from norva.mermaid import flowchart
from norva.outline import Steps, outline
from norva.process import run_process
from norva_core import NorvaEngine, OutboxMsg, WorkflowEngine

__all__ = ["CommandError", "load_processes", "load_workflow", "run_graph", "run_run", "run_simulate"]


class CommandError(Exception):
    """A failure reported to the user as ``norva COMMAND: message``, with exit status 1."""


def load_workflow(path: str, max_ops: int = 10000, debug: bool = False) -> WorkflowEngine:
    """The :class:`norva_core.WorkflowEngine` of the YAML file at ``path``."""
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


def load_processes(source: str) -> ModuleType:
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

    def __init__(self, engine: NorvaEngine, processes: ModuleType, loop: asyncio.AbstractEventLoop) -> None:
        self.engine = engine
        self.processes = processes
        self.count = 0
        self.ctx: dict[str, Any] = {"_loop": loop}
        self.refresh()

    def refresh(self) -> None:
        # Conditions see read-only views of the committed state: a condition cannot change it, and
        # a view costs the same however large the state is.
        state = self.engine.state
        self.ctx["domain"] = state.domain
        self.ctx["global"] = getattr(state, "global")

    async def step(self, name: str) -> None:
        func = getattr(self.processes, name)
        self.count += 1
        started = time.perf_counter()
        try:
            await run_process(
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

    def executor(self, name: str) -> Coroutine[Any, Any, None]:
        return self.step(name)


def _ms(started: float) -> str:
    return f"{(time.perf_counter() - started) * 1000:7.1f} ms"


def run_run(args: argparse.Namespace) -> int:
    """``norva run``: run the workflow's processes, then print the final state and the messages."""
    workflow = load_workflow(args.workflow, args.max_ops, args.debug)
    state = _read_state(args.state)
    processes = load_processes(args.processes)
    steps = outline(workflow, graph=False)
    names = steps.process_names() if isinstance(steps, Steps) else iter(())
    missing = [n for n in dict.fromkeys(names) if not callable(getattr(processes, n, None))]
    if missing:
        raise CommandError(f"{args.processes} has no process named {', '.join(map(repr, missing))}")

    engine = NorvaEngine()
    with engine.transaction() as tx:
        tx.update(data=state)
    dispatched: list[OutboxMsg] = []
    engine.attach_worker(dispatched.append)

    async def walk() -> list[str]:
        run = _Run(engine, processes, asyncio.get_running_loop())
        print(f"running {args.workflow} (state version {engine.state.version})", flush=True)
        # As execute_async does, but on this very ctx (not a copy), so that the conditions see
        # each refresh of `domain` and `global`.
        return await asyncio.to_thread(workflow.execute, run.ctx, run.executor)

    failure: Exception | None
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


def run_simulate(args: argparse.Namespace) -> int:
    """``norva simulate``: print the path the workflow would take over ``--ctx``."""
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


def run_graph(args: argparse.Namespace) -> int:
    """``norva graph``: print the workflow as a Mermaid flowchart."""
    engine = load_workflow(args.workflow)
    try:
        shape = outline(engine)
    except ValueError as e:
        raise CommandError(str(e)) from None
    sys.stdout.write(flowchart(shape))
    return 0
