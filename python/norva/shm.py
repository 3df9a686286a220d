"""Shared-memory segments that outlive the process that made them, and are cleaned up after a crash.

Python's :class:`multiprocessing.shared_memory.SharedMemory` hands each segment to the resource
tracker, a helper process that unlinks the segment when the process that created (or, before
Python 3.13, merely attached) it exits. That suits a segment used by one process tree and
released in order; it does not suit segments that other, independent processes keep using: the
tracker unlinks them from under their readers. And when the tracker itself is killed with the
application (a container stopped, a ``SIGKILL``), nothing unlinks them at all.

The helpers here take segments away from the tracker and journal them instead, through
:class:`norva_core.shm.MemoryRegistry`: every registry created later, in any process working in
the same directory, unlinks the segments of processes that no longer exist. Use them for buffers
that several processes share and that must not disappear while any of them runs; release a
segment with :func:`unlink` (or ``registry.cleanup()``) once no one needs it, and the journal
takes care of the ones a crash leaves behind::

    registry = MemoryRegistry("worker-7")          # also cleans up after dead processes
    segment = norva.shm.create(registry, 1 << 20)  # journaled under its OS name
    ...                                            # other processes: norva.shm.attach(name)
    norva.shm.unlink(segment)

POSIX only: the journal records the names that the platform passed to ``shm_open``.
"""

from __future__ import annotations

import sys
from multiprocessing import resource_tracker
from multiprocessing.shared_memory import SharedMemory
from typing import Protocol

__all__ = ["Journal", "attach", "create", "os_name", "unlink"]


class Journal(Protocol):
    """What :func:`create` needs of a registry: :class:`norva_core.shm.MemoryRegistry` has it."""

    def log_allocation(self, name: str, size: int) -> None: ...


def _open(name: str | None, create: bool, size: int) -> SharedMemory:
    # Python 3.13 lets a segment opt out of the resource tracker; before that it must be taken back.
    if sys.version_info >= (3, 13):
        return SharedMemory(name, create=create, size=size, track=False)
    segment = SharedMemory(name, create=create, size=size)
    resource_tracker.unregister(os_name(segment), "shared_memory")
    return segment


def os_name(segment: SharedMemory) -> str:
    """The segment's name as the platform passed it to ``shm_open``, with its leading slash."""
    return "/" + segment.name


def create(registry: Journal, size: int, name: str | None = None) -> SharedMemory:
    """Create a segment of `size` bytes and journal it in `registry`.

    `name` is as :class:`SharedMemory` takes it (without a leading slash; None picks a free one).
    The resource tracker never unlinks the segment: :func:`unlink` does, or ``registry.cleanup()``,
    or the next registry after this process is gone.
    """
    segment = _open(name, True, size)
    try:
        registry.log_allocation(os_name(segment), segment.size)
    except BaseException:
        unlink(segment)
        segment.close()
        raise
    return segment


def attach(name: str) -> SharedMemory:
    """Open an existing segment without letting the resource tracker unlink it at exit.

    `name` may be given with or without its leading slash.
    """
    return _open(name.lstrip("/"), False, 0)


def unlink(segment: SharedMemory) -> None:
    """Remove the segment's name; processes that have it mapped keep using it until they close it."""
    if sys.version_info >= (3, 13):
        segment.unlink()
    else:
        # SharedMemory.unlink would also tell the tracker, which no longer knows the segment.
        import _posixshmem  # type: ignore[import-not-found]

        _posixshmem.shm_unlink(os_name(segment))
