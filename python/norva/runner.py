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
import site
import sys
import sysconfig
import time
import traceback
from collections.abc import Callable, Coroutine, Mapping, Sequence
from types import CodeType, ModuleType, TracebackType
from typing import Any, cast

from norva import store as norva_store
from norva._diagnostics import quiet
from norva.checks import Plan, StepInfo, check
from norva.dispatch import deliver
from norva.flow import SAFETY_TRIP, ConditionFailed, FlowWalk, RunWaiting, Scope, evaluate, uses_flow, with_flow
from norva.mermaid import flowchart
from norva.outline import Branch, Graph, If, Map, Parallel, Process, Run, Step, Wait, While, outline
from norva.process import run_process
from norva.resume import (
    ResumeError,
    RunPlan,
    Waiting,
    WaitRecord,
    deadline_of,
    finish_run,
    parsed_digest,
    prepare_run,
    record_workflow,
    step_tag,
    timeout_tag,
    wait_tag,
    waiting,
    workflow_digest,
)
from norva.store import StoredEngine, StoreError
from norva_core import NorvaEngine, OutboxMsg, State, WorkflowEngine

__all__ = [
    "CommandError",
    "run_answer",
    "load_processes",
    "load_workflow",
    "run_check",
    "run_graph",
    "run_run",
    "run_simulate",
]


WAITING_STATUS = 3
"""The exit status of ``norva run --store`` when the run stopped to wait for an answer."""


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


def _library_dirs(third_party: bool) -> tuple[str, ...]:
    """The directories of code that is not the user's: the standard library and norva itself, and
    with ``third_party`` the installed packages too."""
    paths = sysconfig.get_paths()
    names = ["stdlib", "platstdlib"] + (["purelib", "platlib"] if third_party else [])
    dirs = {os.path.realpath(paths[n]) for n in names if n in paths}
    if third_party and site.ENABLE_USER_SITE:
        dirs.add(os.path.realpath(site.getusersitepackages()))  # pip install --user
    dirs.add(os.path.realpath(os.path.dirname(__file__)))
    return tuple(d.rstrip(os.sep) + os.sep for d in dirs)


def _users(frame: traceback.FrameSummary, library: tuple[str, ...]) -> bool:
    # "<frozen os>", "<string>": modules without a file of their own.
    name = frame.filename
    return not name.startswith("<") and not os.path.realpath(name).startswith(library)


def _at(tb: TracebackType | None) -> str:
    """`` (at FILE:LINE in FUNCTION)``: where the error was raised in the user's own code, which is
    what they can mend: the innermost frame outside the standard library, norva and the installed
    packages (processes installed as a package: outside the first two), else the innermost one."""
    frames = traceback.extract_tb(tb)
    if not frames:
        return ""
    place = frames[-1]
    for third_party in (True, False):
        library = _library_dirs(third_party)
        own = [f for f in frames if _users(f, library)]
        if own:
            place = own[-1]
            break
    return f" (at {place.filename}:{place.lineno} in {place.name})"


def _names(ctx: Mapping[str, Any]) -> dict[str, Any]:
    """The names conditions see: ``ctx``, with ``global_ctx`` for ``global`` (a Python keyword)."""
    names = dict(ctx)
    if "global" in names:
        names.setdefault("global_ctx", names["global"])
    return names


def _evaluate(code: CodeType, names: Mapping[str, Any]) -> bool:
    """A condition's truth over ``names``, with the builtins the workflow engine allows."""
    return bool(evaluate(code, names))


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
        self.failed_step: str | None = None
        self.ctx: dict[str, Any] = {"_loop": loop}
        self.top = Scope(self.ctx)
        self.resume = resume
        if resume is not None:
            self.ctx["answers"] = resume.answers
        self.refresh(None if resume is None else resume.start)

    @property
    def count(self) -> int:
        return self.top.count

    def refresh(self, state: State | None = None, scope: Scope | None = None) -> None:
        # Conditions see read-only views of the committed state: a condition cannot change it, and
        # a view costs the same however large the state is. `global` is a Python keyword, so
        # conditions read that zone as `global_ctx`.
        if state is None:
            state = self.engine.state
        names = (scope or self.top).names
        names["domain"] = state.domain
        names["global"] = names["global_ctx"] = getattr(state, "global")

    def view(self, scope: Scope) -> None:
        """Show ``scope``'s conditions the state of its last version (read back from the store when
        the engine has moved on since)."""
        state = self.engine.state
        version = scope.last
        if version is not None and state.version != version and self.resume is not None:
            state = self.resume.store.state_at(self.resume.chain, version)
        self.refresh(state, scope)
        scope.shown = version

    def replay(self, name: str, place: str, scope: Scope) -> bool:
        """Whether the call just reached was done by the run being resumed; if so, the conditions
        now see the state it committed."""
        plan = self.resume
        if plan is None:
            return False
        recorded = plan.done.get(place)
        if recorded is None:
            if scope.count <= plan.last_in(scope.prefix):
                raise ResumeError(
                    f"cannot resume run {plan.number}: step {place} of the walk is {name!r}, but the run "
                    f"recorded nothing there (the workflow or the processes changed); --restart starts a new run"
                )
            return False
        if recorded[0] != name:
            raise ResumeError(
                f"cannot resume run {plan.number}: step {place} of the walk is {name!r}, but the run "
                f"recorded {recorded[0]!r} there (the workflow or the processes changed); --restart starts a new run"
            )
        version = recorded[1]
        scope.last = version if scope.last is None else max(scope.last, version)
        if scope is self.top:  # the engine's walk reads these names itself
            self.view(scope)
        print(f"{place:>3}  {_shown(name, scope):<24} done    {'earlier':>10}  version {version}", flush=True)
        return True

    async def call(self, name: str, scope: Scope) -> None:
        """Run (or, resuming, replay) the process ``name`` as the next call of ``scope``."""
        func = getattr(self.processes, name)
        place = scope.place()
        if self.replay(name, place, scope):
            return
        engine = self.engine
        plan = self.resume
        inputs, outputs = getattr(func, "inputs", None), getattr(func, "outputs", None)
        strict = getattr(func, "strict", False)
        started = time.perf_counter()
        version: int | None = None
        try:
            flow = with_flow(func, plan, scope)
            if plan is None:
                await run_process(engine, name, flow, inputs=inputs, outputs=outputs, strict=strict)
            else:
                tag = step_tag(plan.number, place, name, scope.label)
                with cast(StoredEngine, engine).tagged(tag) as task:
                    await run_process(engine, name, flow, inputs=inputs, outputs=outputs, strict=strict)
                version = task.version
        except Waiting as w:
            record = self.record_wait(place, w.name, w.prompt, w.timeout)
            print(f"{place:>3}  {_shown(name, scope):<24} waits   {_ms(started)}  for {w.name!r}", flush=True)
            raise RunWaiting([record]) from None
        except asyncio.CancelledError:
            # Another branch or item failed: this call is stopped before its commit.
            print(f"{place:>3}  {_shown(name, scope):<24} cancelled {_ms(started)}  (committed nothing)", flush=True)
            raise
        except BaseException as e:
            self.failed_step = name
            print(
                f"{place:>3}  {_shown(name, scope):<24} failed  {_ms(started)}  {type(e).__name__}: {e}"
                f"{_at(e.__traceback__)}",
                flush=True,
            )
            if self.debug:
                traceback.print_exception(e, file=sys.stderr)
            raise
        if version is None:
            version = engine.state.version
        scope.last = version if scope.last is None else max(scope.last, version)
        print(f"{place:>3}  {_shown(name, scope):<24} ok      {_ms(started)}  version {version}", flush=True)
        if scope is self.top:  # the engine's walk reads these names itself
            self.view(scope)

    def record_wait(self, place: str, name: str, prompt: str | None, timeout: float | None) -> WaitRecord:
        """The wait for ``name``, recorded as a version of the run the first time it is reached."""
        plan = self.resume
        if plan is None:
            raise RuntimeError(
                f"the wait for {name!r}: only a run on a store can stop for an answer (norva run --store)"
            )
        recorded = plan.waits.get(name)
        if recorded is not None:
            return recorded
        engine = cast(StoredEngine, self.engine)
        deadline = deadline_of(timeout)
        with engine.tagged(wait_tag(plan.number, place, name, prompt, deadline)) as task, engine.transaction():
            pass
        record = WaitRecord(plan.chain, plan.number, place, name, prompt, deadline, task.version or 0)
        plan.waits[name] = record
        return record

    async def wait(self, step: Wait, place: str, scope: Scope) -> bool:
        """Decide a ``wait`` step: go on (answered: False), take ``on_timeout`` (True), or stop."""
        plan = self.resume
        label = _shown(f"wait {step.name}", scope)
        if plan is not None and place in plan.timeouts:
            print(f"{place:>3}  {label:<24} timed out earlier", flush=True)
            return True
        if plan is not None and step.name in plan.answers:
            print(f"{place:>3}  {label:<24} answered  {json.dumps(plan.answers[step.name], default=repr)}", flush=True)
            return False
        recorded = None if plan is None else plan.waits.get(step.name)
        if plan is not None and recorded is not None and recorded.deadline is not None:
            if time.time() >= recorded.deadline:
                engine = cast(StoredEngine, self.engine)
                with engine.tagged(timeout_tag(plan.number, place, step.name)), engine.transaction():
                    pass
                plan.timeouts.add(place)
                print(f"{place:>3}  {label:<24} timed out (no answer before its deadline)", flush=True)
                return True
        record = self.record_wait(place, step.name, step.prompt, step.timeout)
        print(f"{place:>3}  {label:<24} waits for an answer", flush=True)
        raise RunWaiting([record])

    async def step(self, name: str) -> None:
        await self.call(name, self.top)

    def executor(self, name: str) -> Coroutine[Any, Any, None]:
        return self.step(name)


def _shown(name: str, scope: Scope) -> str:
    return name if scope.label is None else f"{name} [{scope.label}]"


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


def _messages(title: str, messages: Sequence[OutboxMsg]) -> None:
    print(title)
    for msg in messages:
        print(f"  {msg.topic}: {json.dumps(msg.payload, sort_keys=True, default=repr)}")


def _report(engine: NorvaEngine, history: Sequence[str], dispatched: Sequence[OutboxMsg], worker: bool = True) -> None:
    """The end of a run: final state, state history, the messages (delivered to the worker, or
    left for one), dead letters if any."""
    print(f"\nfinal state (version {engine.state.version}):")
    print(_json(engine.state.data.to_dict()))
    print("state history: " + " -> ".join(history))
    stored = engine if isinstance(engine, StoredEngine) else None
    if worker:
        _messages(f"dispatched outbox ({_plural(len(dispatched), 'message')}):", dispatched)
    elif stored is not None:
        left = stored.stored_messages()
        print(
            f"outbox: {_plural(len(left), 'message')} left stored for a worker "
            f"(norva worker {stored.store.location} --chain {stored.chain} --worker MODULE:FUNCTION)"
        )
    else:
        left = engine.outbox.drain()
        _messages(f"outbox ({_plural(len(left), 'message')}, not delivered (no worker)):", left)
    dead = stored.dead_messages() if stored is not None else engine.dead_letters.drain()
    if dead:
        _messages(f"dead letters ({_plural(len(dead), 'message')}, not delivered after repeated failures):", dead)


def load_worker(spec: str, processes: str | None = None) -> Callable[[OutboxMsg], object]:
    """The function ``MODULE:FUNCTION`` names, the module imported from the folder of the
    processes file ``processes`` or from ``sys.path``."""
    module_name, sep, name = spec.partition(":")
    if not sep or not module_name or not name:
        raise CommandError(f"--worker takes MODULE:FUNCTION, not {spec!r}")
    folder = os.path.dirname(os.path.abspath(processes)) if processes and os.path.isfile(processes) else None
    added = folder is not None and folder not in sys.path
    if added:
        sys.path.insert(0, cast(str, folder))
    try:
        module = importlib.import_module(module_name)
    except ModuleNotFoundError as e:
        if e.name == module_name or module_name.startswith(f"{e.name}."):
            raise CommandError(f"--worker: no module named {module_name!r}") from None
        raise CommandError(f"--worker: cannot load {module_name}: {type(e).__name__}: {e}") from None
    except Exception as e:
        raise CommandError(
            f"--worker: cannot load {module_name}: {type(e).__name__}: {e}{_at(e.__traceback__)}"
        ) from None
    finally:
        if added:
            sys.path.remove(cast(str, folder))
    worker = getattr(module, name, None)
    if not callable(worker):
        raise CommandError(f"--worker: {module_name} has no function {name!r}")
    return cast(Callable[[OutboxMsg], object], worker)


def _deliver_all(engine: NorvaEngine, worker: Callable[[OutboxMsg], object], delivered: list[OutboxMsg]) -> None:
    """Dispatch everything the run committed through ``worker``, with the engine's rules: a
    delivery that fails is tried again, up to its third failure, when it becomes a dead letter and
    the others go on. Each failure is reported on standard error."""

    async def recording(msg: OutboxMsg) -> None:
        await deliver(worker, msg)
        delivered.append(msg)

    engine.attach_worker(recording)
    pending = engine.outbox.len() + (len(engine.stored_messages()) if isinstance(engine, StoredEngine) else 0)
    for _ in range(3 * (pending + 1)):
        try:
            asyncio.run(engine.process_outbox_async())
            return
        except Exception as e:
            print(f"norva run: a delivery failed: {type(e).__name__}: {e}{_at(e.__traceback__)}", file=sys.stderr)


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
        if getattr(args, "follow", False):
            raise CommandError("--follow needs --store")
        wait_steps = [info for info in plan.steps if isinstance(info.step, Wait)]
        if wait_steps:
            raise CommandError(
                f"{wait_steps[0].label} stops the run for an answer, which only a run on a store can do: add --store"
            )
        engine = NorvaEngine()
        with engine.transaction() as tx:
            tx.update(data=state)
        return _walk(args, workflow, plan, processes, engine, None, [])
    chain = args.chain or "main"
    # A run is resumed by what its workflow does: an edit of comments or layout keeps it. Runs
    # started before digests were taken over the parsed workflow recorded the file's text's.
    digest = parsed_digest(workflow)
    with open(args.workflow, "rb") as f:
        text = f.read()
    text_digest = workflow_digest(text)
    restart = args.restart
    while True:
        waits: list[WaitRecord] = []
        try:
            with norva_store.open(store_at) as store:
                engine = store.engine(chain, exclusive=True)
                record_workflow(store, digest, text)
                # A URL is shown as the store shows it: without its password.
                shown = store.location if store_at.startswith("postgresql") else store_at
                resume = prepare_run(
                    store, engine, shown, digest, state, args.state is not None, restart, (text_digest,)
                )
                if resume is None:
                    return 0
                status = _walk(args, workflow, plan, processes, engine, resume, waits)
        except StoreError as e:
            raise CommandError(str(e)) from None
        if status != WAITING_STATUS or not getattr(args, "follow", False):
            return status
        # The chain is let go while the run waits, so that `norva answer` can record the answers.
        _await_answers(store_at, chain, waits)
        restart = False


def _report_waits(location: str, chain: str, waits: Sequence[WaitRecord]) -> None:
    # The store's location as it shows it: a PostgreSQL URL without its password.
    for w in waits:
        prompt = f": {w.prompt}" if w.prompt else ""
        until = (
            "" if w.deadline is None else f", until {time.strftime('%Y-%m-%d %H:%M:%S', time.localtime(w.deadline))}"
        )
        print(f"waiting for {w.name!r}{prompt} (run {w.run}, version {w.version}{until})")
    print(
        f"answer with: norva answer {location} --chain {chain} NAME JSON_VALUE, then run again "
        "(exit status 3: the run waits)",
        flush=True,
    )


def _await_answers(location: str, chain: str, waits: Sequence[WaitRecord]) -> None:
    """Return once one of ``waits`` is answered or past its deadline."""
    names = {w.name for w in waits}
    deadlines = [w.deadline for w in waits if w.deadline is not None]
    print(f"following: waiting for {', '.join(sorted(map(repr, names)))} (norva answer records an answer)", flush=True)
    with norva_store.open(location) as store:
        while True:
            open_waits = {w.name for w in waiting(store, chain)}
            if not names <= open_waits:
                return
            if deadlines and time.time() >= min(deadlines):
                return
            time.sleep(0.2)


def _walk(
    args: argparse.Namespace,
    workflow: WorkflowEngine,
    plan: Plan,
    processes: ModuleType,
    engine: NorvaEngine,
    resume: RunPlan | None,
    waits: list[WaitRecord],
) -> int:
    # A stored chain keeps the messages its versions committed until a worker takes them: those
    # of the steps a killed run did are dispatched with the others, in commit order.
    worker = load_worker(args.worker, args.processes) if getattr(args, "worker", None) else None
    dispatched: list[OutboxMsg] = []
    graph_history = ["Pending", "Running"]
    run: _Run | None = None
    # Parallel branches, maps and waits are walked here, on the loop; other workflows by the engine.
    flow = not isinstance(plan.shape, Graph) and uses_flow(plan.shape.steps)

    async def walk() -> None:
        nonlocal run
        run = _Run(engine, processes, asyncio.get_running_loop(), args.debug, resume)
        print(f"running {args.workflow} (state version {engine.state.version})", flush=True)
        if isinstance(plan.shape, Graph):
            await _walk_graph(plan.shape, run, args.max_ops, graph_history)
            return
        if flow:
            labels = {id(info.step): info.label for info in plan.steps}
            walker = FlowWalk(run.call, run.wait, run.view, labels, args.max_ops, args.debug)
            await walker.steps(plan.shape.steps, run.top)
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
    if isinstance(failure, RunWaiting):
        waits[:] = failure.waits
    if isinstance(engine, StoredEngine):
        engine.tag = None
        if failure is None and resume is not None:
            finish_run(engine, resume)
    if worker is not None:
        _deliver_all(engine, worker, dispatched)
    if isinstance(plan.shape, Graph) or flow:
        ended = "WaitingIO" if isinstance(failure, RunWaiting) else "Complete" if failure is None else "Failed"
        history = [*graph_history, ended]
    else:
        history = [repr(s).rsplit(".", 1)[-1] for s in workflow.state_history]
        if isinstance(failure, RunWaiting):  # the engine's walk ended at a process waiting, to be resumed
            if history[-1:] == ["Failed"]:
                history.pop()
            if history[-1:] != ["WaitingIO"]:
                history.append("WaitingIO")
    _report(engine, history, dispatched, worker is not None)
    if isinstance(failure, RunWaiting):
        assert resume is not None  # only a stored run waits
        _report_waits(resume.store.location, resume.chain, failure.waits)
        return WAITING_STATUS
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


def run_answer(args: argparse.Namespace) -> int:
    """``norva answer``: record the answer a run waits for, as a version of its chain."""
    try:
        value = json.loads(args.value)
    except json.JSONDecodeError as e:
        raise CommandError(f"VALUE is not JSON: {e} (a text is written with its quotes: '\"yes\"')") from None
    location = args.store
    path = location[len("sqlite:///") :] if location.startswith("sqlite:///") else location
    if "://" not in path and not os.path.isfile(path):
        raise CommandError(f"no store at {location}")
    chain = args.chain or "main"
    try:
        with norva_store.open(location) as store:
            version = store.answer(chain, args.name, value)
    except (StoreError, ValueError) as e:
        raise CommandError(str(e)) from None
    print(f"chain {chain!r} of {location}: answer {args.name!r} recorded as version {version}; run the workflow again")
    return 0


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
        n_steps = sum(not isinstance(i.step, Branch) for i in plan.steps)  # a branch is a list of steps
        what = f"{_plural(n_steps, 'step')}, {_plural(n_conditions, 'condition')}"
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

    def value(step: Step, text: str, names: dict[str, Any]) -> Any:
        try:
            return evaluate(compile(text, "<string>", "eval", dont_inherit=True), names)
        except Exception as e:
            info = where.get(id(step))
            raise ConditionFailed(info.label if info else "a step", text, e) from e

    def holds(step: Step, text: str, names: dict[str, Any]) -> bool:
        return bool(value(step, text, names))

    def walk(block: Sequence[Step], names: dict[str, Any]) -> None:
        for step in block:
            spend()
            if isinstance(step, Process):
                path.append(step.name)
            elif isinstance(step, While):
                while holds(step, step.condition, names):
                    spend()
                    walk(step.body, names)
            elif isinstance(step, If):
                walk(step.then if holds(step, step.condition, names) else step.orelse, names)
            elif isinstance(step, Run):
                walk(step.body, names)
            elif isinstance(step, Parallel):  # the branches in order
                for branch in step.branches:
                    spend()
                    walk(branch.body, names)
            elif isinstance(step, Map):  # the items in order
                collection = value(step, step.over, names)
                items = list(collection.items()) if isinstance(collection, Mapping) else list(collection)
                for item in items:
                    spend()
                    walk(step.body, {**names, step.alias: item})
            elif isinstance(step, Wait):
                path.append(f"(wait {step.name})")

    walk(steps, names)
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
        raise CommandError(f"a condition failed: {e}{_needs_ctx(args, e.error)}") from None
    except Exception as e:  # a condition failed: report it as the user wrote it
        raise CommandError(f"a condition failed: {type(e).__name__}: {e}{_needs_ctx(args, e)}") from None
    print(" -> ".join(path))
    return 0


def _needs_ctx(args: argparse.Namespace, error: BaseException) -> str:
    """What to say of a name a condition lacks: without --ctx, that conditions read --ctx."""
    if args.ctx is None and isinstance(error, NameError):
        return " (the conditions read the names --ctx gives: pass them as a JSON object, e.g. --ctx '{\"domain\": {}}')"
    return ""


def run_graph(args: argparse.Namespace) -> int:
    """``norva graph``: print the workflow as a Mermaid flowchart."""
    engine = load_workflow(args.workflow)
    try:
        shape = outline(engine)
    except ValueError as e:
        raise CommandError(str(e)) from None
    sys.stdout.write(flowchart(shape))
    return 0
