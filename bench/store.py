"""The durable store side by side with a checkpointing peer: bytes and time per step.

    python bench/store.py [--steps N] [--chain-versions N] [--transcript-steps N]

One step writes one key of a 10,000-key dict: for norva a `run_process` on a 10,000-key
`domain`, in memory and on a store (sync "normal" and "full"); for the peer, when its packages
are installed (`pip install langgraph langgraph-checkpoint-sqlite`, in a bench environment only),
one invocation of a one-node `StateGraph` with its SQLite checkpointer. Printed: bytes added to
the database per step and time per step (goals: bytes at most 1/100 of the peer's, time at most
0.1x the peer's, and a durable step at most 50 us more than an in-memory one with sync "normal").
Then lists, stored by their change: a transcript that gains one 1 KB message per step (bytes of
the version records against the raw bytes of the messages, goal at most 1.3x; the peer's bytes
added to its database for the same steps, when installed), and a step that sets one item of a
10,000-item list (the bytes of its record). Then a chain of many versions: the time to open it,
`history(limit=20)` and `state_at` of an old version.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import sqlite3
import tempfile
import time
from typing import Any

import norva
import norva.store
from norva_core import NorvaEngine, ProcessContext, State

KEYS = 10_000


def db_bytes(path: str) -> int:
    return sum(os.path.getsize(p) for p in (path, path + "-wal") if os.path.exists(p))


async def norva_steps(engine: NorvaEngine, steps: int) -> float:
    async def one(ctx: ProcessContext) -> None:
        ctx.domain["k17"] += 1

    start = time.perf_counter()
    for _ in range(steps):
        await norva.run_process(engine, "step", one)
    return (time.perf_counter() - start) / steps


def norva_memory(steps: int) -> float:
    e = NorvaEngine()
    e.commit_state(State(data={"domain": {f"k{i}": i for i in range(KEYS)}}, version=1))
    return asyncio.run(norva_steps(e, steps))


def norva_stored(steps: int, sync: norva.store.Sync, folder: str) -> tuple[float, float]:
    path = os.path.join(folder, f"norva-{sync}.db")
    with norva.store.open(path, sync=sync) as store:
        store.engine().commit_state(State(data={"domain": {f"k{i}": i for i in range(KEYS)}}, version=1))
    before = db_bytes(path)
    with norva.store.open(path, sync=sync) as store:
        per_step = asyncio.run(norva_steps(store.engine(), steps))
    return per_step, (db_bytes(path) - before) / steps


def peer(steps: int, folder: str) -> tuple[float, float] | None:
    try:
        from typing import TypedDict

        from langgraph.checkpoint.sqlite import SqliteSaver
        from langgraph.graph import END, START, StateGraph
    except ImportError:
        return None

    class S(TypedDict):
        data: dict[str, int]

    def node(s: S) -> dict[str, Any]:
        data = dict(s["data"])
        data["k17"] += 1
        return {"data": data}

    graph = StateGraph(S)
    graph.add_node("step", node)
    graph.add_edge(START, "step")
    graph.add_edge("step", END)
    path = os.path.join(folder, "peer.db")
    conn = sqlite3.connect(path, check_same_thread=False)
    app = graph.compile(checkpointer=SqliteSaver(conn))
    config: Any = {"configurable": {"thread_id": "t"}}
    app.invoke({"data": {f"k{i}": i for i in range(KEYS)}}, config)
    conn.commit()
    before = db_bytes(path)
    start = time.perf_counter()
    for _ in range(steps):
        app.invoke({}, config)  # the node reads the checkpointed state and writes one key
    per_step = (time.perf_counter() - start) / steps
    conn.commit()
    return per_step, (db_bytes(path) - before) / steps


MESSAGE = {"role": "assistant", "content": "x" * 1000}


def transcript(steps: int, folder: str) -> tuple[float, float]:
    """Bytes of norva's version records for ``steps`` appends of a 1 KB message, and the raw bytes
    of the messages."""
    raw = len(json.dumps(MESSAGE, separators=(",", ":")).encode())

    async def append(ctx: ProcessContext) -> None:
        ctx.domain.messages.append(dict(MESSAGE))

    path = os.path.join(folder, "transcript.db")
    with norva.store.open(path, sync="off") as store:
        e = store.engine()
        e.commit_state(State(data={"domain": {"messages": []}}, version=1))

        async def steps_of() -> None:
            for _ in range(steps):
                await norva.run_process(e, "step", append)

        asyncio.run(steps_of())
        stored = sum(r.bytes for r in e.history(since=1))
    return stored, raw * steps


def peer_transcript(steps: int, folder: str) -> float | None:
    """Bytes the peer's SQLite checkpointer adds for the same appends (None: not installed)."""
    try:
        import operator
        from typing import Annotated, TypedDict

        from langgraph.checkpoint.sqlite import SqliteSaver
        from langgraph.graph import END, START, StateGraph
    except ImportError:
        return None

    class S(TypedDict):
        messages: Annotated[list[dict[str, str]], operator.add]

    def node(s: S) -> dict[str, Any]:
        return {"messages": [dict(MESSAGE)]}

    graph = StateGraph(S)
    graph.add_node("step", node)
    graph.add_edge(START, "step")
    graph.add_edge("step", END)
    path = os.path.join(folder, "peer-transcript.db")
    conn = sqlite3.connect(path, check_same_thread=False)
    app = graph.compile(checkpointer=SqliteSaver(conn))
    config: Any = {"configurable": {"thread_id": "t"}}
    app.invoke({"messages": []}, config)
    conn.commit()
    before = db_bytes(path)
    for _ in range(steps):
        app.invoke({"messages": []}, config)
    conn.commit()
    return float(db_bytes(path) - before)


def one_item(folder: str) -> int:
    """Bytes of the record of a step that sets one item of a 10,000-item list."""
    path = os.path.join(folder, "items.db")
    with norva.store.open(path, sync="off") as store:
        e = store.engine()
        e.commit_state(State(data={"domain": {"rows": [{"id": i, "qty": 0} for i in range(KEYS)]}}, version=1))

        async def step(ctx: ProcessContext) -> None:
            ctx.domain.rows[5000] = {"id": 5000, "qty": 1}

        asyncio.run(norva.run_process(e, "step", step))
        return e.history(limit=1)[0].bytes


def long_chain(versions: int, folder: str) -> None:
    path = os.path.join(folder, "chain.db")
    with norva.store.open(path, sync="off") as store:
        e = store.engine()
        e.commit_state(State(data={"domain": {f"k{i}": i for i in range(KEYS)}}, version=1))
        for n in range(versions - 1):
            e.compare_and_swap(e.state.version, data={"domain": {f"k{n % KEYS}": -n}})
    with norva.store.open(path) as store:
        start = time.perf_counter()
        e = store.engine()
        opened = time.perf_counter() - start
        start = time.perf_counter()
        e.history(limit=20)
        history = time.perf_counter() - start
        start = time.perf_counter()
        e.state_at(versions // 10)
        old = time.perf_counter() - start
    print(f"chain of {versions:,} versions ({db_bytes(path) / 1e6:.1f} MB): open {opened * 1e3:.1f} ms, "
          f"history(limit=20) {history * 1e3:.2f} ms, state_at({versions // 10:,}) {old * 1e3:.1f} ms")  # fmt: skip


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--steps", type=int, default=500)
    parser.add_argument("--chain-versions", type=int, default=100_000)
    parser.add_argument("--transcript-steps", type=int, default=200)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        memory = norva_memory(args.steps)
        normal, normal_bytes = norva_stored(args.steps, "normal", folder)
        full, full_bytes = norva_stored(args.steps, "full", folder)
        print(f"{'one key of 10,000 per step':36} {'time/step':>12} {'bytes/step':>12}")
        print(f"{'norva in memory':36} {memory * 1e6:10.1f}us {'-':>12}")
        print(f"{'norva store, sync=normal':36} {normal * 1e6:10.1f}us {normal_bytes:12.0f}")
        print(f"{'norva store, sync=full':36} {full * 1e6:10.1f}us {full_bytes:12.0f}")
        other = peer(args.steps, folder)
        if other is None:
            print("peer (StateGraph + SQLite checkpointer): not installed")
        else:
            print(f"{'peer, StateGraph + SqliteSaver':36} {other[0] * 1e6:10.1f}us {other[1]:12.0f}")
            print(f"ratios norva(normal)/peer: time {normal / other[0]:.3f}, bytes {normal_bytes / other[1]:.5f}")
        print(f"durable cost over in-memory (sync=normal): {(normal - memory) * 1e6:.1f}us per step")
        stored, raw = transcript(args.transcript_steps, folder)
        print(f"transcript, {args.transcript_steps} steps appending a 1 KB message: {stored / 1e3:.1f} KB of version "
              f"records for {raw / 1e3:.1f} KB of messages ({stored / raw:.3f}x raw; goal <= 1.3x)")  # fmt: skip
        other_transcript = peer_transcript(args.transcript_steps, folder)
        if other_transcript is None:
            print("peer transcript (StateGraph + SQLite checkpointer): not installed")
        else:
            print(f"peer transcript: {other_transcript / 1e3:.1f} KB added to its database "
                  f"({other_transcript / raw:.2f}x raw; norva/peer {stored / other_transcript:.4f})")  # fmt: skip
        print(f"one item of a 10,000-item list set in a step: {one_item(folder)} bytes of record")
        long_chain(args.chain_versions, folder)


if __name__ == "__main__":
    main()
