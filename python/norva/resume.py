"""``norva run --store``: a run's steps recorded in the chain they commit to, and resumed after a crash.

Every version a run commits carries a tag (:attr:`norva.store.StoredEngine.tag`) naming the run
and what committed it:

- ``run N start WORKFLOW_DIGEST``: the run's first version (the ``--state`` seed of a new chain,
  otherwise an empty commit on the chain's head). Conditions before the first step see it.
- ``run N step K NAME``: the commit of the K-th process the walk reached (K counts every process
  call of the walk from 1, so the passes of a loop are told apart) and the process's name.
- ``run N complete``: an empty commit made when the walk ended without a failure.

A run is resumed by walking the workflow again from its start. Each process call up to the last
recorded step K is not run: it is checked against its record (same name at the same place of the
walk) and the conditions' view is set to the state that step committed, read back from the store.
Conditions are expressions over that view only, so the walk makes the same decisions it made the
first time and reaches step K+1 at the state the chain's head holds; from there the steps run and
commit as usual.
"""

from __future__ import annotations

import hashlib
import re
import sys
from dataclasses import dataclass, field
from typing import Any

from norva.store import HistoryRecord, Store, StoredEngine
from norva_core import State

__all__ = ["RunPlan", "complete_tag", "parse_tag", "prepare_run", "record_workflow", "recorded_workflow", "step_tag"]

_TAG = re.compile(r"run (\d+) (start|step|complete)(?: (.*))?\Z", re.DOTALL)
_STEP = re.compile(r"(\d+) (.+)\Z", re.DOTALL)


class ResumeError(Exception):
    """The workflow's walk no longer matches what the run recorded."""


@dataclass(frozen=True)
class RunTag:
    run: int
    kind: str  # "start", "step" or "complete"
    step: int = 0
    name: str = ""  # the process of a step, the workflow digest of a start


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
        return RunTag(run, kind, int(s.group(1)), s.group(2))
    return RunTag(run, kind, 0, rest)


def start_tag(run: int, digest: str) -> str:
    return f"run {run} start {digest}"


def step_tag(run: int, step: int, name: str) -> str:
    return f"run {run} step {step} {name}"


def complete_tag(run: int) -> str:
    return f"run {run} complete"


def workflow_digest(text: bytes) -> str:
    return hashlib.sha256(text).hexdigest()[:16]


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
    done: dict[int, tuple[str, int]] = field(default_factory=dict)

    @property
    def done_through(self) -> int:
        return max(self.done, default=0)

    def state_after(self, step: int) -> State:
        return self.store.state_at(self.chain, self.done[step][1])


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
) -> RunPlan | None:
    """The run to make on ``engine``'s chain, its start committed; ``None`` when the last run is
    complete and ``restart`` is false (it says so on standard output)."""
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
        return _resume(store, engine, where, tag.run, digest)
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


def _resume(store: Store, engine: StoredEngine, where: str, number: int, digest: str) -> RunPlan:
    from norva.runner import CommandError

    chain = engine.chain
    start = store.last_tagged(chain, f"run {number} start ")
    started = None if start is None else parse_tag(start.tag)
    if start is None or started is None:
        raise CommandError(f"run {number} of the {where} cannot resume: its first version is no longer kept")
    if started.name != digest:
        raise CommandError(
            f"run {number} of the {where} was started with another workflow (or this one has changed since): "
            "it cannot resume; --restart starts a new run"
        )
    plan = RunPlan(store, chain, number, store.state_at(chain, start.version))
    records: list[HistoryRecord] = store.history(chain, since=start.version)
    for record in reversed(records):
        tag = parse_tag(record.tag)
        if tag is not None and tag.run == number and tag.kind == "step":
            plan.done[tag.step] = (tag.name, record.version)
    if plan.done:
        name, version = plan.done[plan.done_through]
        print(f"{where}: resuming run {number} after step {plan.done_through} ({name}, version {version})", flush=True)
    else:
        print(f"{where}: resuming run {number} from its start (version {start.version})", flush=True)
    return plan


def finish_run(engine: StoredEngine, plan: RunPlan) -> None:
    """Record that ``plan``'s walk ended without a failure."""
    engine.tag = complete_tag(plan.number)
    try:
        with engine.transaction():
            pass
    finally:
        engine.tag = None
