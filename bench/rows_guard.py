"""Rows for ContextGuard: guarded reads and building a guard."""

from __future__ import annotations

from typing import Any

import norva_core
from common import Row, per_call
from norva.guards import _current_tx

INPUTS = ["domain.counter", "domain.user.name", "domain.items"]
OUTPUTS = ["domain.total", "domain.flags"]  # five declared paths in all

engine = norva_core.NorvaEngine()
engine.commit_state(
    norva_core.State(data={"domain": {"counter": 1, "total": 0, "items": [], "user": {"name": "x"}}}, version=0)
)
tx = engine.transaction()
_current_tx.set(tx)  # the run's transaction, as on the road
context = norva_core.ProcessContext(engine.state, {}, tx)
guard = norva_core.ContextGuard(context, INPUTS, OUTPUTS, tx=tx)
guarded_domain = guard.domain  # the way down to declared paths: a child guard
proxied_domain: Any = context.domain
state = engine.state
local: dict[str, object] = {}

ROWS = [
    Row(
        "guard.counter (5 declared paths) vs ctx.domain proxy read",
        "<= 2.0",
        per_call(lambda: guarded_domain.counter),
        per_call(lambda: proxied_domain.counter),
    ),
    Row(
        "ContextGuard(...) of a known policy vs ProcessContext(...)",
        "<= 2.0",
        per_call(lambda: norva_core.ContextGuard(context, INPUTS, OUTPUTS, tx=tx)),
        per_call(lambda: norva_core.ProcessContext(state, local, tx=tx)),
    ),
]
