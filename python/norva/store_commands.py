"""``norva history``, ``show``, ``diff``, ``chains`` and ``verify``: a store looked at from the command line.

Each reads the store without becoming a writer of any chain, so a chain can be looked at while a
run is writing it; only ``chains --delete`` (and ``--vacuum``) changes the store. Human-readable
by default; ``--json`` writes one JSON document for scripts. A store, chain or version that does
not exist is one line on standard error and exit status 1.
"""

from __future__ import annotations

import argparse
import base64
import datetime as _dt
import decimal
import difflib
import itertools
import json
import os
import sys
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, TypeAlias

from norva import store as norva_store
from norva.runner import CommandError
from norva.store import ABSENT, HistoryRecord, MergeConflict, PathConflict, Store, StoreError
from norva.store.diff import _same, walk
from norva.store.lists import describe

if TYPE_CHECKING:
    _Subparsers: TypeAlias = argparse._SubParsersAction[argparse.ArgumentParser]

__all__ = ["STORE_COMMANDS", "run_chains", "run_diff", "run_history", "run_merge", "run_show", "run_verify"]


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


def _fits(value: Any, width: int = 60) -> bool:
    """Whether :func:`_short` shows ``value`` whole."""
    return len(json.dumps(value, ensure_ascii=False, default=_default)) <= width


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


@dataclass(frozen=True)
class _VersionRef:
    """A version as the command line names it: ``[CHAIN@]N``, ``head``, or ``-N`` (counted from
    the head: ``-1`` is the head, ``-2`` the version before it)."""

    chain: str | None
    number: int  # below 0: counted from the head
    text: str  # the version as written, without its chain


def _number(store: Store, chain: str, version: _VersionRef, location: str) -> tuple[str, int]:
    """The chain and version number ``version`` names (``chain`` unless it names its own)."""
    chain = version.chain or chain
    _check_chain(store, chain, location)
    number = version.number
    if number < 0:
        kept = store.history(chain, limit=-number)
        if len(kept) < -number:
            many = f"only {len(kept)} version{'' if len(kept) == 1 else 's'}" if kept else "no versions"
            raise CommandError(f"the chain {chain!r} has no version {version.text} (it keeps {many})")
        number = kept[-1].version
    return chain, number


def _state(store: Store, chain: str, version: _VersionRef, location: str) -> tuple[str, int, Any]:
    """The chain, version number and state ``version`` names (``chain`` unless it names its own)."""
    chain, number = _number(store, chain, version, location)
    try:
        return chain, number, store.state_at(chain, number)
    except LookupError as e:
        raise CommandError(str(e).strip("'\"")) from None


def _when(t: float) -> str:
    return _dt.datetime.fromtimestamp(t).astimezone().strftime("%Y-%m-%d %H:%M:%S")


def _paths(record: HistoryRecord, most: int = 3) -> str:
    paths = (
        list(record.changed)
        + [f"{p} ({describe(s)})" for p, s in record.edited.items()]
        + [f"-{p}" for p in record.removed]
    )
    if not paths:
        return "(none)"
    shown = ", ".join(paths[:most])
    return shown if len(paths) <= most else f"{shown}, ... (+{len(paths) - most})"


def _made_by(record: HistoryRecord, forks: list[str]) -> str:
    """What made a version, as ``norva history`` shows it, and the chains forked at it."""
    kind, source = record.kind, record.source
    if kind == "process":
        made = record.process or "-"
    elif kind == "revert" and source is not None:
        made = f"revert to {source[1]}"
    elif kind == "fork" and source is not None:
        made = f"fork of {source[0]}@{source[1]}"
    elif kind == "merge" and source is not None:
        made = f"merge of {source[0]}@{source[1]}"
    else:
        made = kind
    if forks:
        made += f" [fork point of {', '.join(forks)}]"
    return made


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
        forks: dict[int, list[str]] = {}
        for name, version in store.lineage(args.chain).forks:
            forks.setdefault(version, []).append(name)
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
                        "edited": {p: [list(s) for s in splices] for p, splices in r.edited.items()},
                        "signals": r.signals,
                        "messages": [{"topic": m.topic, "payload": m.payload} for m in r.messages],
                        "bytes": r.bytes,
                        "tag": r.tag,
                        "kind": r.kind,
                        "base": r.base,
                        "source": None if r.source is None else {"chain": r.source[0], "version": r.source[1]},
                        "merge_base": None
                        if r.merge_base is None
                        else {"chain": r.merge_base[0], "version": r.merge_base[1]},
                        "forks": forks.get(r.version, []),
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
    header = ["version", "time", "made by", "changed paths", "bytes"] + (["tag"] if tagged else [])
    rows = [
        [str(r.version), _when(r.time), _made_by(r, forks.get(r.version, [])), _paths(r), str(r.bytes)]
        + ([r.tag or ""] if tagged else [])
        for r in records
    ]
    for line in _table(header, rows, right={0, 4}):
        print(line)
    return 0


def run_show(args: argparse.Namespace) -> int:
    """``norva show``: a version's state, or the part of it at ``--path``, as JSON."""
    with _open(args.store) as store:
        chain, number, state = _state(store, args.chain, args.version, args.store)
    value: Any = state.data.to_dict()
    if args.path is not None:
        keys = _path_keys(args.path)
        if keys[0] == "heavy":
            value, keys = dict(state.heavy), keys[1:]
        for key in keys:
            try:
                value = value[key]
            except (KeyError, IndexError, TypeError):
                raise CommandError(f"version {number} of the chain {chain!r} has no {args.path}") from None
    print(_dumps(value, pretty=not args.json))
    return 0


def run_diff(args: argparse.Namespace) -> int:
    """``norva diff``: what changed from version A to version B."""
    with _open(args.store) as store:
        chain_a, number_a = _number(store, args.chain, args.a, args.store)
        chain_b, number_b = _number(store, args.chain, args.b, args.store)
        try:
            # Read from the records of the paths written between the two versions, when they
            # share an ancestor: what two whole states would give, without building them.
            changes = store.diff((chain_a, number_a), (chain_b, number_b))
        except LookupError as e:
            raise CommandError(str(e).strip("'\"")) from None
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
        if chain_a == chain_b:
            print(f"versions {number_a} and {number_b} are equal")
        else:
            print(f"{chain_a}@{number_a} and {chain_b}@{number_b} are equal")
    for c in changes:
        for line in _change_lines(c.path, c.old, c.new):
            print(line)
    return 0


# ---- diff's text: where two values differ -----------------------------------------------------------

# The most lines one change prints; --json has the rest.
_MOST_LINES = 60
# Characters of unchanged text shown on each side of where two long strings differ, and the most
# of the differing part shown.
_CONTEXT = 24
_MIDDLE = 80


def _change_lines(path: str, old: Any, new: Any) -> list[str]:
    lines = _lines(path, old, new, "")
    shown = list(itertools.islice(lines, _MOST_LINES))
    rest = sum(1 for _ in lines)
    if rest:
        shown.append(f"    ... ({rest} more line{'' if rest == 1 else 's'} of {path}: --json has every value)")
    return shown


def _lines(path: str, old: Any, new: Any, indent: str) -> Iterator[str]:
    """The lines of one difference at ``path``: a value added or removed whole, two values shown
    side by side when they are short, and otherwise where they differ: the items a list gained
    and lost (by their index in the old list, and in the new one), the keys of two dicts, the
    part of two long strings that differs, with context."""
    if old is ABSENT:
        yield f"{indent}+ {path}: {_short(new)}"
    elif new is ABSENT:
        yield f"{indent}- {path}: {_short(old)}"
    elif type(old) is list and type(new) is list:
        yield f"{indent}~ {path}: {len(old)} -> {len(new)} items"
        yield from _list_lines(old, new, indent + "    ")
    elif type(old) is dict and type(new) is dict:
        for keys, was, now in walk(old, new, ()):
            yield from _lines(path + "".join(f"[{k}]" if type(k) is int else f".{k}" for k in keys), was, now, indent)
    elif isinstance(old, str) and isinstance(new, str) and not (_fits(old) and _fits(new)):
        yield from _text_lines(path, old, new, indent)
    else:
        yield f"{indent}~ {path}: {_short(old)} -> {_short(new)}"


class _Item:
    """A list item as difflib compares it: equal to an item of the same type that compares equal
    (so 1, 1.0 and True differ, as the store tells them apart), hashed on a canonical text."""

    __slots__ = ("hash", "value")

    def __init__(self, value: Any) -> None:
        self.value = value
        try:
            text = json.dumps(value, sort_keys=True, default=repr)
        except (TypeError, ValueError):  # keys that do not sort together, circular values
            text = ""
        self.hash = hash((type(value).__name__, text))

    def __hash__(self) -> int:
        return self.hash

    def __eq__(self, other: object) -> bool:
        return isinstance(other, _Item) and self.hash == other.hash and _same(self.value, other.value)


def _list_lines(old: list[Any], new: list[Any], indent: str) -> Iterator[str]:
    # A matching of the two lists (difflib's, without its junk heuristic, which would take the
    # items that recur most for noise): removed items are named by their index in the old list,
    # inserted ones by their index in the new one; an item changed in place shows how.
    matcher = difflib.SequenceMatcher(None, [_Item(v) for v in old], [_Item(v) for v in new], autojunk=False)
    for tag, i1, i2, j1, j2 in matcher.get_opcodes():
        if tag == "equal":
            continue
        if tag == "replace" and i2 - i1 == j2 - j1:
            for i, j in zip(range(i1, i2), range(j1, j2), strict=True):
                yield from _lines(f"[{j}]", old[i], new[j], indent)
            continue
        for i in range(i1, i2):
            yield f"{indent}- [{i}]: {_short(old[i])}"
        for j in range(j1, j2):
            yield f"{indent}+ [{j}]: {_short(new[j])}"


def _escaped(text: str) -> str:
    """``text`` as a JSON string writes it, without the quotes: no control character of stored
    text reaches the terminal."""
    return json.dumps(text, ensure_ascii=False)[1:-1]


def _text_lines(path: str, old: str, new: str, indent: str) -> Iterator[str]:
    if "\n" in old or "\n" in new:
        a, b = old.split("\n"), new.split("\n")
        yield f"{indent}~ {path}: {len(a)} -> {len(b)} lines"
        # The hunks of a unified diff, with a line of context, after its two header lines.
        for line in itertools.islice(difflib.unified_diff(a, b, n=1, lineterm=""), 2, None):
            yield f"{indent}    {line[0]}{_clip(_escaped(line[1:]), 2 * _CONTEXT + _MIDDLE)}"
        return
    start = 0
    most = min(len(old), len(new))
    while start < most and old[start] == new[start]:
        start += 1
    end = 0
    while end < most - start and old[-1 - end] == new[-1 - end]:
        end += 1
    yield f"{indent}~ {path}: {len(old)} -> {len(new)} characters, differing from character {start}:"
    for sign, text in (("-", old), ("+", new)):
        before = text[max(0, start - _CONTEXT) : start]
        middle = text[start : len(text) - end]
        after = text[len(text) - end : len(text) - end + _CONTEXT]
        lead = "..." if start > _CONTEXT else ""
        trail = "..." if end > _CONTEXT else ""
        shown = _escaped(before) + _clip(_escaped(middle), _MIDDLE) + _escaped(after)
        yield f"{indent}    {sign} {lead}{shown}{trail}"


def _clip(text: str, width: int) -> str:
    return text if len(text) <= width else f"{text[: width - 3]}..."


def _delete_chains(args: argparse.Namespace) -> int:
    """``norva chains --delete NAME``: each chain named deleted, in order, then the store vacuumed."""
    if args.prefix is not None:
        raise CommandError("--prefix lists chains; it does not go with --delete")
    deleted: dict[str, int] = {}
    with _open(args.store) as store:
        for name in args.delete:
            _check_chain(store, name, args.store)
            deleted[name] = store.delete_chain(name)  # a refusal is a StoreError: _open reports it
            if not args.json:
                n = deleted[name]
                print(f"deleted the chain {name!r} ({n} version{'' if n == 1 else 's'})", flush=True)
        if args.vacuum:
            store.vacuum()
    if args.json:
        print(_dumps({"deleted": deleted, "vacuumed": args.vacuum}, pretty=False))
    elif args.vacuum:
        print(f"gave the space of the deleted records back ({args.store})")
    return 0


def run_chains(args: argparse.Namespace) -> int:
    """``norva chains``: the store's chains, with their versions; ``--delete`` deletes chains."""
    if args.delete:
        return _delete_chains(args)
    with _open(args.store) as store:
        if args.vacuum:
            store.vacuum()
        found = []
        origins: dict[str, tuple[str, int] | None] = {}
        for info in store._backend.chains(args.prefix):
            found.append((info.name, store.oldest(info.name), store.head(info.name)))
            origins[info.name] = info.origin
    forks: dict[str, list[str]] = {}
    for name, origin in origins.items():
        if origin is not None:
            forks.setdefault(origin[0], []).append(name)
    if args.json:
        print(
            _dumps(
                [
                    {
                        "chain": n,
                        "oldest": o,
                        "head": h,
                        "origin": None if origins[n] is None else {"chain": origins[n][0], "version": origins[n][1]},  # type: ignore[index]
                        "forks": forks.get(n, []),
                    }
                    for n, o, h in found
                ],
                pretty=False,
            )
        )
        return 0
    if not found:
        which = "" if args.prefix is None else f" whose name starts with {args.prefix!r}"
        print(f"the store {args.store} has no chains{which}")
        return 0
    # Forks under the chain they were forked from, as a tree; a fork whose origin is not listed
    # (deleted, or left out by --prefix) stands at the top, with its origin named.
    by_name = {n: (n, o, h) for n, o, h in found}
    rows: list[list[str]] = []

    shown: set[str] = set()

    def add(name: str, prefix: str, last: bool, depth: int) -> None:
        shown.add(name)
        n, o, h = by_name[name]
        origin = origins[name]
        branch = "" if depth == 0 else prefix + ("└─ " if last else "├─ ")
        rows.append([branch + n, "-" if o is None else str(o), "-" if h is None else str(h), _origin_text(origin)])
        children = forks.get(name, [])
        below = "" if depth == 0 else prefix + ("   " if last else "│  ")
        children = [c for c in children if c not in shown]
        for i, child in enumerate(children):
            add(child, below, i == len(children) - 1, depth + 1)

    for n, _, _ in found:
        origin = origins[n]
        if origin is None or origin[0] not in by_name:
            add(n, "", True, 0)
    for n, _, _ in found:
        if n not in shown:  # a loop of names reused after deletes: no root leads to it
            add(n, "", True, 0)
    lineage = any(o is not None for o in origins.values())
    header = ["chain", "oldest", "head"] + (["forked from"] if lineage else [])
    for line in _table(header, [r if lineage else r[:3] for r in rows], right={1, 2}):
        print(line)
    return 0


def _origin_text(origin: tuple[str, int] | None) -> str:
    return "" if origin is None else f"{origin[0]}@{origin[1]}"


def run_merge(args: argparse.Namespace) -> int:
    """``norva merge``: a chain merged into another, three-way from their common ancestor."""
    with _open(args.store) as store:
        for name in (args.source, args.into):
            _check_chain(store, name, args.store)
        try:
            result = store.merge(args.source, into=args.into, strategy=args.strategy)
        except MergeConflict as e:
            if args.json:
                print(_dumps({"merged": False, "conflicts": [_conflict(c) for c in e.conflicts]}, pretty=False))
            else:
                n = len(e.conflicts)
                print(
                    f"cannot merge {args.source!r} into {args.into!r}: {n} path{'' if n == 1 else 's'} changed on "
                    "both sides (nothing was committed; --strategy ours keeps the target's values, theirs takes the "
                    "source's)",
                    file=sys.stderr,
                )
                for c in e.conflicts:
                    print(f"  {c.path}: base {_short(c.base)}, source {_short(c.source)}, target {_short(c.target)}")
            return 1
    if args.json:
        print(
            _dumps(
                {
                    "merged": True,
                    "version": result.version,
                    "source": {"chain": result.source[0], "version": result.source[1]},
                    "base": {"chain": result.base[0], "version": result.base[1]},
                    "changed": list(result.changed),
                    "resolved": [_conflict(c) for c in result.resolved],
                },
                pretty=False,
            )
        )
        return 0
    src = f"{result.source[0]}@{result.source[1]}"
    if result.version is None:
        print(f"nothing to merge: {args.into!r} already holds {src}")
        return 0
    n = len(result.changed)
    print(
        f"merged {src} into {args.into!r} as version {result.version} (common ancestor "
        f"{result.base[0]}@{result.base[1]}): {n} path{'' if n == 1 else 's'} written"
        + (f", {len(result.resolved)} conflict(s) resolved with --strategy {args.strategy}" if result.resolved else "")
    )
    return 0


def _conflict(c: PathConflict) -> dict[str, Any]:
    return {"path": c.path, "base": _absent(c.base), "source": _absent(c.source), "target": _absent(c.target)}


def _absent(value: Any) -> Any:
    return None if value is ABSENT else value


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


def _version_ref(text: str) -> _VersionRef:
    chain, at, rest = text.rpartition("@")
    if at and not chain:
        raise argparse.ArgumentTypeError(f"no chain named before '@' in {text!r}")
    if rest == "head":
        return _VersionRef(chain or None, -1, rest)
    try:
        number = int(rest)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"not a version: {text!r} (a number, head, or -N counted from the head; CHAIN@ before it for another chain)"
        ) from None
    if number == 0 and rest.startswith("-"):
        raise argparse.ArgumentTypeError(f"not a version: {text!r} (-1 is the head)")
    return _VersionRef(chain or None, number, rest)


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
    p.add_argument(
        "version",
        metavar="VERSION",
        type=_version_ref,
        help="the version: a number, `head`, or -N counted from the head (-1: the head); CHAIN@VERSION for "
        "a version of another chain than --chain",
    )
    p.add_argument("--path", metavar="PATH", default=None, help="only the value at this path")
    _json_flag(p, "the value")
    p.set_defaults(handler=run_show)


def add_diff(subparsers: _Subparsers) -> None:
    p = subparsers.add_parser(
        "diff",
        help="list what changed between two versions of a chain (or of two chains)",
        description="List the paths whose values differ from version A to version B of a chain, or "
        "between versions of two chains of the store (`main@3 what_if@5`), by path: "
        "`~ path: old -> new`, `+ path: new` for an added key, `- path: old` for a removed one; for two "
        "lists the items removed and inserted by index, for two long strings the part that differs.",
    )
    _common(p)
    versions = "a number, `head`, or -N counted from the head (-1: the head); CHAIN@VERSION for one of another chain"
    p.add_argument("a", metavar="A", type=_version_ref, help=f"the version compared from: {versions}")
    p.add_argument("b", metavar="B", type=_version_ref, help=f"the version compared to: {versions}")
    _json_flag(p, "the changes")
    p.set_defaults(handler=run_diff)


def add_chains(subparsers: _Subparsers) -> None:
    p = subparsers.add_parser(
        "chains",
        help="list the chains of a store",
        description="List the chains of a store, oldest first, with the oldest version each keeps and its head; "
        "or, with --delete, delete chains.",
    )
    _common(p, chain=False)
    p.add_argument("--prefix", metavar="TEXT", help="only the chains whose name starts with TEXT")
    p.add_argument(
        "--delete",
        metavar="NAME",
        action="append",
        help="delete the chain NAME and every record of it (versions, snapshots, committed messages) instead of "
        "listing; refused while an engine has it open; may be given more than once",
    )
    p.add_argument(
        "--vacuum",
        action="store_true",
        help="then give the space of deleted chains and pruned versions back to the file system (holds the store "
        "while it rewrites it)",
    )
    _json_flag(p, "the chains (with --delete: the versions deleted per chain)")
    p.set_defaults(handler=run_chains)


def add_merge(subparsers: _Subparsers) -> None:
    p = subparsers.add_parser(
        "merge",
        help="merge a chain into another (a fork back into its origin, or any two related chains)",
        description="Merge the chain SOURCE into the chain --into: a three-way merge from their common ancestor "
        "(the fork point, or their last merge), committed as one new version of the target. Paths changed on one "
        "side only merge without conflict; a list appended to on both sides keeps both (the source's items "
        "first). A path changed on both sides to different values is a conflict: the command lists each "
        "(base, source, target values), commits nothing and exits with status 1, unless --strategy resolves it.",
    )
    p.add_argument("store", metavar="STORE", help="the store: an SQLite file or a postgresql:// URL")
    p.add_argument("source", metavar="SOURCE", help="the chain to merge in")
    p.add_argument("--into", required=True, metavar="TARGET", help="the chain that takes the merge")
    p.add_argument(
        "--strategy",
        choices=["ours", "theirs"],
        default=None,
        help="resolve conflicts: ours keeps the target's values, theirs takes the source's",
    )
    _json_flag(p, "the result (version, source, base, changed paths, resolved conflicts; or the conflicts)")
    p.set_defaults(handler=run_merge)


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


STORE_COMMANDS: list[Callable[[_Subparsers], None]] = [
    add_history,
    add_show,
    add_diff,
    add_chains,
    add_merge,
    add_verify,
]
