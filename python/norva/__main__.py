"""``python -m norva``: the norva command line (see :mod:`norva.cli`)."""

from norva.cli import main

raise SystemExit(main())
