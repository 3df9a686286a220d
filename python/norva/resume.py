"""``norva run --store``: a run's steps recorded in the chain they commit to, and resumed after a crash.

Every version a run commits carries a tag (:attr:`norva.store.StoredEngine.tag`) naming the run
and what committed it:

- ``run N start WORKFLOW_DIGEST``: the run's first version (the ``--state`` seed of a new chain,
  otherwise an empty commit on the chain's head). Conditions before the first step see it.
- ``run N step K NAME``: the commit of the K-th process the walk reached (K counts every process
  call of the walk from 1, so the passes of a loop are told apart) and the process's name.
- ``run N step K.B.J branch NAME_OR_B NAME`` and ``run N step K.I.J item I NAME``: the J-th
  process call of branch B (counted from 0) of the ``parallel`` step reached as step K, or of
  item I of the ``map`` step reached as step K. Places nest: a branch inside an item is
  ``K.I.J.B.J2``. A ``parallel`` or ``map`` step takes a step number of its own, as a process does.
- ``run N wait K {"name": ..., "prompt": ..., "deadline": ...}``: an empty commit made when the
  walk stopped at place K for the answer ``name`` (deadline: seconds since the epoch, or null).
- ``run N answer {"name": ..., "value": ...}``: an empty commit recording an answer
  (:func:`answer`, ``norva answer``); the walk reads it when it reaches the wait again.
- ``run N timeout K NAME``: an empty commit made when the walk found the wait at place K past its
  deadline without an answer and took its ``on_timeout`` steps.
- ``run N complete``: an empty commit made when the walk ended without a failure.

A run is resumed by walking the workflow again from its start. Each process call up to the last
recorded step K is not run: it is checked against its record (same name at the same place of the
walk) and the conditions' view is set to the state that step committed, read back from the store.
Conditions are expressions over that view only, so the walk makes the same decisions it made the
first time and reaches step K+1 at the state the chain's head holds; from there the steps run and
commit as usual. Concurrent branches and items are matched by place, not by order: a place
recorded is not run again, a place not recorded runs.
"""

from __future__ import annotations

import hashlib
import json
import math
import re
import sys
import time
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any

from norva.store import HistoryRecord, Store, StoredEngine
from norva_core import State, WorkflowEngine

__all__ = [
    "RunPlan",
    "WaitRecord",
    "Waiting",
    "answer",
    "complete_tag",
    "parse_tag",
    "prepare_run",
    "record_workflow",
    "recorded_workflow",
    "step_tag",
    "waiting",
]

_TAG = re.compile(r"run (\d+) (start|step|complete|wait|answer|timeout)(?: (.*))?\Z", re.DOTALL)
_STEP = re.compile(r"(\d+(?:\.\d+)*) (?:(branch|item) (\S+) )?(.+)\Z", re.DOTALL)
_PLACE = re.compile(r"(\d+(?:\.\d+)*) (.+)\Z", re.DOTALL)


class ResumeError(Exception):
    """The workflow's walk no longer matches what the run recorded."""


@dataclass(frozen=True)
class RunTag:
    run: int
    kind: str  # "start", "step", "complete", "wait", "answer" or "timeout"
    place: str = ""  # where in the walk: "3", or "3.0.1" inside a branch or an item
    name: str = ""  # the process of a step, the workflow digest of a start, the name of a wait
    scope: str | None = None  # "branch B" or "item I" for a step inside one
    detail: Any = None  # a wait's record, an answer's value

    @property
    def step(self) -> int:
        """The step number of a top-level place (0 for a place inside a branch or an item)."""
        return int(self.place) if self.place.isdigit() else 0


class Waiting(BaseException):  # noqa: N818 (a stop, not an error: `except Exception` must not catch it)
    """Raised where a walk must stop for the answer ``name``: nothing of the process that raised it
    is committed, and the run ends waiting. Derived from BaseException, like task cancellation, so
    that a process's ``except Exception`` does not swallow it."""

    def __init__(self, name: str, prompt: str | None = None, timeout: float | None = None) -> None:
        super().__init__(name)
        self.name, self.prompt, self.timeout = name, prompt, timeout


class WaitTimeout(TimeoutError):
    """``ctx.wait_for(name, timeout=...)`` reached again past its deadline, with no answer."""


@dataclass(frozen=True)
class WaitRecord:
    """A wait a run recorded: where, for what, and until when."""

    chain: str
    run: int
    place: str
    name: str
    prompt: str | None
    deadline: float | None  # seconds since the epoch
    version: int


def parse_tag(tag: str | None) -> RunTag | None:
    """The run tag ``tag`` is, or ``None`` for a tag that is not one."""
    m = _TAG.match(tag or "")
    if m is None:
        return None
    run, kind, rest = int(m.group(1)), m.group(2), m.group(3) or ""
    if kind == "step":
        s = _STEP.match(rest)
        if s is None:
            return None
        scope = None if s.group(2) is None else f"{s.group(2)} {s.group(3)}"
        return RunTag(run, kind, s.group(1), s.group(4), scope)
    if kind in ("wait", "timeout"):
        p = _PLACE.match(rest)
        if p is None:
            return None
        if kind == "timeout":
            return RunTag(run, kind, p.group(1), p.group(2))
        try:
            record = json.loads(p.group(2))
            return RunTag(run, kind, p.group(1), str(record["name"]), None, record)
        except (ValueError, TypeError, KeyError):
            return None
    if kind == "answer":
        try:
            record = json.loads(rest)
            return RunTag(run, kind, "", str(record["name"]), None, record["value"])
        except (ValueError, TypeError, KeyError):
            return None
    return RunTag(run, kind, "", rest)


def start_tag(run: int, digest: str) -> str:
    return f"run {run} start {digest}"


def step_tag(run: int, place: int | str, name: str, scope: str | None = None) -> str:
    return f"run {run} step {place} {name}" if scope is None else f"run {run} step {place} {scope} {name}"


def wait_tag(run: int, place: str, name: str, prompt: str | None, deadline: float | None) -> str:
    record = {"name": name, "prompt": prompt, "deadline": deadline}
    return f"run {run} wait {place} {json.dumps(record, sort_keys=True)}"


def answer_tag(run: int, name: str, value: Any) -> str:
    return f"run {run} answer {json.dumps({'name': name, 'value': value}, sort_keys=True)}"


def timeout_tag(run: int, place: str, name: str) -> str:
    return f"run {run} timeout {place} {name}"


def complete_tag(run: int) -> str:
    return f"run {run} complete"


def workflow_digest(text: bytes) -> str:
    """The digest of a workflow file's text (what runs were started with before parsed digests)."""
    return hashlib.sha256(text).hexdigest()[:16]


def parsed_digest(workflow: WorkflowEngine) -> str:
    """The digest of what a workflow does, taken over its parsed form: an edit that changes no
    step (a comment, spacing, quoting) keeps it, so a run started before such an edit resumes."""
    shape = repr((workflow._outline(graph=False), workflow._outline(graph=True)))
    return hashlib.sha256(shape.encode()).hexdigest()[:16]


def _workflow_key(digest: str) -> str:
    return f"workflow {digest}"


def record_workflow(store: Store, digest: str, text: bytes) -> None:
    """Keep the text of the workflow file whose digest is ``digest`` in the store, so that the runs
    started with it can be drawn later (``norva inspect``) without the file."""
    if recorded_workflow(store, digest) is None:
        store._backend.set_meta(_workflow_key(digest), text.decode("utf-8", "replace"))


def recorded_workflow(store: Store, digest: str) -> str | None:
    """The workflow text kept for ``digest`` by :func:`record_workflow`, or ``None``."""
    return store._backend.get_meta(_workflow_key(digest))


@dataclass
class RunPlan:
    """The run a ``norva run --store`` makes: its number, where it starts, and, when it resumes,
    the steps already done (step number -> (name, version it committed))."""

    store: Store
    chain: str
    number: int
    start: State
    done: dict[str, tuple[str, int]] = field(default_factory=dict)  # place -> (name, version)
    answers: dict[str, Any] = field(default_factory=dict)  # name -> value
    waits: dict[str, WaitRecord] = field(default_factory=dict)  # name -> the wait recorded for it
    timeouts: set[str] = field(default_factory=set)  # places whose wait timed out
    _last: dict[str, int] | None = field(default=None, repr=False)  # scope prefix -> last call recorded

    @property
    def done_through(self) -> int:
        return max((int(p.split(".", 1)[0]) for p in self.done), default=0)

    def last_in(self, prefix: str) -> int:
        """The last call number recorded directly in the scope whose places start with ``prefix``."""
        if self._last is None:
            last: dict[str, int] = {}
            for place in self.done:
                head, _, number = place.rpartition(".")
                scope = f"{head}." if head else ""
                last[scope] = max(last.get(scope, 0), int(number))
            self._last = last
        return self._last.get(prefix, 0)

    def state_after(self, place: str) -> State:
        return self.store.state_at(self.chain, self.done[place][1])


def _where(chain: str, location: str) -> str:
    return f"chain {chain!r} of {location}"


def prepare_run(
    store: Store,
    engine: StoredEngine,
    location: str,
    digest: str,
    seed: dict[str, Any],
    seed_given: bool,
    restart: bool,
    accepted: Sequence[str] = (),
) -> RunPlan | None:
    """The run to make on ``engine``'s chain, its start committed; ``None`` when the last run is
    complete and ``restart`` is false (it says so on standard output). A run started with
    ``digest``, or one of the ``accepted`` ones, resumes."""
    from norva.runner import CommandError

    chain = engine.chain
    where = _where(chain, location)
    head = store.head(chain)
    if head is not None and seed_given:
        print(
            f"norva run: --state ignored: the {where} already has versions (head {head}); it seeds a new chain only",
            file=sys.stderr,
            flush=True,
        )
    last = store.last_tagged(chain, "run ")
    tag = None if last is None else parse_tag(last.tag)
    if tag is not None and not restart:
        assert last is not None
        if tag.kind == "complete":
            print(
                f"{where}: run {tag.run} is complete (version {last.version}); --restart starts a new run", flush=True
            )
            return None
        if last.version != head:
            raise CommandError(
                f"run {tag.run} of the {where} stopped at version {last.version}, but the chain has changed since "
                f"(head {head}): it cannot resume; --restart starts a new run"
            )
        return _resume(store, engine, where, tag.run, (digest, *accepted))
    number = 1 if tag is None else tag.run + 1
    engine.tag = start_tag(number, digest)
    try:
        with engine.transaction() as tx:
            if head is None:
                tx.update(data=seed)
    finally:
        engine.tag = None
    print(f"{where}: run {number} starts at version {engine.state.version}", flush=True)
    return RunPlan(store, chain, number, engine.state)


def _resume(store: Store, engine: StoredEngine, where: str, number: int, digests: Sequence[str]) -> RunPlan:
    from norva.runner import CommandError

    chain = engine.chain
    start = store.last_tagged(chain, f"run {number} start ")
    started = None if start is None else parse_tag(start.tag)
    if start is None or started is None:
        raise CommandError(f"run {number} of the {where} cannot resume: its first version is no longer kept")
    if started.name not in digests:
        raise CommandError(
            f"run {number} of the {where} was started with another workflow (or this one has changed since): "
            "it cannot resume; --restart starts a new run"
        )
    plan = RunPlan(store, chain, number, store.state_at(chain, start.version))
    _read_run(plan, store.history(chain, since=start.version))
    if plan.done:
        place = max(plan.done, key=lambda p: plan.done[p][1])
        name, version = plan.done[place]
        print(f"{where}: resuming run {number} after step {place} ({name}, version {version})", flush=True)
    else:
        print(f"{where}: resuming run {number} from its start (version {start.version})", flush=True)
    return plan


def _read_run(plan: RunPlan, records: Sequence[HistoryRecord]) -> None:
    """What the versions ``records`` (a run's, newest first, as history gives them) tell of it."""
    for record in reversed(records):
        tag = parse_tag(record.tag)
        if tag is None or tag.run != plan.number:
            continue
        if tag.kind == "step":
            plan.done[tag.place] = (tag.name, record.version)
        elif tag.kind == "answer":
            plan.answers[tag.name] = tag.detail
        elif tag.kind == "timeout":
            plan.timeouts.add(tag.place)
        elif tag.kind == "wait":
            detail = tag.detail
            plan.waits[tag.name] = WaitRecord(
                plan.chain,
                plan.number,
                tag.place,
                tag.name,
                detail.get("prompt"),
                detail.get("deadline"),
                record.version,
            )


def _last_run(store: Store, chain: str) -> RunPlan | None:
    """The chain's last run as its versions record it, or None when it has none or it is complete."""
    last = store.last_tagged(chain, "run ")
    tag = None if last is None else parse_tag(last.tag)
    if tag is None or tag.kind == "complete":
        return None
    start = store.last_tagged(chain, f"run {tag.run} start ")
    if start is None:
        return None
    plan = RunPlan(store, chain, tag.run, State())
    _read_run(plan, store.history(chain, since=start.version))
    return plan


def waiting(store: Store, chain: str | None = None) -> list[WaitRecord]:
    """The waits not answered yet of the last run of ``chain`` (of every chain: None), oldest
    first. A wait past its deadline is listed too: the run takes its ``on_timeout`` path only when
    it is run again."""
    found: list[WaitRecord] = []
    for name in [chain] if chain is not None else store.chains():
        plan = _last_run(store, name)
        if plan is not None:
            found.extend(w for n, w in plan.waits.items() if n not in plan.answers and w.place not in plan.timeouts)
    return sorted(found, key=lambda w: (w.chain, w.version))


def answer(store: Store, chain: str, name: str, value: Any) -> int:
    """Record ``value`` as the answer ``name`` of the run waiting on ``chain``, as a version of
    its own; returns that version. The run goes on when it is run again (``norva run --store``).

    ``value`` must be JSON (it is kept in the version's tag). Raises :class:`ValueError` when the
    last run of the chain is not waiting for ``name``, and the store's own errors (a chain that
    a run has to itself: :class:`norva.store.ChainLockedError`).
    """
    try:
        json.dumps(value)
    except (TypeError, ValueError) as e:
        raise ValueError(f"the answer {name!r} must be a JSON value: {e}") from None
    if chain not in store.chains():
        raise ValueError(f"the store has no chain named {chain!r}")
    plan = _last_run(store, chain)
    open_waits = (
        []
        if plan is None
        else [n for n, w in plan.waits.items() if n not in plan.answers and w.place not in plan.timeouts]
    )
    if plan is None or name not in open_waits:
        if plan is not None and name in plan.answers:
            raise ValueError(f"run {plan.number} of chain {chain!r} already has the answer {name!r}")
        what = "no run waiting" if not open_waits else "a run waiting for " + ", ".join(map(repr, open_waits))
        raise ValueError(f"chain {chain!r} has {what}, not for {name!r}")
    engine = store.engine(chain, create=False)
    try:
        engine.tag = answer_tag(plan.number, name, value)
        with engine.transaction():
            pass
        return engine.state.version
    finally:
        engine.close()


def deadline_of(timeout: float | None) -> float | None:
    """The deadline a wait recorded now with ``timeout`` seconds has."""
    if timeout is None or not math.isfinite(timeout):
        return None
    return time.time() + timeout


def finish_run(engine: StoredEngine, plan: RunPlan) -> None:
    """Record that ``plan``'s walk ended without a failure."""
    engine.tag = complete_tag(plan.number)
    try:
        with engine.transaction():
            pass
    finally:
        engine.tag = None
