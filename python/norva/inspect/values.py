"""Values of a state as the inspector shows them: short previews, pretty JSON with the paths a
version changed marked, and the side-by-side parts of a diff.

Everything here returns plain text or structures of text; the templates escape it. The one
exception, :func:`marked_json`, builds HTML itself and escapes every piece of text it writes.
"""

from __future__ import annotations

import base64
import datetime as _dt
import decimal
import difflib
import html
import json
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any

from norva.store import ABSENT
from norva_core import FrozenDict

# What the tree opens as a mapping: dicts, and the FrozenDict a State holds its zones in.
MAPPINGS = (Mapping, FrozenDict)

__all__ = [
    "MAPPINGS",
    "ListRow",
    "TextDiff",
    "ValueDiff",
    "is_branch",
    "json_text",
    "kind",
    "marked_json",
    "preview",
    "short_json",
    "size",
    "value_diff",
]

# A list of more items than this is compared item by item only in its first part: a state's list
# may be long, and a page shows a diff, not the whole list.
LIST_DIFF_ITEMS = 5000
# A string longer than this is shown by its differing part, with this much context either side.
LONG_TEXT = 80
TEXT_CONTEXT = 30


def _default(value: object) -> Any:
    if isinstance(value, bytes | bytearray):
        return base64.b64encode(value).decode("ascii")
    if isinstance(value, _dt.datetime | _dt.date | _dt.time):
        return value.isoformat()
    if isinstance(value, decimal.Decimal):
        return str(value)
    if isinstance(value, MAPPINGS):
        return dict(value)
    if isinstance(value, tuple):
        return list(value)
    return repr(value)


def json_text(value: Any, indent: int | None = None) -> str:
    """``value`` as JSON (text for what JSON has no form for), as the command line writes it."""
    if isinstance(value, MAPPINGS):
        value = dict(value)
    return json.dumps(value, ensure_ascii=False, indent=indent, default=_default)


def is_branch(value: Any) -> bool:
    """Whether the tree view can open ``value``: a mapping, list or tuple."""
    return isinstance(value, (*MAPPINGS, list, tuple))


def kind(value: Any) -> str:
    if isinstance(value, MAPPINGS):
        return "dict"
    if value is None:
        return "null"
    return type(value).__name__


def size(value: Any) -> int | None:
    return len(value) if is_branch(value) else None


def preview(value: Any, width: int = 80) -> str:
    """A short text of ``value``: a scalar as JSON, cut at ``width``; a container by its size."""
    if isinstance(value, MAPPINGS):
        return f"{{{len(value)} key{'' if len(value) == 1 else 's'}}}"
    if isinstance(value, list | tuple):
        return f"[{len(value)} item{'' if len(value) == 1 else 's'}]"
    text = json_text(value)
    return text if len(text) <= width else text[: width - 1] + "\u2026"


def short_json(value: Any, width: int = 120) -> str:
    """``value`` as one line of JSON, cut at ``width``."""
    text = json_text(value)
    return text if len(text) <= width else text[: width - 1] + "\u2026"


# ---- raw JSON with the changed paths marked ----------------------------------------------------


class _Budget:
    def __init__(self, chars: int) -> None:
        self.left = chars
        self.cut = False


def marked_json(value: Any, path: tuple[Any, ...], changed: set[tuple[Any, ...]], chars: int) -> tuple[str, bool]:
    """``value`` (found at ``path``) as indented JSON in HTML, each value whose path is in
    ``changed`` wrapped in ``<mark>``; at most about ``chars`` characters of it (the rest left
    out, and the second item true). Every text is escaped here."""
    budget = _Budget(chars)
    out: list[str] = []
    _marked(value, path, changed, 0, out, budget)
    return "".join(out), budget.cut


def _put(out: list[str], text: str, budget: _Budget) -> bool:
    if budget.left <= 0:
        budget.cut = True
        return False
    out.append(html.escape(text))
    budget.left -= len(text)
    return True


def _marked(
    value: Any, path: tuple[Any, ...], changed: set[tuple[Any, ...]], depth: int, out: list[str], budget: _Budget
) -> None:
    mark = path in changed
    if mark:
        out.append("<mark>")
    pad = "  " * (depth + 1)
    if isinstance(value, MAPPINGS) and len(value):
        _put(out, "{\n", budget)
        for i, (k, v) in enumerate(value.items()):
            if not _put(out, f"{pad}{json.dumps(str(k), ensure_ascii=False)}: ", budget):
                break
            _marked(v, (*path, k), changed, depth + 1, out, budget)
            _put(out, ",\n" if i < len(value) - 1 else "\n", budget)
        _put(out, "  " * depth + "}", budget)
    elif isinstance(value, list | tuple) and value:
        _put(out, "[\n", budget)
        for i, v in enumerate(value):
            if not _put(out, pad, budget):
                break
            _marked(v, (*path, i), changed, depth + 1, out, budget)
            _put(out, ",\n" if i < len(value) - 1 else "\n", budget)
        _put(out, "  " * depth + "]", budget)
    else:
        _put(out, json_text(value), budget)
    if mark:
        out.append("</mark>")


# ---- diffs -------------------------------------------------------------------------------------


@dataclass(frozen=True)
class TextDiff:
    """A long string shown by its differing part: what both sides share before and after it."""

    before: str  # the common text just before the difference ("..." leads when cut)
    old: str
    new: str
    after: str


@dataclass(frozen=True)
class ListRow:
    """One row of a list compared item by item: ``op`` is ``equal`` (``count`` items alike,
    collapsed), ``delete``, ``insert`` or ``replace``, with the positions on each side."""

    op: str
    old_index: int | None = None
    new_index: int | None = None
    old: str = ""
    new: str = ""
    count: int = 0


@dataclass
class ValueDiff:
    """How one changed path is shown: whole values, a text's differing part, or list rows."""

    old: str | None  # None: absent on that side
    new: str | None
    text: TextDiff | None = None
    rows: list[ListRow] = field(default_factory=list)
    note: str = ""


def _shown(value: Any) -> str | None:
    return None if value is ABSENT else json_text(value, indent=1 if is_branch(value) else None)


def value_diff(old: Any, new: Any) -> ValueDiff:
    """The side-by-side form of one change from ``old`` to ``new``."""
    out = ValueDiff(_shown(old), _shown(new))
    if isinstance(old, str) and isinstance(new, str) and max(len(old), len(new)) > LONG_TEXT:
        out.text = _text_diff(old, new)
    elif isinstance(old, list | tuple) and isinstance(new, list | tuple):
        out.rows, out.note = _list_rows(old, new)
    return out


def _text_diff(old: str, new: str) -> TextDiff:
    start = 0
    limit = min(len(old), len(new))
    while start < limit and old[start] == new[start]:
        start += 1
    end = 0
    while end < limit - start and old[-1 - end] == new[-1 - end]:
        end += 1
    before = old[max(0, start - TEXT_CONTEXT) : start]
    if start > TEXT_CONTEXT:
        before = "\u2026" + before
    after = old[len(old) - end : len(old) - end + TEXT_CONTEXT] if end else ""
    if end > TEXT_CONTEXT:
        after += "\u2026"
    return TextDiff(before, old[start : len(old) - end], new[start : len(new) - end], after)


def _list_rows(old: list[Any] | tuple[Any, ...], new: list[Any] | tuple[Any, ...]) -> tuple[list[ListRow], str]:
    note = ""
    if max(len(old), len(new)) > LIST_DIFF_ITEMS:
        note = f"compared item by item in their first {LIST_DIFF_ITEMS} items"
        old, new = old[:LIST_DIFF_ITEMS], new[:LIST_DIFF_ITEMS]
    a = [json_text(v) for v in old]
    b = [json_text(v) for v in new]
    rows: list[ListRow] = []
    for op, i1, i2, j1, j2 in difflib.SequenceMatcher(None, a, b, autojunk=False).get_opcodes():
        if op == "equal":
            rows.append(ListRow("equal", i1, j1, count=i2 - i1))
        elif op == "replace" and i2 - i1 == j2 - j1:
            rows.extend(ListRow("replace", i1 + k, j1 + k, a[i1 + k], b[j1 + k]) for k in range(i2 - i1))
        else:
            rows.extend(ListRow("delete", i, None, a[i], "") for i in range(i1, i2))
            rows.extend(ListRow("insert", None, j, "", b[j]) for j in range(j1, j2))
    return rows, note
