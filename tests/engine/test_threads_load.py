"""Threads, each with its own event loop, running processes on one engine, beside a dispatcher, a
compare-and-swap writer and signal receivers: nothing lost, nothing twice.

On a free-threaded interpreter with the GIL off the threads run in parallel, so this is where
races in the native core show (as wrong counts or a crash); with the GIL it holds too. The model
itself (tests/engine/load_model.py) is the one ``bench/threads.py --only ft-load`` repeats at
larger sizes.
"""

from __future__ import annotations

import pytest

from tests.engine.load_model import load_round


@pytest.mark.parametrize("threads, store", [(2, False), (4, False), (8, False), (4, True)])
def test_threaded_runs_count_exactly(threads: int, store: bool) -> None:
    outcome = load_round(threads, 60, store=store)
    assert outcome.held, str(outcome)
