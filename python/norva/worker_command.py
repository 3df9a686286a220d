"""``norva worker``: a long-running dispatcher of a store's committed messages.

It hands every message committed on the store's chains (or on the ``--chain`` ones) to one
function, with the store's rules: each message at least once, never to two dispatchers at once, a
failed delivery tried again later and given up on (a dead letter) at its third failure. It wakes
when a chain changes (LISTEN/NOTIFY on PostgreSQL, polling on SQLite). SIGINT and SIGTERM stop it
between two deliveries: a message in delivery is finished, and nothing taken is lost (a message
claimed but not delivered goes back to the chain).
"""

from __future__ import annotations

import argparse
import asyncio
import signal
import sys
import threading
import time
from collections.abc import Callable
from typing import TYPE_CHECKING, TypeAlias

from norva.runner import CommandError, load_worker
from norva.store_commands import _open
from norva_core import OutboxMsg

if TYPE_CHECKING:
    from norva.store import Store

    _Subparsers: TypeAlias = argparse._SubParsersAction[argparse.ArgumentParser]

# After a failed delivery the chain waits this long before its next try: a worker whose
# service is down is not called in a tight loop.
RETRY_AFTER = 1.0


def run_worker(args: argparse.Namespace) -> int:
    worker = load_worker(args.worker)
    with _open(args.store) as store:
        for chain in args.chain or ():
            if chain not in store.chains(prefix=chain):
                raise CommandError(f"the store {args.store} has no chain named {chain!r}")
        return asyncio.run(_serve(store, args.chain, worker, args.once))


async def _serve(store: Store, chains: list[str] | None, worker: Callable[[OutboxMsg], object], once: bool) -> int:
    stop = threading.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    failed_at: dict[str, float] = {}
    delivered = failures = 0
    backend = store._backend
    print(f"norva worker: dispatching {store.location} ({', '.join(chains) if chains else 'every chain'})", flush=True)
    try:
        while not stop.is_set():
            for chain in chains or store.chains():
                if stop.is_set():
                    break
                if time.monotonic() - failed_at.get(chain, -RETRY_AFTER) < RETRY_AFTER and not once:
                    continue
                try:
                    delivered += await store.process_outbox_async(chain, worker, stop.is_set)
                except Exception as e:
                    failures += 1
                    failed_at[chain] = time.monotonic()
                    print(f"norva worker: {chain}: a delivery failed: {type(e).__name__}: {e}", file=sys.stderr)
            if once:
                break
            # Until a chain changes (or a failed one may be tried again), or a signal stops it.
            await asyncio.to_thread(backend.wait_changes, RETRY_AFTER, stop)
    finally:
        for sig in (signal.SIGINT, signal.SIGTERM):
            loop.remove_signal_handler(sig)
    print(f"norva worker: delivered {delivered}, failed deliveries {failures}", flush=True)
    return 0


def add_worker(subparsers: _Subparsers) -> None:
    p = subparsers.add_parser(
        "worker",
        help="deliver a store's committed messages to a function, as they are committed",
        description="Hand every message committed on the store's chains to FUNCTION, oldest first, at "
        "least once and never to two dispatchers at once; a delivery that raises is tried again later, "
        "and given up on at its third failure (a dead letter). Runs until SIGINT or SIGTERM (a delivery in "
        "progress is finished first), waking as chains change (LISTEN/NOTIFY on PostgreSQL, polling on "
        "SQLite); with --once it delivers what is there and exits.",
    )
    p.add_argument("store", metavar="STORE", help="an SQLite file or a postgresql:// URL")
    p.add_argument(
        "--chain",
        metavar="NAME",
        action="append",
        help="a chain to dispatch (repeat for several; default: every chain, new ones included)",
    )
    p.add_argument(
        "--worker",
        metavar="MODULE:FUNCTION",
        required=True,
        help="the function each message is handed to (a coroutine function is awaited), imported from sys.path",
    )
    p.add_argument("--once", action="store_true", help="deliver the messages waiting now, then exit")
    p.set_defaults(handler=run_worker)
