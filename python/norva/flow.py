"""The walk of a workflow's steps that runs ``parallel`` branches, ``map`` items and ``wait`` steps.

``norva run`` walks a workflow with these kinds here, on the event loop, instead of in
:class:`norva_core.WorkflowEngine` (whose ``execute`` calls one process at a time). Every process
call still goes through :func:`norva.run_process`, so each branch or item commits exactly what
it wrote: branches that write different paths never undo each other, and a branch that read what
another one committed meanwhile is run again on the newer state. Nothing for the user to merge.

Each process call has a *place* in the walk, which names it in the run's tags whatever order
concurrent calls end in: ``K`` for the K-th call of the walk itself (a ``parallel``, ``map`` or
``wait`` step takes a number too), ``K.B.J`` for the J-th call of branch B of the step K,
``K.I.J`` for the J-th call of item I. A resumed run matches calls by place: a recorded place is
not run again, any other runs.

Conditions of a branch or an item see the state as of their own last step; after the join, the
walk's conditions see the state as of the last step any branch or item committed.
"""

from __future__ import annotations

import asyncio
import builtins
import inspect
import sys
import time
from collections.abc import Awaitable, Callable, Mapping, Sequence
from types import CodeType
from typing import TYPE_CHECKING, Any

from norva.outline import Branch, If, Map, Parallel, Process, Run, Step, Wait, While
from norva.resume import Waiting, WaitRecord, WaitTimeout

if TYPE_CHECKING:
    from norva.resume import RunPlan

__all__ = [
    "CONDITION_BUILTINS",
    "SAFETY_TRIP",
    "ConditionFailed",
    "FlowContext",
    "FlowWalk",
    "RunWaiting",
    "Scope",
    "StepsFailed",
    "evaluate",
    "uses_flow",
]

SAFETY_TRIP = "Flux Safety Trip: Exceeded {} operations. Check for infinite loops."
"""The RuntimeError of a walk past its operation budget, as the workflow engine words it."""

CONDITION_BUILTINS = ("len", "int", "float", "str", "bool", "abs", "min", "max", "sum")
"""What a condition may use besides the names it is given, as the workflow engine allows it."""


def evaluate(code: CodeType, names: Mapping[str, Any]) -> Any:
    """The value of a compiled condition over ``names``, with the builtins the engine allows."""
    allowed: dict[str, Any] = {name: getattr(builtins, name) for name in CONDITION_BUILTINS}
    scope: dict[str, Any] = {"__builtins__": allowed, **names}
    return eval(code, scope, scope)


class ConditionFailed(Exception):
    """A condition raised: ``where`` names its step, ``condition`` is its text."""

    def __init__(self, where: str, condition: str, error: BaseException) -> None:
        super().__init__(f"{where}: condition {condition!r} raised {type(error).__name__}: {error}")
        self.where, self.condition, self.error = where, condition, error


class RunWaiting(Exception):
    """The walk stopped for answers: ``waits`` lists them. Nothing after them has run."""

    def __init__(self, waits: Sequence[WaitRecord]) -> None:
        super().__init__(", ".join(repr(w.name) for w in waits))
        self.waits = list(waits)


class StepsFailed(Exception):
    """Branches or items of an ``on_error: continue`` step failed: ``failures`` pairs each one's
    label (``branch fraud``, ``item 3``) with its error. The others ran to their end."""

    def __init__(self, what: str, failures: Sequence[tuple[str, BaseException]]) -> None:
        listed = "; ".join(f"{label}: {type(e).__name__}: {e}" for label, e in failures)
        super().__init__(f"{what}: {len(failures)} failed: {listed}")
        self.failures = list(failures)


def uses_flow(steps: Sequence[Step]) -> bool:
    """Whether ``steps`` hold a ``parallel``, ``map`` or ``wait`` step, at any depth."""
    for step in steps:
        if isinstance(step, Parallel | Map | Wait):
            return True
        if isinstance(step, While | Run | Branch) and uses_flow(step.body):
            return True
        if isinstance(step, If) and (uses_flow(step.then) or uses_flow(step.orelse)):
            return True
    return False


_NO_ITEM: Any = object()


class Scope:
    """Where a part of the walk stands: the names its conditions read, the prefix of its places
    and how many calls it has made, the branch or item it is (``label``), and the newest version
    its calls (and those of the scopes inside it) committed or found committed."""

    __slots__ = ("names", "prefix", "count", "label", "item", "last", "shown")

    def __init__(self, names: dict[str, Any], prefix: str = "", label: str | None = None, item: Any = _NO_ITEM):
        self.names = names
        self.prefix = prefix
        self.count = 0
        self.label = label
        self.item = item
        self.last: int | None = None
        # The version `names` show, when it is not `last` yet: a scope's view is brought up to date
        # only when a condition reads it, so a map of many items does not rebuild a state per item.
        self.shown: int | None = None

    def place(self) -> str:
        """The place of the next call, counted."""
        self.count += 1
        return f"{self.prefix}{self.count}"


class FlowContext:
    """What a process run by ``norva run`` is handed: its :class:`norva_core.ProcessContext` (or
    guard), whose attributes it reads through, with the item of its ``map`` and the waits of its run.
    """

    __slots__ = ("_ctx", "_plan", "_scope")

    def __init__(self, ctx: Any, plan: RunPlan | None, scope: Scope) -> None:
        self._ctx, self._plan, self._scope = ctx, plan, scope

    def __getattr__(self, name: str) -> Any:
        return getattr(self._ctx, name)

    @property
    def item(self) -> Any:
        """The item of the ``map`` this process runs for (a list's element, a mapping's
        ``(key, value)`` pair). Outside a map: :class:`AttributeError`."""
        scope = self._scope
        if scope.item is _NO_ITEM:
            raise AttributeError("ctx.item: this process does not run inside a 'flux: map' step")
        return scope.item

    @property
    def answers(self) -> dict[str, Any]:
        """The answers the run has been given so far, by name."""
        return {} if self._plan is None else dict(self._plan.answers)

    def wait_for(self, name: str, prompt: str | None = None, timeout: float | None = None) -> Any:
        """The answer ``name`` of the run, once it has been given.

        Before that, the run stops: this process commits nothing, ``norva run`` prints what the
        run waits for and exits with status 3, and when the run is run again after ``norva answer``
        this process runs again and the call returns the answer. ``timeout`` (seconds from the first
        stop) makes a call past the deadline without an answer raise :class:`WaitTimeout`.
        """
        if not isinstance(name, str) or not name:
            raise TypeError(f"wait_for: name must be a non-empty str, not {name!r}")
        plan = self._plan
        if plan is None:
            raise RuntimeError(
                f"ctx.wait_for({name!r}): only a run on a store can stop for an answer (norva run --store)"
            )
        if name in plan.answers:
            return plan.answers[name]
        recorded = plan.waits.get(name)
        if recorded is not None and recorded.deadline is not None:
            if time.time() >= recorded.deadline:
                raise WaitTimeout(f"no answer {name!r} before its deadline")
        raise Waiting(name, prompt, timeout)


def with_flow(func: Callable[..., Any], plan: RunPlan | None, scope: Scope) -> Callable[..., Any]:
    """``func`` called with a :class:`FlowContext` around the context it is given; a coroutine
    function stays one, so that it runs on the loop."""
    call = getattr(func, "__call__", None)  # noqa: B004 (an object with an async __call__)
    if inspect.iscoroutinefunction(func) or inspect.iscoroutinefunction(call):

        async def flow_process(ctx: Any) -> Any:
            return await func(FlowContext(ctx, plan, scope))

        return flow_process

    def flow_sync_process(ctx: Any) -> Any:
        return func(FlowContext(ctx, plan, scope))

    return flow_sync_process


class FlowWalk:
    """One walk of a steps tree. ``call(name, scope)`` runs (or replays) one process call;
    ``wait(step, place, scope)`` decides a ``wait`` step; ``view(scope)`` shows a scope's
    conditions the state of its ``last`` version, before they are evaluated."""

    def __init__(
        self,
        call: Callable[[str, Scope], Awaitable[None]],
        wait: Callable[[Wait, str, Scope], Awaitable[bool]],
        view: Callable[[Scope], None],
        labels: Mapping[int, str],
        max_ops: int,
        debug: bool = False,
    ) -> None:
        self.call, self.wait_step, self.view = call, wait, view
        self.labels = labels  # id(step) -> where it is, for the errors of conditions
        self.max_ops, self.debug = max_ops, debug
        self.ops = 0
        self.codes: dict[str, CodeType] = {}

    def spend(self, what: str) -> None:
        self.ops += 1
        if self.ops > self.max_ops:
            raise RuntimeError(SAFETY_TRIP.format(self.max_ops))
        if self.debug:
            print(f"[FLUX-DEBUG] Op #{self.ops}: {what}", file=sys.stderr, flush=True)

    def value(self, step: Step, text: str, scope: Scope) -> Any:
        try:
            code = self.codes.get(text)
            if code is None:
                code = self.codes[text] = compile(text, "<string>", "eval", dont_inherit=True)
            if scope.shown != scope.last:
                self.view(scope)
            return evaluate(code, scope.names)
        except Exception as e:
            raise ConditionFailed(self.labels.get(id(step), "a step"), text, e) from e

    async def steps(self, block: Sequence[Step], scope: Scope) -> None:
        for step in block:
            if isinstance(step, Process):
                self.spend(f"Process {step.name!r}")
                await self.call(step.name, scope)
            elif isinstance(step, While):
                self.spend(f"While {step.condition!r}")
                while self.value(step, step.condition, scope):
                    self.spend(f"While {step.condition!r} pass")
                    await self.steps(step.body, scope)
            elif isinstance(step, If):
                self.spend(f"If {step.condition!r}")
                await self.steps(step.then if self.value(step, step.condition, scope) else step.orelse, scope)
            elif isinstance(step, Run | Branch):
                self.spend("Run")
                await self.steps(step.body, scope)
            elif isinstance(step, Parallel):
                self.spend(f"Parallel of {len(step.branches)}")
                await self.parallel(step, scope)
            elif isinstance(step, Map):
                self.spend(f"Map over {step.over!r}")
                await self.map(step, scope)
            else:
                self.spend(f"Wait {step.name!r}")
                if await self.wait_step(step, scope.place(), scope):
                    await self.steps(step.on_timeout, scope)

    def inner(self, scope: Scope, prefix: str, label: str, item: Any = _NO_ITEM, alias: str = "") -> Scope:
        """A branch's or an item's scope inside ``scope``: its conditions start from what
        ``scope``'s see."""
        if scope.shown != scope.last:
            self.view(scope)
        names = dict(scope.names)
        if alias:
            names[alias] = item
        inner = Scope(names, prefix, label, item)
        inner.last = inner.shown = scope.last
        return inner

    async def parallel(self, step: Parallel, scope: Scope) -> None:
        place = scope.place()
        inner = [
            self.inner(scope, f"{place}.{b}.", f"branch {branch.name if branch.name else b}")
            for b, branch in enumerate(step.branches)
        ]
        jobs = [(s.label or "", self._job(branch.body, s)) for branch, s in zip(step.branches, inner, strict=True)]
        try:
            await self.together(jobs, len(jobs), step.keep_going, f"{self.labels.get(id(step), 'flux: parallel')}")
        finally:
            self.join(scope, inner)

    async def map(self, step: Map, scope: Scope) -> None:
        collection = self.value(step, step.over, scope)
        try:
            # A state's dicts are read through views that are Mappings (and answer any attribute).
            if isinstance(collection, Mapping):
                items = list(collection.items())
            else:
                items = list(collection)
        except Exception as e:
            raise ConditionFailed(self.labels.get(id(step), "a step"), step.over, e) from e
        place = scope.place()
        inner = [self.inner(scope, f"{place}.{i}.", f"item {i}", item, step.alias) for i, item in enumerate(items)]
        jobs = [(s.label or "", self._job(step.body, s)) for s in inner]
        try:
            await self.together(jobs, step.max_concurrency, step.keep_going, self.labels.get(id(step), "flux: map"))
        finally:
            self.join(scope, inner)

    def _job(self, body: Sequence[Step], scope: Scope) -> Callable[[], Awaitable[None]]:
        async def job() -> None:
            self.spend(scope.label or "")  # each branch or item costs one, as a loop's pass does
            await self.steps(body, scope)

        return job

    def join(self, scope: Scope, inner: Sequence[Scope]) -> None:
        versions = [s.last for s in inner if s.last is not None]
        if versions:
            newest = max(versions)
            if scope.last is None or newest > scope.last:
                scope.last = newest

    async def together(
        self, jobs: Sequence[tuple[str, Callable[[], Awaitable[None]]]], limit: int, keep_going: bool, what: str
    ) -> None:
        """Run ``jobs``, at most ``limit`` at a time. The first failure cancels the others (those
        not committed yet commit nothing) and is raised; with ``keep_going`` every job runs and
        the failures are raised together. Jobs that stop for an answer let the others go on."""
        failures: list[tuple[str, BaseException]] = []
        waits: list[WaitRecord] = []
        queue = iter(jobs)

        async def worker() -> None:
            for label, job in queue:
                try:
                    await job()
                except RunWaiting as w:
                    waits.extend(w.waits)
                except Exception as e:
                    if not keep_going:
                        raise
                    failures.append((label, e))

        tasks = [asyncio.ensure_future(worker()) for _ in range(min(limit, len(jobs)))]
        try:
            await asyncio.wait(tasks, return_when=asyncio.FIRST_EXCEPTION)
        finally:
            for task in tasks:
                task.cancel()
            outcomes = await asyncio.gather(*tasks, return_exceptions=True)
        for outcome in outcomes:
            if isinstance(outcome, BaseException) and not isinstance(outcome, asyncio.CancelledError):
                raise outcome
        if failures:
            raise StepsFailed(what, failures)
        if waits:
            raise RunWaiting(waits)
