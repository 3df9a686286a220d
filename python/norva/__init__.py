"""norva: the host package of the norva process framework.

The heavy lifting lives in the native extension :mod:`norva_core`; this package holds the small
amount of Python around it: the active-transaction context variable that proxies look up
(:mod:`norva.guards`), the road that runs one process under a transaction (:func:`run_process`,
with :func:`elevated` for administrative steps), the shared-memory helpers that journal
segments for clean-up after a crash (:mod:`norva.shm`), :func:`quiet`, the switch of the
core's diagnostic lines, and :func:`to_json_default`, which lets :func:`json.dumps` write proxies.
:mod:`norva.store` keeps every version of an engine's state on disk, and :func:`diff` tells two
states apart path by path.
"""

import os as _os

from norva._diagnostics import ENVIRONMENT_VARIABLE as _QUIET_VARIABLE
from norva._diagnostics import quiet
from norva._diagnostics import quiet_command_line as _quiet_command_line

if _quiet_command_line() and _QUIET_VARIABLE not in _os.environ:
    # `norva run --quiet`: the core's banner is printed at its first import, just below, before
    # the arguments are parsed. The variable is read there and removed again, so that the
    # processes the command starts are not made quiet behind their back.
    _os.environ[_QUIET_VARIABLE] = "1"
    try:
        import norva_core as _norva_core  # noqa: F401
    finally:
        del _os.environ[_QUIET_VARIABLE]

from norva import config, guards, shm, store, structures  # noqa: E402
from norva._json import to_json_default  # noqa: E402
from norva.process import DEFAULT_RETRIES, ConflictError, elevated, run_process  # noqa: E402
from norva.store.diff import diff  # noqa: E402

__all__ = [
    "DEFAULT_RETRIES",
    "ConflictError",
    "config",
    "diff",
    "elevated",
    "guards",
    "quiet",
    "run_process",
    "shm",
    "store",
    "structures",
    "to_json_default",
]
