"""What the ``norva`` commands do, once their arguments are parsed (see :mod:`norva.cli`).

Each ``run_*`` function takes the parsed arguments of its command and returns the exit status. A
failure the user can fix is raised as :class:`CommandError`.
"""

from __future__ import annotations

import argparse
import asyncio
import builtins
import importlib
import importlib.util
import json
import os
import sys
import time
import traceback
from collections.abc import Coroutine, Mapping, Sequence
from types import CodeType, ModuleType, TracebackType
from typing import Any, cast

from norva import store as norva_store
from norva._diagnostics import quiet
from norva.checks import Plan, StepInfo, check
from norva.mermaid import flowchart
from norva.outline import Graph, If, Process, Run, Step, While, outline
from norva.process import run_process
from norva.resume import ResumeError, RunPlan, finish_run, prepare_run, record_workflow, step_tag, workflow_digest
from norva.store import StoredEngine, StoreError
from norva_core import NorvaEngine, OutboxMsg, State, WorkflowEngine

__all__ = [
    "CommandError",
    "load_processes",
    "load_workflow",
    "run_check",
    "run_graph",
    "run_run",
    "run_simulate",
]

SAFETY_TRIP = "Flux Safety Trip: Exceeded {} operations. Check for infinite loops."
"""The RuntimeError of a walk past its operation budget, as the workflow engine words it."""

# What a condition may use besides the names it is given, as the workflow engine allows it.
_CONDITION_BUILTINS = ("len", "int", "float", "str", "bool", "abs", "min", "max", "sum")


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
        message = str(e)
        line, column = getattr(e, "lineno", None), getattr(e, "colno", None)
        if line is not None and message.startswith("Parse error: Unknown step format: "):
            message += f" at line {line}, column {column}"
        raise CommandError(f"{path}: {message}") from None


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
        try:
            spec.loader.exec_module(module)
        except SyntaxError as e:
            del sys.modules[name]
            where = f"{e.filename or source}:{e.lineno}" + (f":{e.offset}" if e.offset else "")
            raise CommandError(f"{where}: {type(e).__name__}: {e.msg}") from None
        except Exception as e:
            del sys.modules[name]
            raise CommandError(f"cannot load {source}: {type(e).__name__}: {e}{_at(e.__traceback__)}") from None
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


def _at(tb: TracebackType | None) -> str:
    """`` (at FILE:LINE in FUNCTION)``: the last frame of a traceback, where the error was raised."""
    frames = traceback.extract_tb(tb)
    if not frames:
        return ""
    last = frames[-1]
    return f" (at {last.filename}:{last.lineno} in {last.name})"


def _names(ctx: Mapping[str, Any]) -> dict[str, Any]:
    """The names conditions see: ``ctx``, with ``global_ctx`` for ``global`` (a Python keyword)."""
    names = dict(ctx)
    if "global" in names:
        names.setdefault("global_ctx", names["global"])
    return names


def _evaluate(code: CodeType, names: Mapping[str, Any]) -> bool:
    """A condition's truth over ``names``, with the builtins the workflow engine allows."""
    allowed: dict[str, Any] = {name: getattr(builtins, name) for name in _CONDITION_BUILTINS}
    scope: dict[str, Any] = {"__builtins__": allowed, **names}
    return bool(eval(code, scope, scope))


class ConditionFailed(Exception):
    """A condition raised: ``where`` names its step, ``condition`` is its text."""

    def __init__(self, where: str, condition: str, error: BaseException) -> None:
        super().__init__(f"{where}: condition {condition!r} raised {type(error).__name__}: {error}")
        self.where, self.condition, self.error = where, condition, error


class _Run:
    """One run of a workflow: the engine, the conditions' view of it, and the progress lines."""

    def __init__(
        self,
        engine: NorvaEngine,
        processes: ModuleType,
        loop: asyncio.AbstractEventLoop,
        debug: bool = False,
        resume: RunPlan | None = None,
    ) -> None:
        self.engine = engine
        self.processes = processes
        self.debug = debug
        self.count = 0
        self.failed_step: str | None = None
        self.ctx: dict[str, Any] = {"_loop": loop}
        self.resume = resume
        self.refresh(None if resume is None else resume.start)

    def refresh(self, state: State | None = None) -> None:
        # Conditions see read-only views of the committed state: a condition cannot change it, and
        # a view costs the same however large the state is. `global` is a Python keyword, so
        # conditions read that zone as `global_ctx`.
        if state is None:
            state = self.engine.state
        self.ctx["domain"] = state.domain
        self.ctx["global"] = self.ctx["global_ctx"] = getattr(state, "global")

    def replay(self, name: str) -> bool:
        """Whether the step just reached was done by the run being resumed; if so, the conditions
        now see the state it committed."""
        plan = self.resume
        if plan is None or self.count > plan.done_through:
            return False
        recorded = plan.done.get(self.count)
        if recorded is None or recorded[0] != name:
            what = "nothing" if recorded is None else repr(recorded[0])
            raise ResumeError(
                f"cannot resume run {plan.number}: step {self.count} of the walk is {name!r}, but the run "
                f"recorded {what} there (the workflow or the processes changed); --restart starts a new run"
            )
        self.refresh(plan.state_after(self.count))
        print(f"{self.count:>3}  {name:<24} done    {'earlier':>10}  version {recorded[1]}", flush=True)
        return True

    async def step(self, name: str) -> None:
        func = getattr(self.processes, name)
        self.count += 1
        if self.replay(name):
            return
        if self.resume is not None:
            cast(StoredEngine, self.engine).tag = step_tag(self.resume.number, self.count, name)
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
            self.failed_step = name
            print(
                f"{self.count:>3}  {name:<24} failed  {_ms(started)}  {type(e).__name__}: {e}{_at(e.__traceback__)}",
                flush=True,
            )
            if self.debug:
                traceback.print_exception(e, file=sys.stderr)
            raise
        print(f"{self.count:>3}  {name:<24} ok      {_ms(started)}  version {self.engine.state.version}", flush=True)
        self.refresh()

    def executor(self, name: str) -> Coroutine[Any, Any, None]:
        return self.step(name)


def _ms(started: float) -> str:
    return f"{(time.perf_counter() - started) * 1000:7.1f} ms"


def _failed_condition(error: BaseException, plan: Plan) -> StepInfo | None:
    """The ``while`` or ``if`` step whose condition raised ``error`` inside the workflow engine.

    The engine evaluates a condition as the code it compiled from the text, in a frame of its
    own: the innermost frame of the traceback that runs such code names the step.
    """
    frames = [frame for frame, _ in traceback.walk_tb(error.__traceback__)]
    for frame in reversed(frames):
        code = frame.f_code
        if code.co_filename != "<string>":
            continue
        for info in plan.steps:
            if isinstance(info.step, While | If):
                try:
                    if compile(info.step.condition, "<string>", "eval", dont_inherit=True) == code:
                        return info
                except (SyntaxError, ValueError):
                    continue
    return None


async def _walk_graph(graph: Graph, run: _Run, max_ops: int, history: list[str]) -> None:
    """Follow ``graph`` from its start: each node runs as a process, then the first link that holds.

    As the workflow engine follows a graph: a node's ``next`` names the next node, or lists
    conditions tried in order with ``else`` taken where it stands; a node with no link that holds
    (or not described at all) ends the walk. Each node costs one operation of ``max_ops``.
    """
    links = {node.name: node.links for node in graph.nodes}
    codes: dict[str, CodeType] = {}
    current: str | None = graph.start
    ops = 0
    while current is not None:
        ops += 1
        if ops > max_ops:
            raise RuntimeError(SAFETY_TRIP.format(max_ops))
        if run.debug:
            print(f"[FLUX-DEBUG] Op #{ops}: Node {current!r}", file=sys.stderr, flush=True)
        history.append("WaitingIO")
        await run.step(current)
        history.append("Running")
        node, current = current, None
        for link in links.get(node, ()):
            if link.label is None or link.label == "else":
                current = link.target
                break
            if run.debug:
                print(f"[FLUX-DEBUG] Evaluating condition: '{link.label}'", file=sys.stderr, flush=True)
            try:
                code = codes.get(link.label)
                if code is None:
                    code = codes[link.label] = compile(link.label, "<string>", "eval", dont_inherit=True)
                holds = _evaluate(code, run.ctx)
            except Exception as e:
                raise ConditionFailed(f"nodes.{node}", link.label, e) from e
            if run.debug:
                print(f"[FLUX-DEBUG] Condition result: {str(holds).lower()}", file=sys.stderr, flush=True)
            if holds:
                current = link.target
                break


def _plural(n: int, word: str) -> str:
    return f"{n} {word}{'s' if n != 1 else ''}"


def _report(engine: NorvaEngine, history: Sequence[str], dispatched: Sequence[OutboxMsg]) -> None:
    """The end of a run: final state, state history, dispatched messages, dead letters if any."""
    print(f"\nfinal state (version {engine.state.version}):")
    print(_json(engine.state.data.to_dict()))
    print("state history: " + " -> ".join(history))
    print(f"dispatched outbox ({_plural(len(dispatched), 'message')}):")
    for msg in dispatched:
        print(f"  {msg.topic}: {json.dumps(msg.payload, sort_keys=True, default=repr)}")
    if engine.dead_letters.len():
        dead = engine.dead_letters.drain()
        print(f"dead letters ({_plural(len(dead), 'message')}, not delivered after repeated failures):")
        for msg in dead:
            print(f"  {msg.topic}: {json.dumps(msg.payload, sort_keys=True, default=repr)}")


def _problems(args: argparse.Namespace, plan_problems: list[Any], command: str) -> None:
    if plan_problems:
        for problem in plan_problems[:-1]:
            print(f"norva {command}: {problem.render(args.workflow)}", file=sys.stderr)
        raise CommandError(plan_problems[-1].render(args.workflow))


def run_run(args: argparse.Namespace) -> int:
    """``norva run``: run the workflow's processes, then print the final state and the messages."""
    was_quiet = quiet() if args.quiet else None
    try:
        return _run(args)
    finally:
        if was_quiet is not None:
            quiet(was_quiet)


def _run(args: argparse.Namespace) -> int:
    workflow = load_workflow(args.workflow, args.max_ops, args.debug)
    state = _read_state(args.state)
    processes = load_processes(args.processes)
    plan, problems = check(workflow, processes, args.processes)
    _problems(args, problems, "run")
    store_at = getattr(args, "store", None)
    if store_at is None:
        if getattr(args, "chain", None) is not None or getattr(args, "restart", False):
            raise CommandError("--chain and --restart need --store")
        engine = NorvaEngine()
        with engine.transaction() as tx:
            tx.update(data=state)
        return _walk(args, workflow, plan, processes, engine, None)
    try:
        with norva_store.open(store_at) as store:
            engine = store.engine(args.chain or "main", exclusive=True)
            with open(args.workflow, "rb") as f:
                text = f.read()
            digest = workflow_digest(text)
            record_workflow(store, digest, text)
            resume = prepare_run(store, engine, store_at, digest, state, args.state is not None, args.restart)
            if resume is None:
                return 0
            return _walk(args, workflow, plan, processes, engine, resume)
    except StoreError as e:
        raise CommandError(str(e)) from None


def _walk(
    args: argparse.Namespace,
    workflow: WorkflowEngine,
    plan: Plan,
    processes: ModuleType,
    engine: NorvaEngine,
    resume: RunPlan | None,
) -> int:
    # A stored chain keeps the messages its versions committed until they are dispatched: those of
    # the steps a killed run did are dispatched with the others, in commit order.
    dispatched: list[OutboxMsg] = []
    engine.attach_worker(dispatched.append)
    graph_history = ["Pending", "Running"]
    run: _Run | None = None

    async def walk() -> None:
        nonlocal run
        run = _Run(engine, processes, asyncio.get_running_loop(), args.debug, resume)
        print(f"running {args.workflow} (state version {engine.state.version})", flush=True)
        if isinstance(plan.shape, Graph):
            await _walk_graph(plan.shape, run, args.max_ops, graph_history)
            return
        # As execute_async does, but on this very ctx (not a copy), so that the conditions see
        # each refresh of `domain` and `global`.
        await asyncio.to_thread(workflow.execute, run.ctx, run.executor)

    failure: Exception | None
    try:
        asyncio.run(walk())
        failure = None
    except Exception as e:
        failure = e
    if isinstance(engine, StoredEngine):
        engine.tag = None
        if failure is None and resume is not None:
            finish_run(engine, resume)
    engine.process_outbox()
    if isinstance(plan.shape, Graph):
        graph_history.append("Complete" if failure is None else "Failed")
        history = graph_history
    else:
        history = [repr(s).rsplit(".", 1)[-1] for s in workflow.state_history]
    _report(engine, history, dispatched)
    if failure is None:
        return 0
    if isinstance(failure, ResumeError):
        raise CommandError(str(failure))
    if run is not None and run.failed_step is not None:
        raise CommandError(
            f"stopped: {type(failure).__name__}: {failure}{_at(failure.__traceback__)} (that step committed nothing)"
        )
    if isinstance(failure, ConditionFailed):
        raise CommandError(f"stopped: a condition failed: {failure}")
    info = _failed_condition(failure, plan)
    if info is not None and isinstance(info.step, While | If):
        raise CommandError(
            f"stopped: a condition failed: {info.label}: condition {info.step.condition!r} raised "
            f"{type(failure).__name__}: {failure}"
        )
    raise CommandError(f"stopped: {type(failure).__name__}: {failure}")


def run_check(args: argparse.Namespace) -> int:
    """``norva check``: the checks ``norva run`` makes before it runs anything, and nothing else."""
    workflow = load_workflow(args.workflow)
    processes = load_processes(args.processes) if args.processes else None
    plan, problems = check(workflow, processes, args.processes or "")
    _problems(args, problems, "check")
    if isinstance(plan.shape, Graph):
        what = f"a 'nodes' graph of {_plural(len(plan.process_names()), 'process')} from {plan.shape.start!r}"
    else:
        n_conditions = sum(isinstance(i.step, While | If) for i in plan.steps)
        what = f"{_plural(len(plan.steps), 'step')}, {_plural(n_conditions, 'condition')}"
    checked = "" if processes is None else f", every process found in {args.processes}"
    print(f"{args.workflow}: ok ({what}{checked})")
    return 0


def _simulate_steps(steps: Sequence[Step], ctx: Mapping[str, Any], max_ops: int, plan: Plan) -> list[str]:
    """The processes a run of ``steps`` would call while the conditions' names stay ``ctx``.

    Operations are counted as the workflow engine counts them: one per step reached, one more per
    pass of a loop.
    """
    names = _names(ctx)
    where = {id(info.step): info for info in plan.steps}
    path: list[str] = []
    ops = 0

    def spend() -> None:
        nonlocal ops
        ops += 1
        if ops > max_ops:
            raise RuntimeError(SAFETY_TRIP.format(max_ops))

    def holds(step: While | If) -> bool:
        try:
            return _evaluate(compile(step.condition, "<string>", "eval", dont_inherit=True), names)
        except Exception as e:
            info = where.get(id(step))
            raise ConditionFailed(info.label if info else "a step", step.condition, e) from e

    def walk(block: Sequence[Step]) -> None:
        for step in block:
            spend()
            if isinstance(step, Process):
                path.append(step.name)
            elif isinstance(step, While):
                while holds(step):
                    spend()
                    walk(step.body)
            elif isinstance(step, If):
                walk(step.then if holds(step) else step.orelse)
            elif isinstance(step, Run):
                walk(step.body)

    walk(steps)
    return path


def run_simulate(args: argparse.Namespace) -> int:
    """``norva simulate``: print the path the workflow would take over ``--ctx``."""
    try:
        ctx = json.loads("{}" if args.ctx is None else args.ctx)
    except json.JSONDecodeError as e:
        raise CommandError(f"--ctx is not valid JSON: {e}") from None
    if not isinstance(ctx, dict):
        raise CommandError(f"--ctx must be a JSON object, got {type(ctx).__name__}")
    engine = load_workflow(args.workflow, args.max_ops)
    try:
        has_graph = any(key == "nodes" for key, _ in engine._document()["keys"])
        if has_graph or args.ctx is None:
            path = engine.simulate(_names(ctx))
            if not has_graph:
                print(
                    "norva simulate: no --ctx given: the steps are listed in order, without their "
                    "'while' and 'if' blocks (give --ctx to follow the conditions)",
                    file=sys.stderr,
                )
        else:
            plan, _ = check(engine, None)
            assert not isinstance(plan.shape, Graph)
            path = _simulate_steps(plan.shape.steps, ctx, args.max_ops, plan)
    except (ValueError, RuntimeError) as e:
        raise CommandError(str(e)) from None
    except ConditionFailed as e:
        raise CommandError(f"a condition failed: {e}") from None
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
