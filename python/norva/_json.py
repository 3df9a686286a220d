"""What :func:`json.dumps` cannot write by itself: proxies and frozen dicts.

The encoder writes only real ``dict``, ``list`` and ``tuple`` objects and hands anything else to
its ``default=`` hook, which is what :func:`to_json_default` is for.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any

from norva_core import FrozenDict, SupervisorProxy


def to_json_default(obj: object) -> dict[Any, Any] | list[Any]:
    """The ``default=`` hook of :func:`json.dumps` for the framework's containers.

    ``json.dumps(value, default=norva.to_json_default)`` writes a ``SupervisorProxy`` over a dict
    as an object and one over a list as an array, read through the proxy itself: its capability
    mask and zones apply (a value the proxy may not read is written as ``null``, the ``None`` the
    read gives), and inside a process run what is written counts as read for the commit. Nested
    proxies come back to this hook in turn. A ``FrozenDict`` is written as the dict it holds.

    Parameters
    ----------
    obj
        The object the encoder could not write.

    Returns
    -------
    dict or list
        A plain container, whose values the encoder writes next.

    Raises
    ------
    TypeError
        For anything else, with the text the encoder itself uses, as ``default=`` hooks do.
    """
    if isinstance(obj, SupervisorProxy):
        # Keys first, then each value through the proxy's own item read.
        if isinstance(obj, Mapping):
            return {key: obj[key] for key in list(obj)}
        if isinstance(obj, Sequence):
            return [obj[index] for index in range(len(obj))]
    elif isinstance(obj, FrozenDict):
        return obj.to_dict()
    raise TypeError(f"Object of type {obj.__class__.__name__} is not JSON serializable")
