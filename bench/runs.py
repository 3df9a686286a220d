"""The run programs several benchmarks measure: a process on a state nested under ``domain``
that reads three keys and writes two, the same turn of the hand-written road (an ``asyncio.Lock``
around an ``immutables.Map`` of maps, swapped on write), and a process that does nothing."""

from __future__ import annotations

import asyncio
from typing import Any

import immutables


def nested_data(n: int) -> dict[str, Any]:
    """`n` keys under ``domain``, beside the three the runs read and the two they write."""
    domain: dict[str, Any] = {f"k{i}": i for i in range(n)}
    domain.update(a=1, b=2, c=3, x=0, y=0)
    return {"domain": domain}


async def read3_write2(ctx: Any) -> None:
    d = ctx.domain
    x = d["a"] + d["b"] + d["c"]
    d["x"] = x
    d["y"] = x + 1


async def noop(ctx: Any) -> None:
    return None


class NestedRoad:
    """What a user writes by hand: an asyncio.Lock around a map of maps, swapped on write."""

    def __init__(self, n: int) -> None:
        self.map = immutables.Map({"domain": immutables.Map(nested_data(n)["domain"])})
        self.lock = asyncio.Lock()

    async def read3_write2(self) -> None:
        async with self.lock:
            m = self.map
            d = m["domain"]
            x = d["a"] + d["b"] + d["c"]
            self.map = m.set("domain", d.set("x", x).set("y", x + 1))
