"""``norva inspect``: a local web page over a store, to look at what happened rather than read it.

Its pages show the chains (forks under their origin), a chain's history page by page, a version
as a tree opened level by level with the paths it changed marked, a diff of any two versions side
by side, a workflow run drawn as a graph with its steps, and the outbox; a chain's page follows
new versions as other processes commit them. With ``--allow-writes`` a browser that holds the
token printed at start can fork, revert, retry dead letters, answer waiting runs and delete chains.

It needs the ``inspect`` extra (``pip install "norva_core[inspect]"``: Starlette, uvicorn,
Jinja2, python-multipart and graphviz), imported only when the command runs:
:func:`norva.inspect.app.create_app` is the ASGI application, :func:`serve` runs it.
"""

from __future__ import annotations

import argparse
import os
import secrets
import socket
import sys
import threading
import webbrowser
from typing import TYPE_CHECKING, TypeAlias

if TYPE_CHECKING:
    _Subparsers: TypeAlias = argparse._SubParsersAction[argparse.ArgumentParser]

__all__ = ["add_inspect", "run_inspect", "serve"]

_MISSING = 'norva inspect needs the inspect extra: pip install "norva_core[inspect]" ({})'


def _port(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a port number: {text!r}") from None
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"a port is between 0 and 65535, got {value}")
    return value


def add_inspect(subparsers: _Subparsers) -> None:
    p = subparsers.add_parser(
        "inspect",
        help="serve a local web page to look at a store: chains, versions, diffs, runs, outbox, live",
        description="Serve a web page over STORE (an SQLite file or a postgresql:// URL) on this "
        "machine: its chains and forks, each chain's history (newest first, page by page, updated "
        "live as versions are committed), a version as a tree with the paths it changed marked, a "
        "diff of any two versions, the workflow runs of `norva run --store` drawn as graphs, and "
        "the outbox. Prints its address and serves until interrupted. Read-only unless "
        "--allow-writes is given; then it also prints a token, and only a browser that opened the "
        "address with that token can fork, revert or retry.",
    )
    p.add_argument("store", metavar="STORE", help="the store: an SQLite file path or a postgresql:// URL")
    p.add_argument(
        "--host", default="127.0.0.1", help="the address to listen on (default: 127.0.0.1, this machine only)"
    )
    p.add_argument("--port", type=_port, default=0, help="the port (default: 0, any free one)")
    p.add_argument("--open", action="store_true", help="open the page in the default web browser")
    p.add_argument(
        "--allow-writes",
        action="store_true",
        help="offer fork, revert, retry, answer and delete on the pages, to a browser holding the token "
        "printed at start",
    )
    p.set_defaults(handler=run_inspect)


def run_inspect(args: argparse.Namespace) -> int:
    from norva import store as norva_store
    from norva.runner import CommandError

    try:
        import uvicorn  # noqa: F401

        from norva.inspect.app import create_app  # noqa: F401
    except ImportError as e:
        raise CommandError(_MISSING.format(f"no module named {e.name!r}")) from None
    location = args.store
    path = location[len("sqlite:///") :] if location.startswith("sqlite:///") else location
    if "://" not in path and (path == ":memory:" or not os.path.isfile(path)):
        raise CommandError(f"no store at {location}")  # looking at a store never creates one
    try:
        # No watcher thread of the store's own: the inspector follows the chains itself.
        with norva_store.open(location, watch=False) as store:
            serve(store, host=args.host, port=args.port, open_browser=args.open, allow_writes=args.allow_writes)
    except norva_store.StoreError as e:
        raise CommandError(str(e)) from None
    return 0


def serve(
    store: object,
    *,
    host: str = "127.0.0.1",
    port: int = 0,
    open_browser: bool = False,
    allow_writes: bool = False,
) -> None:
    """Serve the inspector of ``store`` (a :class:`norva.store.Store`) until interrupted, after
    printing its address (and, with ``allow_writes``, the token and the address that holds it)."""
    import uvicorn

    from norva.inspect.app import create_app
    from norva.store import Store

    assert isinstance(store, Store)
    token = secrets.token_urlsafe(24) if allow_writes else None
    app = create_app(store, allow_writes=allow_writes, token=token)
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        sock.bind((host, port))
        # Listening before the address is printed: a browser or script that reads it and connects
        # at once waits in the backlog until the server accepts, instead of being refused.
        sock.listen(128)
    except OSError as e:
        sock.close()
        from norva.runner import CommandError

        raise CommandError(f"cannot listen on {host}:{port}: {e.strerror or e}") from None
    bound = sock.getsockname()[1]
    shown = f"[{host}]" if family == socket.AF_INET6 else host
    address = f"http://{shown}:{bound}/"
    print(f"norva inspect: serving {store.location} at {address}", flush=True)
    entry = address
    if token is not None:
        entry = f"{address}?token={token}"
        print(f"norva inspect: writes allowed with the token {token}", flush=True)
        print(f"norva inspect: open {entry}", flush=True)
    else:
        print(
            "norva inspect: read-only (--allow-writes offers fork, revert, merge, retry, answer and delete)", flush=True
        )
    config = uvicorn.Config(app, log_level="warning", timeout_graceful_shutdown=2, lifespan="on")
    server = uvicorn.Server(config)
    if open_browser:
        threading.Timer(0.5, webbrowser.open, (entry,)).start()
    try:
        server.run(sockets=[sock])
    except KeyboardInterrupt:
        pass
    finally:
        sock.close()
    print("norva inspect: stopped", file=sys.stderr, flush=True)
