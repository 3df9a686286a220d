"""The processes of the order pipeline (examples/order_pipeline.yaml).

Run them with

    norva run examples/order_pipeline.yaml --processes examples/order_processes.py \
        --state examples/order_state.json --quiet

Each function is one process: it gets a context (or, where it declares `inputs`/`outputs`, a guard
holding it to them), reads the committed state through proxies, writes through them, and queues
messages. Its changes commit when it returns; if it raises, nothing it wrote is committed.
"""

from __future__ import annotations

import asyncio
import os
import signal
from typing import Any

from norva_core import ContextGuard, OutboxMsg, ProcessContext, SupervisorProxy


def _order(ctx: ProcessContext) -> SupervisorProxy:
    """The order being processed: the state's `domain` (order_state.json starts it)."""
    order = ctx.domain
    if order is None:
        raise LookupError("the state has no domain: start the run with --state")
    return order


async def validate_order(ctx: ProcessContext) -> None:
    """Every line names a known product in a positive quantity."""
    order, prices = _order(ctx), getattr(ctx, "global").prices
    lines = order["lines"]
    ok = len(lines) > 0 and all(line["sku"] in prices and line["qty"] > 0 for line in lines)
    order.status = "valid" if ok else "invalid"
    await asyncio.sleep(0)  # a real check would await a service here


async def reserve_stock(guard: ContextGuard) -> None:
    """Reserves the next order line: one line per pass of the workflow's loop."""
    order = guard.domain
    line = order["lines"][order.reserved]
    stock = order.stock
    if stock[line["sku"]] < line["qty"]:
        raise ValueError(f"not enough {line['sku']} in stock for order {order.order_id}")
    stock[line["sku"]] -= line["qty"]
    order.reserved = order.reserved + 1


# Held to what it declares: it may read the order lines and the count reserved so far, and write
# only the stock and that count.
declared: Any = reserve_stock  # a function takes attributes that its type does not declare
declared.inputs = ["domain.lines", "domain.order_id"]
declared.outputs = ["domain.stock", "domain.reserved"]


def charge_payment(ctx: ProcessContext) -> None:
    """A plain function: runs on a worker thread, as a blocking payment client would."""
    if os.environ.get("ORDER_CRASH_IN") == "charge_payment":  # the example's crash: see `make example`
        os.kill(os.getpid(), signal.SIGKILL)
    prices = getattr(ctx, "global").prices
    order = _order(ctx)
    order.total = sum(prices[line["sku"]] * line["qty"] for line in order["lines"])
    order.status = "charged"
    ctx.outbox.add(OutboxMsg("payment_captured", {"order": order.order_id, "amount": order.total}))


async def notify_customer(ctx: ProcessContext) -> None:
    order = _order(ctx)
    ctx.outbox.add(OutboxMsg("email", {"to": order.customer, "order": order.order_id, "status": order.status}))


async def reject_order(ctx: ProcessContext) -> None:
    _order(ctx).status = "rejected"


async def cancel_order(ctx: ProcessContext) -> None:
    _order(ctx).status = "cancelled"
