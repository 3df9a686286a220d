"""The example's worker: what a real deployment would send (an e-mail, a payment record), printed.

`norva run ... --worker order_worker:deliver` hands it the messages each committed step queued,
once that step's version is committed (and, with --store, once it is on disk); `norva worker STORE
--worker order_worker:deliver` does the same for a store, as messages are committed.
"""

from __future__ import annotations

import json

from norva_core import OutboxMsg


def deliver(msg: OutboxMsg) -> None:
    print(f"  -> sent {msg.topic}: {json.dumps(msg.payload, sort_keys=True)}", flush=True)
