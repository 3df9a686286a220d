"""Rows for flux workflows: a While loop against the same loop in Python, parsing against PyYAML."""

from __future__ import annotations

import builtins
import itertools
from time import perf_counter

import yaml

import norva_core
from common import Row, per_call

# ---- a While loop of 10,000 passes vs the same loop written in Python ------------------------
#
# The condition reads a 3-key context and calls a counter, so the no-op executor stays a no-op.
# Both sides evaluate a code object compiled once, once per pass, over fresh globals: a new dict
# of the allowed builtins taken from the builtins module, then the context; and both call the
# executor with the process name and keep the executed names. The second row's peer shares one
# builtins dict between passes, which the engine does not do.

PASSES = 10_000
CONDITION = "tick() < limit and enabled"
LOOP = norva_core.WorkflowEngine(
    f"steps:\n- flux: while\n  condition: '{CONDITION}'\n  do: [step]\n", max_ops=3 * PASSES
)


def noop(name: str) -> None:
    return None


def context() -> dict[str, object]:
    return {"tick": itertools.count().__next__, "limit": PASSES, "enabled": True}


def flux_loop(loops: int) -> float:
    total = 0.0
    for _ in range(loops):
        ctx = context()
        t0 = perf_counter()
        LOOP.execute(ctx, noop)
        total += perf_counter() - t0
    return total


ALLOWED = ("len", "int", "float", "str", "bool", "abs", "min", "max", "sum")
CODE = compile(CONDITION, "<string>", "eval")


def python_loop(loops: int) -> float:
    total = 0.0
    for _ in range(loops):
        ctx = context()
        t0 = perf_counter()
        executed = []
        while eval(CODE, {"__builtins__": {name: getattr(builtins, name) for name in ALLOWED}, **ctx}):
            noop("step")
            executed.append("step")
        total += perf_counter() - t0
    return total


SHARED = {name: getattr(builtins, name) for name in ALLOWED}


def python_loop_shared_builtins(loops: int) -> float:
    """The same loop with one builtins dict for every pass: cheaper, but a condition that changes
    it (`__builtins__.pop('len')`) changes it for every later pass."""
    total = 0.0
    for _ in range(loops):
        ctx = context()
        t0 = perf_counter()
        executed = []
        while eval(CODE, {"__builtins__": SHARED, **ctx}):
            noop("step")
            executed.append("step")
        total += perf_counter() - t0
    return total


assert LOOP.execute(context(), noop) == ["step"] * PASSES

# ---- parsing a 500-step workflow vs PyYAML's C loader reading the same text -------------------


def workflow_text(steps: int) -> str:
    """Processes with a loop, a branch and a block every 10 steps, each holding 2 processes."""
    lines = ["steps:"]
    n = 0
    while n < steps:
        kind = (n // 10) % 4
        if n % 10 == 9 and kind != 3:
            block = ("while", "if", "run")[kind]
            lines.append(f"  - flux: {block}")
            if block != "run":
                lines.append(f"    condition: \"domain['count'] < {n}\"")
            lines.append(f"    {'do' if block == 'while' else 'then' if block == 'if' else 'steps'}:")
            lines.append(f"      - process_{n}_a")
            lines.append(f"      - process: process_{n}_b")
            n += 3
        else:
            lines.append(f"  - process_{n}")
            n += 1
    return "\n".join(lines) + "\n"


WORKFLOW_500 = workflow_text(500)
norva_core.WorkflowEngine(WORKFLOW_500)
yaml.load(WORKFLOW_500, Loader=yaml.CSafeLoader)

ROWS = [
    Row("WorkflowEngine While loop, 10,000 passes vs Python eval loop", "<= 1.0", flux_loop, python_loop),
    Row("WorkflowEngine While loop vs Python loop, shared builtins", "report", flux_loop, python_loop_shared_builtins),
    Row(
        "WorkflowEngine(500-step workflow) vs PyYAML C loader",
        "report",
        per_call(lambda: norva_core.WorkflowEngine(WORKFLOW_500)),
        per_call(lambda: yaml.load(WORKFLOW_500, Loader=yaml.CSafeLoader)),
    ),
]
