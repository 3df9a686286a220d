"""The switch of the native core's diagnostic lines (see :func:`norva.quiet`).

This module must not import :mod:`norva_core` at load: :mod:`norva` consults
:func:`quiet_command_line` before its first import of the core, whose banner is printed then.
"""

from __future__ import annotations

import os
import sys

__all__ = ["ENVIRONMENT_VARIABLE", "quiet", "quiet_command_line"]

ENVIRONMENT_VARIABLE = "NORVA_QUIET"
"""Set to anything but "" or "0" before the core is imported: no diagnostic line from the start."""


def quiet(enabled: bool = True) -> bool:
    """Turn the core's diagnostic lines off (``enabled=True``) or back on, for the whole process.

    The diagnostic lines are the ``[NORVA-CORE]`` banner of the first import and the
    ``DEBUG: Outbox::add topic=...`` line of every queued message, both on standard error. Errors,
    warnings (``[FLUX-WARN]``) and the traces asked for with ``debug=True`` are not affected. The
    banner is printed when :mod:`norva_core` is first imported, before any call can be made: set
    the environment variable ``NORVA_QUIET=1`` to silence it as well.

    Returns whether the lines were off before the call, so that a caller can restore them.
    """
    import norva_core

    return not norva_core._set_diagnostics(not enabled)


def quiet_command_line() -> bool:
    """Whether this process is ``norva run ... --quiet`` (console script or ``python -m norva``)."""
    orig = getattr(sys, "orig_argv", [])
    if "-m" in orig:
        at = orig.index("-m")
        if orig[at + 1 : at + 2] != ["norva"]:
            return False
        args = orig[at + 2 :]
    else:
        if os.path.basename(sys.argv[0] if sys.argv else "") != "norva":
            return False
        args = sys.argv[1:]
    return args[:1] == ["run"] and "--quiet" in args[1:]
