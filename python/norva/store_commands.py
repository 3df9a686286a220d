"""``norva history``, ``show``, ``diff``, ``chains`` and ``verify``: a store looked at from the command line.

Each reads the store without becoming a writer of any chain, so a chain can be looked at while a
run is writing it. Human-readable by default; ``--json`` writes one JSON document for scripts. A
store, chain or version that does not exist is one line on standard error and exit status 1.
"""

from __future__ import annotations

import argparse
import base64
import datetime as _dt
import decimal
import json
import os
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import TYPE_CHECKING, Any, TypeAlias

from norva import store as norva_store
from norva.runner import CommandError
from norva.store import ABSENT, HistoryRecord, Store, StoreError

if TYPE_CHECKING:
    _Subparsers: TypeAlias = argparse._SubParsersAction[argparse.ArgumentParser]

__all__ = ["STORE_COMMANDS", "run_chains", "run_diff", "run_history", "run_show", "run_verify"]


# ---- helpers ---------------------------------------------------------------------------------------


def _default(value: object) -> Any:
    """What ``json.dumps`` cannot write of the values a store keeps."""
    if isinstance(value, bytes | bytearray):
        return base64.b64encode(value).decode("ascii")
    if isinstance(value, _dt.datetime | _dt.date | _dt.time):
        return value.isoformat()
    if isinstance(value, decimal.Decimal):
        return str(value)
    to_dict = getattr(value, "to_dict", None)
    if callable(to_dict):
        return to_dict()
    return repr(value)


def _dumps(value: Any, pretty: bool) -> str:
    if pretty:
        return json.dumps(value, indent=2, ensure_ascii=False, default=_default)
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), default=_default)


def _short(value: Any, width: int = 60) -> str:
    text = json.dumps(value, ensure_ascii=False, default=_default)
    return text if len(text) <= width else text[: width - 3] + "..."


@contextmanager
def _open(location: str) -> Iterator[Store]:
    """The store at ``location``, which must exist: looking at a store never creates one."""
    path = location[len("sqlite:///") :] if location.startswith("sqlite:///") else location
    if "://" not in path and (path == ":memory:" or not os.path.isfile(path)):
        raise CommandError(f"no store at {location}")
    try:
        with norva_store.open(location) as store:
            yield store
    except StoreError as e:
        raise CommandError(str(e)) from None


def _check_chain(store: Store, chain: str, location: str) -> None:
    try:
        store.head(chain)
    except KeyError:
        raise CommandError(f"the store {location} has no chain named {chain!r}") from None


def _state(store: Store, chain: str, version: int) -> Any:
    try:
        return store.state_at(chain, version)
    except LookupError as e:
        raise CommandError(str(e).strip("'\"")) from None


def _when(t: float) -> str:
    return _dt.datetime.fromtimestamp(t).astimezone().strftime("%Y-%m-%d %H:%M:%S")


def _paths(record: HistoryRecord, most: int = 3) -> str:
    paths = list(record.changed) + [f"-{p}" for p in record.removed]
    if not paths:
        return "(none)"
    shown = ", ".join(paths[:most])
    return shown if len(paths) <= most else f"{shown}, ... (+{len(paths) - most})"


def _table(header: list[str], rows: list[list[str]], right: set[int]) -> list[str]:
    widths = [max(len(r[i]) for r in [header, *rows]) for i in range(len(header))]

    def line(cells: list[str]) -> str:
        parts = [c.rjust(w) if i in right else c.ljust(w) for i, (c, w) in enumerate(zip(cells, widths, strict=True))]
        return "  ".join(parts).rstrip()

    return [line(header), *(line(r) for r in rows)]


def _path_keys(path: str) -> list[str | int]:
    """``domain.lines[0].sku`` as its keys."""
    keys: list[str | int] = []
    for part in path.split("."):
        name, _, rest = part.partition("[")
        if name:
            keys.append(name)
        while rest:
            index, _, rest = rest.partition("]")
            try:
                keys.append(int(index))
            except ValueError:
                raise CommandError(f"--path {path!r}: {index!r} is not a list position") from None
            rest = rest.removeprefix("[")
    if not keys:
        raise CommandError(f"--path {path!r} names nothing")
    return keys


# ---- the commands ----------------------------------------------------------------------------------


def run_history(args: argparse.Namespace) -> int:
    """``norva history``: the chain's versions, newest first."""
    with _open(args.store) as store:
        _check_chain(store, args.chain, args.store)
        records = store.history(args.chain, limit=args.limit)
    if args.json:
        print(
            _dumps(
                [
                    {
                        "version": r.version,
                        "time": r.time,
                        "process": r.process,
                        "changed": r.changed,
                        "removed": list(r.removed),
                        "signals": r.signals,
                        "messages": [{"topic": m.topic, "payload": m.payload} for m in r.messages],
                        "bytes": r.bytes,
                        "tag": r.tag,
                    }
                    for r in records
                ],
                pretty=False,
            )
        )
        return 0
    if not records:
        print(f"the chain {args.chain!r} has no versions")
        return 0
    tagged = any(r.tag is not None for r in records)
    header = ["version", "time", "process", "changed paths", "bytes"] + (["tag"] if tagged else [])
    rows = [
        [str(r.version), _when(r.time), r.process or "-", _paths(r), str(r.bytes)] + ([r.tag or ""] if tagged else [])
        for r in records
    ]
    for line in _table(header, rows, right={0, 4}):
        print(line)
    return 0


def run_show(args: argparse.Namespace) -> int:
    """``norva show``: a version's state, or the part of it at ``--path``, as JSON."""
    with _open(args.store) as store:
        _check_chain(store, args.chain, args.store)
        state = _state(store, args.chain, args.version)
    value: Any = state.data.to_dict()
    if args.path is not None:
        keys = _path_keys(args.path)
        if keys[0] == "heavy":
            value, keys = dict(state.heavy), keys[1:]
        for key in keys:
            try:
                value = value[key]
            except (KeyError, IndexError, TypeError):
                raise CommandError(f"version {args.version} of the chain {args.chain!r} has no {args.path}") from None
    print(_dumps(value, pretty=not args.json))
    return 0


def run_diff(args: argparse.Namespace) -> int:
    """``norva diff``: what changed from version A to version B."""
    with _open(args.store) as store:
        _check_chain(store, args.chain, args.store)
        a = _state(store, args.chain, args.a)
        b = _state(store, args.chain, args.b)
    changes = norva_store.diff(a, b)
    if args.json:
        out = []
        for c in changes:
            entry: dict[str, Any] = {"path": c.path}
            if c.old is not ABSENT:
                entry["old"] = c.old
            if c.new is not ABSENT:
                entry["new"] = c.new
            out.append(entry)
        print(_dumps(out, pretty=False))
        return 0
    if not changes:
        print(f"versions {args.a} and {args.b} are equal")
    for c in changes:
        if c.old is ABSENT:
            print(f"+ {c.path}: {_short(c.new)}")
        elif c.new is ABSENT:
            print(f"- {c.path}: {_short(c.old)}")
        else:
            print(f"~ {c.path}: {_short(c.old)} -> {_short(c.new)}")
    return 0


def run_chains(args: argparse.Namespace) -> int:
    """``norva chains``: the store's chains, with their versions."""
    with _open(args.store) as store:
        found = []
        for name in store.chains(prefix=args.prefix):
            head = store.head(name)
            oldest = store.oldest(name)
            found.append((name, oldest, head))
    if args.json:
        print(_dumps([{"chain": n, "oldest": o, "head": h} for n, o, h in found], pretty=False))
        return 0
    if not found:
        which = "" if args.prefix is None else f" whose name starts with {args.prefix!r}"
        print(f"the store {args.store} has no chains{which}")
        return 0
    rows = [[n, "-" if o is None else str(o), "-" if h is None else str(h)] for n, o, h in found]
    for line in _table(["chain", "oldest", "head"], rows, right={1, 2}):
        print(line)
    return 0


def run_verify(args: argparse.Namespace) -> int:
    """``norva verify``: every record of the store (or of one chain) checked; exit status 1 when
    anything is damaged."""
    with _open(args.store) as store:
        if args.chain is not None:
            _check_chain(store, args.chain, args.store)
        try:
            found, checked = store._verify(args.chain)
        except StoreError as e:
            raise CommandError(str(e)) from None
    if args.json:
        damaged = [{"chain": d.chain, "version": d.version, "record": d.record, "reason": d.reason} for d in found]
        print(_dumps({"store": args.store, "checked": checked, "damaged": damaged}, pretty=False))
        return 1 if found else 0
    for d in found:
        print(d)
    if found:
        print(f"{len(found)} damaged record{'s' if len(found) != 1 else ''} in {args.store} ({checked} read)")
        return 1
    print(f"no damage: {checked} records of {args.store} checked")
    return 0


# ---- the parsers ------------------------------------------------------------------------------------


def _version(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a version number: {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more, got {value}")
    return value


def _common(p: argparse.ArgumentParser, chain: bool = True) -> None:
    p.add_argument("store", metavar="STORE", help="the store: an SQLite file path or sqlite:///path")
    if chain:
        p.add_argument("--chain", metavar="NAME", default="main", help="the chain (default: main)")


def _json_flag(p: argparse.ArgumentParser, what: str) -> None:
    p.add_argument("--json", action="store_true", help=f"write {what} as one line of JSON, for scripts")


def add_history(subparsers: _Subparsers) -> None:
    p = subparsers.add_parser(
        "history",
        help="list a chain's versions in a store, newest first",
        description="List a chain's versions, newest first: version, time, process, the paths it changed "
        "(removed ones with a leading '-') and the bytes of its record, and the tag of the step of a "
        "`norva run --store` that committed it.",
    )
    _common(p)
    p.add_argument("--limit", metavar="N", type=_version, default=None, help="at most N versions (default: all)")
    _json_flag(p, "the records (every changed path with its new value)")
    p.set_defaults(handler=run_history)


def add_show(subparsers: _Subparsers) -> None:
    p = subparsers.add_parser(
        "show",
        help="print a version's state, or a part of it, as JSON",
        description="Print the data of a version of a chain as JSON, or, with --path, the value at a path "
        "(`domain.stock`, `domain.lines[0]`; `heavy.KEY` for the heavy zone).",
    )
    _common(p)
    p.add_argument("version", metavar="VERSION", type=_version, help="the version")
    p.add_argument("--path", metavar="PATH", default=None, help="only the value at this path")
    _json_flag(p, "the value")
    p.set_defaults(handler=run_show)


def add_diff(subparsers: _Subparsers) -> None:
    p = subparsers.add_parser(
        "diff",
        help="list what changed between two versions of a chain",
        description="List the paths whose values differ from version A to version B of a chain: "
        "`~ path: old -> new`, `+ path: new` for an added key, `- path: old` for a removed one.",
    )
    _common(p)
    p.add_argument("a", metavar="A", type=_version, help="the version compared from")
    p.add_argument("b", metavar="B", type=_version, help="the version compared to")
    _json_flag(p, "the changes")
    p.set_defaults(handler=run_diff)


def add_chains(subparsers: _Subparsers) -> None:
    p = subparsers.add_parser(
        "chains",
        help="list the chains of a store",
        description="List the chains of a store, oldest first, with the oldest version each keeps and its head.",
    )
    _common(p, chain=False)
    p.add_argument("--prefix", metavar="TEXT", help="only the chains whose name starts with TEXT")
    _json_flag(p, "the chains")
    p.set_defaults(handler=run_chains)


def add_verify(subparsers: _Subparsers) -> None:
    p = subparsers.add_parser(
        "verify",
        help="check every record of a store against its checksum, and list what is damaged",
        description="Check every record of a store (or, with --chain, of one chain): each version, snapshot, "
        "message and chain record against its checksum, each version against the one it was built on, and, "
        "for an SQLite file, the file itself. Prints one line per damaged record, and exits with status 1 "
        "when there is any (or when the store does not open).",
    )
    _common(p, chain=False)
    p.add_argument("--chain", metavar="NAME", default=None, help="only this chain (default: the whole store)")
    _json_flag(p, "the report (`checked`, and `damaged`: chain, version, record, reason)")
    p.set_defaults(handler=run_verify)


STORE_COMMANDS: list[Callable[[_Subparsers], None]] = [add_history, add_show, add_diff, add_chains, add_verify]
