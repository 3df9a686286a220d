"""norva: the host package of the norva process framework.

The heavy lifting lives in the native extension :mod:`norva_core`; this package holds the small
amount of Python around it: the active-transaction context variable that proxies look up
(:mod:`norva.guards`), the road that runs one process under a transaction (:func:`run_process`,
with :func:`elevated` for administrative steps), and the shared-memory helpers that journal
segments for clean-up after a crash (:mod:`norva.shm`).
"""

from norva import config, guards, shm, structures
from norva.process import DEFAULT_RETRIES, ConflictError, elevated, run_process

__all__ = ["DEFAULT_RETRIES", "ConflictError", "config", "elevated", "guards", "run_process", "shm", "structures"]
