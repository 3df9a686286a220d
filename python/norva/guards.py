"""The active transaction of the running process.

Capability proxies read the current transaction from :data:`_current_tx` when they need to copy a
value or log a change. The variable is handed over to the core once, here, so that they read it
directly; the host sets it for the duration of a process run and resets it afterwards, and nothing
in the core ever sets it.
"""

from __future__ import annotations

import contextvars

import norva_core
from norva_core import Transaction

_current_tx: contextvars.ContextVar[Transaction | None] = contextvars.ContextVar("norva_current_tx", default=None)
norva_core._set_host_variable(_current_tx)

__all__ = ["_current_tx"]
