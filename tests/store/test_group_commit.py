"""Group commit: runs awaiting their commits on a store with sync="full" share the syncs of the
log, and each run returns only once its own commit is durable."""

from __future__ import annotations

import asyncio
import os
from pathlib import Path
from typing import Any

import pytest

import norva
import norva.store
from norva.store import StoreError
from norva_core import ProcessContext


def gathered(store: norva.store.Store, runs: int, tickets: dict[int, int]) -> list[tuple[int, bool]]:
    """``runs`` runs gathered on one chain; for each, its version and whether the row of that
    version was durable when the run returned."""
    engine = store.engine()
    engine.compare_and_swap(0, data={"domain": {}})
    backend = store._backend
    append = backend.append

    def recorded(*args: Any, **kw: Any) -> int | None:
        ticket = append(*args, **kw)
        if ticket is not None:
            tickets[args[2].version] = ticket
        return ticket

    backend.append = recorded  # type: ignore[method-assign]

    async def one(i: int) -> tuple[int, bool]:
        async def step(ctx: ProcessContext) -> None:
            ctx.domain[f"k{i % 7}"] = i

        with engine.tagged(f"r{i}") as tag:
            await norva.run_process(engine, "p", step)
        assert tag.version is not None
        ticket = tickets.get(tag.version)
        return tag.version, ticket is None or backend.is_durable(ticket)

    async def main() -> list[tuple[int, bool]]:
        return await asyncio.gather(*(one(i) for i in range(runs)))

    return asyncio.run(main())


def test_gathered_runs_share_syncs_and_return_durable(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    syncs: list[int] = []
    real = os.fdatasync

    def counted(fd: int) -> None:
        syncs.append(fd)
        real(fd)

    monkeypatch.setattr(os, "fdatasync", counted)
    path = str(tmp_path / "g.db")
    tickets: dict[int, int] = {}
    with norva.store.open(path, watch=False) as store:
        done = gathered(store, 100, tickets)
        assert sorted(v for v, _ in done) == list(range(2, 102)) and all(durable for _, durable in done)
        assert len(tickets) == 100 and 0 < len(syncs) < 50  # shared: far fewer syncs than runs
        # Plain code commits as before: durable when it returns, with no sync of the store's own.
        before = len(syncs)
        with store.engine() as engine, engine.transaction() as tx:
            tx.update(data={"domain": {"plain": 1}})
        assert len(syncs) == before
    with norva.store.open(path) as store:
        assert store.head() == 102 and store.verify() == []


@pytest.mark.parametrize("sync", ["normal", "off"])
def test_only_a_store_that_syncs_each_commit_groups_them(tmp_path: Path, sync: str) -> None:
    tickets: dict[int, int] = {}
    with norva.store.open(str(tmp_path / "g.db"), sync=sync, watch=False) as store:  # type: ignore[arg-type]
        gathered(store, 10, tickets)
    assert tickets == {}


def test_a_failed_sync_is_no_acknowledgement_and_stops_the_store(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    def failing(fd: int) -> None:
        raise OSError(5, "Input/output error")

    with norva.store.open(str(tmp_path / "g.db"), watch=False) as store:
        engine = store.engine()
        engine.compare_and_swap(0, data={"domain": {}})
        monkeypatch.setattr(os, "fdatasync", failing)

        async def step(ctx: ProcessContext) -> None:
            ctx.domain.n = 1

        with pytest.raises(StoreError, match="could not make its commits durable"):
            asyncio.run(norva.run_process(engine, "p", step))
        with pytest.raises(StoreError, match="could not make its commits durable"):
            asyncio.run(norva.run_process(engine, "p", step))


def test_only_the_run_s_own_commit_waits_a_plain_commit_inside_it_is_durable_at_once(tmp_path: Path) -> None:
    with norva.store.open(str(tmp_path / "g.db"), watch=False) as store:
        engine, other = store.engine(), store.engine("other")
        engine.compare_and_swap(0, data={"domain": {}})
        backend = store._backend
        append = backend.append
        asked: list[tuple[int, bool]] = []

        def recorded(*args: Any, **kw: Any) -> int | None:
            asked.append((args[0], kw.get("durable", True)))
            return append(*args, **kw)

        backend.append = recorded  # type: ignore[method-assign]

        async def step(ctx: ProcessContext) -> None:
            # Plain code inside the process: its commit is done when the call returns.
            other.compare_and_swap(0, data={"domain": {"n": 1}})
            ctx.domain.n = 1

        asyncio.run(norva.run_process(engine, "p", step))
        assert asked == [(other._info.id, True), (engine._info.id, False)]


def test_gathered_runs_begin_over_turns_of_the_loop_that_other_tasks_share(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    # A slice already spent when it starts: each turn of the loop begins one such run only.
    monkeypatch.setattr(norva.process, "_COMMIT_SLICE", -1.0)
    ticks = 0
    seen: list[int] = []
    with norva.store.open(str(tmp_path / "g.db"), watch=False) as store:
        engine = store.engine()
        engine.compare_and_swap(0, data={"domain": {}})

        async def main() -> None:
            running = True

            async def ticker() -> None:
                nonlocal ticks
                while running:
                    await asyncio.sleep(0)
                    ticks += 1

            async def one(i: int) -> None:
                async def step(ctx: ProcessContext) -> None:
                    seen.append(ticks)
                    ctx.domain[f"k{i}"] = i

                await norva.run_process(engine, "p", step)

            tick = asyncio.ensure_future(ticker())
            await asyncio.gather(*(one(i) for i in range(20)))
            running = False
            await tick

        asyncio.run(main())
        assert len(set(seen)) == 20  # the ticker ran between any two of them
        assert dict(engine.state.data["domain"]) == {f"k{i}": i for i in range(20)}
