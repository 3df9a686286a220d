"""New versions as they are committed, for the pages' server-sent events.

One thread per inspector waits on the store's backend for the commits of other connections (the
server's notifications on PostgreSQL, the file's change counter on SQLite), reads the heads of
the chains when something moved, and hands every new head (and every new chain) to the pages
listening, each through an asyncio queue of its own.
"""

from __future__ import annotations

import asyncio
import json
import threading
from typing import Any

from norva.store import Store, StoreError

__all__ = ["Broker"]


class Broker:
    def __init__(self, store: Store, interval: float = 0.25) -> None:
        self._store = store
        self._interval = interval
        self._stop = threading.Event()
        self._poke = threading.Event()
        self._mutex = threading.Lock()
        self._listeners: set[tuple[asyncio.AbstractEventLoop, asyncio.Queue[str | None]]] = set()
        self._heads: dict[str, int | None] = {}
        self._thread: threading.Thread | None = None

    def start(self) -> None:
        self._heads = self._read_heads()
        self._thread = threading.Thread(target=self._watch, name="norva-inspect-watcher", daemon=True)
        self._thread.start()

    def stop(self) -> None:
        self._stop.set()
        with self._mutex:
            listeners = list(self._listeners)
        for loop, queue in listeners:
            try:
                loop.call_soon_threadsafe(queue.put_nowait, None)
            except RuntimeError:
                pass  # its loop is closed: nobody listens any more
        if self._thread is not None:
            self._thread.join(timeout=5)

    def poke(self) -> None:
        """Read the heads again now: this process wrote (its own commits move no counter it watches)."""
        self._poke.set()

    def subscribe(self) -> asyncio.Queue[str | None]:
        queue: asyncio.Queue[str | None] = asyncio.Queue()
        with self._mutex:
            self._listeners.add((asyncio.get_running_loop(), queue))
        return queue

    def unsubscribe(self, queue: asyncio.Queue[str | None]) -> None:
        with self._mutex:
            self._listeners = {(lp, q) for lp, q in self._listeners if q is not queue}

    def heads(self) -> dict[str, int | None]:
        with self._mutex:
            return dict(self._heads)

    def _read_heads(self) -> dict[str, int | None]:
        backend = self._store._backend
        infos = backend.chains(None)
        heads = backend.heads([c.id for c in infos])
        return {c.name: heads.get(c.id) for c in infos}

    def _watch(self) -> None:
        backend = self._store._backend
        while not self._stop.is_set():
            try:
                changed = backend.wait_changes(self._interval, self._stop)
                if self._stop.is_set():
                    return
                poked = self._poke.is_set()
                if changed == {} and not poked:
                    continue
                self._poke.clear()
                heads = self._read_heads()
            except StoreError:
                # The database is out of reach for now; the pages keep what they show.
                if self._stop.wait(1.0):
                    return
                continue
            with self._mutex:
                before, self._heads = self._heads, heads
            events: list[dict[str, Any]] = []
            for name, head in heads.items():
                if name not in before:
                    events.append({"chain": name, "head": head, "new": True})
                elif head != before[name]:
                    events.append({"chain": name, "head": head})
            for name in before.keys() - heads.keys():
                events.append({"chain": name, "head": None, "gone": True})
            for event in events:
                self._publish(json.dumps(event))

    def _publish(self, text: str) -> None:
        with self._mutex:
            listeners = list(self._listeners)
        for loop, queue in listeners:
            try:
                loop.call_soon_threadsafe(queue.put_nowait, text)
            except RuntimeError:
                self.unsubscribe(queue)
