"""Threads, each with its own event loop, running processes on one engine: nothing lost.

On a free-threaded interpreter with the GIL off the threads run in parallel, so this is where
races in the native core show (as wrong counts or a crash); with the GIL it holds too. The model
itself (tests/engine/load_model.py) is the one ``bench/threads.py --only ft-load`` repeats at
larger sizes.
"""

from __future__ import annotations

import pytest

from tests.engine.load_model import FIRST_VERSION, load_round


@pytest.mark.parametrize("threads", [2, 4, 8])
def test_threaded_runs_count_exactly(threads: int) -> None:
    per_thread = 60
    outcome = load_round(threads, per_thread)
    assert outcome.errors == []
    assert (outcome.total, outcome.shared) == (threads * per_thread, threads * per_thread)
    assert outcome.own == [per_thread] * threads
    assert outcome.nested == [per_thread] * threads
    assert outcome.version == FIRST_VERSION + threads * per_thread
    assert outcome.held
