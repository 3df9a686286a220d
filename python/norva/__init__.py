"""norva: the host package of the norva process framework.

The heavy lifting lives in the native extension :mod:`norva_core`; this package holds the small
amount of Python around it: the active-transaction context variable that proxies look up
(:mod:`norva.guards`), and the road that runs one process under a transaction
(:func:`run_process`, with :func:`elevated` for administrative steps).
"""

from norva import config, guards, structures
from norva.process import elevated, run_process

__all__ = ["config", "elevated", "guards", "run_process", "structures"]
