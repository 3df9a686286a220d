"""A short tour of what norva_core offers so far.

Run it with `make example`. It shows the zones that decide what a path may do and how the
process-wide physics overrides change them, the SupervisorCore key/value store, a shared-memory
buffer descriptor, the schema loader on a valid and an invalid schema document, and an order book
kept by an engine: transactions that commit through a schema, shadows, committed messages
dispatched to a worker, a refused commit, and conflict back-off. Last, the road of a process run:
processes that read and write a shop's state through capability-checked proxies, each under its
own transaction, a refused write, a guarded process held to what it declared, a compare-and-swap
conflict and its retry, and the messages the processes queued, dispatched once their transactions committed.
"""

from __future__ import annotations

import asyncio
import threading
import time

import pydantic

import norva
import norva_core
from norva_core import (
    ConfigLoader,
    ContextError,
    NorvaEngine,
    OutboxMsg,
    ProcessContext,
    SchemaViolationError,
    State,
    SupervisorCore,
)

BufferDescriptor = norva_core.shm.BufferDescriptor


def section(title: str) -> None:
    print(f"\n== {title} ==")


def zones_and_overrides() -> None:
    section("physics overrides")
    # The registry is process-wide: every proxy of every engine sees it until it is cleared.
    norva_core.register_physics_override("domain.settings", 1)  # READ only below domain.settings
    print("registered: domain.settings -> 0001 (read only)")
    try:
        norva_core.register_physics_override("domain.settings", 256)
    except OverflowError as exc:
        print(f"refused a mask outside 0..255: {exc}")
    norva_core.clear_physics_overrides()
    print("cleared: zone physics apply again")


def supervisor_core() -> None:
    section("SupervisorCore")
    store = SupervisorCore()
    config = {"retries": 3}
    store.write("config", config)
    print("read returns the stored object itself:", store.read("config") is config)
    store.write("config", {"retries": 5})
    print("version after two writes:", store.get_version("config"))

    def bump(n: int) -> None:
        for _ in range(1000):
            store.write("counter", n)

    threads = [threading.Thread(target=bump, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("4 threads x 1000 writes -> version", store.get_version("counter"), "(every write counted)")
    print("keys:", sorted(store.keys()), "| remove:", store.remove("config"), store.remove("config"))


def buffer_descriptor() -> None:
    section("BufferDescriptor")
    desc = BufferDescriptor("/norva_frame_0", 2 * 3 * 8, (2, 3), "float64")
    print(repr(desc))
    try:
        BufferDescriptor("/bad", 6, "23", "uint8")  # type: ignore[arg-type]  # the mistake shown
    except TypeError as exc:
        print(f"a text is not a shape: {exc}")


def schema_loader() -> None:
    section("ConfigLoader")
    valid = """\
context:
  domain:
    user_id:
      type: int
      required: true
    nickname:
"""
    ConfigLoader.load_from_string(valid)
    print("valid schema accepted")
    invalid = """\
context:
  domain:
    user_id:
      type: int
      required: yes-please
"""
    try:
        ConfigLoader.load_from_string(invalid)
    except SchemaViolationError as exc:
        print(f"invalid schema refused: {exc}")


class Book(pydantic.BaseModel):
    """What every committed version of the order book must look like."""

    orders: list[str]
    total: int


def order_book() -> None:
    section("engine and transactions")
    engine = NorvaEngine()
    engine.set_schema(Book)
    with engine.transaction() as tx:
        tx.update(data={"orders": [], "total": 0})
    print("version", engine.state.version, "data", engine.state.data.to_dict())

    def place(order: str, amount: int) -> None:
        with engine.transaction() as tx:
            data = engine.state.data
            orders = tx.get_shadow(data["orders"], "orders")  # a private copy, compared at exit
            orders.append(order)
            tx.update(data={"total": data["total"] + amount})
            tx.outbox.add(OutboxMsg("order_placed", {"order": order, "amount": amount}))

    place("apples", 3)
    place("pears", 2)
    print("version", engine.state.version, "data", engine.state.data.to_dict())

    try:
        with engine.transaction() as tx:
            tx.update(data={"total": "a lot"})
            tx.outbox.add(OutboxMsg("never_sent", None))
    except SchemaViolationError as exc:
        print("refused:", str(exc).splitlines()[0])
    print("still version", engine.state.version, "| the refused message stayed behind:", tx.outbox.len())

    engine.attach_worker(lambda msg: print(f"  worker got {msg.topic}: {msg.payload}"))
    print("dispatching the committed messages:")
    engine.process_outbox()

    decisions = [engine.report_conflict("importer") for _ in range(6)]
    print("back-off for a writer that keeps losing:", [d.wait_ms for d in decisions], "(the last one: VIP)")
    engine.report_success("importer")


# ---- the road of a process run -------------------------------------------------------------------


async def take_order(ctx: ProcessContext) -> str:
    """A coroutine process: sells one apple if there is one."""
    shop = ctx.domain  # a proxy over this transaction's view of the state
    if shop.stock["apples"] == 0:
        return "sold out"
    shop.stock["apples"] -= 1  # logged as a delta, committed when the process returns
    shop["orders"].append({"item": "apples"})
    ctx.outbox.add(OutboxMsg("order_taken", {"left": shop.stock["apples"]}))
    return "sold"


def count_orders(ctx: ProcessContext) -> int:
    """A plain process: runs on a worker thread of the event loop."""
    domain = ctx.domain
    domain.order_count = len(domain["orders"])
    count: int = domain.order_count
    return count


async def restock(guard: norva_core.ContextGuard) -> None:
    """A guarded process: it declared what it reads and writes, and nothing else is open to it."""
    guard.domain.stock["apples"] = 5  # domain.stock is a declared output
    try:
        _ = guard.domain.orders  # not declared
    except PermissionError as exc:
        print("guard refused:", exc)
    with norva.elevated(guard.domain) as admin:  # an administrative step may raise a signal
        admin.sig_restocked = True


async def break_the_rules(ctx: ProcessContext) -> None:
    domain = ctx.domain
    domain.const_tax_rate = 0  # the Constant zone is read-only for everyone


def process_road() -> None:
    section("processes on the road")
    engine = NorvaEngine()
    engine.commit_state(State(data={"domain": {"stock": {"apples": 2}, "orders": []}}, version=0))

    async def shop_day() -> None:
        # Three processes at once, each under its own transaction.
        results = await asyncio.gather(*(norva.run_process(engine, f"order-{n}", take_order) for n in range(3)))
        print("orders:", results)
        print("order count:", await norva.run_process(engine, "count", count_orders))
        try:
            await norva.run_process(engine, "rogue", break_the_rules)
        except PermissionError as exc:
            print("refused:", exc)
        await norva.run_process(engine, "restock", restock, outputs=["domain.stock", "domain.sig_restocked"])

    asyncio.run(shop_day())
    print("version", engine.state.version, "domain", engine.state.data["domain"])
    outside = ProcessContext(engine.state, {}).domain
    try:
        outside.order_count = 0  # no transaction: read-only
    except PermissionError as exc:
        print("refused:", exc)

    section("compare-and-swap")
    seen = engine.state.version
    engine.compare_and_swap(seen, {"domain": {"open": True}}, requester="opener")
    try:  # read at the same version, writes the same key: someone got in the way
        engine.compare_and_swap(seen, {"domain": {"open": False}}, requester="closer")
    except ContextError as exc:
        print("conflict:", exc)
        wait = engine.report_conflict("closer")
        print("advice:", wait)
        time.sleep(wait.wait_ms / 1000)
        engine.compare_and_swap(engine.state.version, {"domain": {"open": False}}, requester="closer")
        engine.report_success("closer")
    print("open:", engine.state.data["domain"]["open"], "at version", engine.state.version)

    engine.attach_worker(lambda msg: print(f"  dispatched {msg.topic}: {msg.payload}"))
    print("the committed processes' messages:")
    engine.process_outbox()


if __name__ == "__main__":
    zones_and_overrides()
    supervisor_core()
    buffer_descriptor()
    schema_loader()
    order_book()
    process_road()
