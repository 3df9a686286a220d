"""How values are written into a store and read back.

A codec turns a value into bytes and back. The default, :class:`JsonCodec`, writes JSON text
that names every type it restores: loading it builds plain values and never runs code. The
:class:`PickleCodec` writes pickles, which can hold any picklable object but run code when they
are loaded: it is used only when asked for by name, for files only trusted code writes.

What :class:`JsonCodec` keeps exactly, as the same types:

- ``None``, ``bool``, ``int`` of any size, ``float`` (NaN, infinities and ``-0.0`` included) and
  ``str``;
- ``list`` and ``dict`` (any keys the codec can encode: str keys are written as JSON object
  keys, anything else as pairs; the order of the keys is kept);
- ``tuple``, ``bytes``, ``bytearray`` (back as ``bytes``), ``decimal.Decimal``,
  ``datetime.datetime``, ``datetime.date`` and ``datetime.time`` (naive, or with a fixed
  ``datetime.timezone`` offset; a time zone such as ``zoneinfo.ZoneInfo`` is refused, its rules
  would be lost).

Anything else, subclasses of these types included (an ``IntEnum`` member would come back as a
plain ``int``), is refused with a ``TypeError`` that names the path of the value and its type.
"""

from __future__ import annotations

import base64
import datetime as _dt
import decimal
import json
import pickle
from typing import Any, Protocol

__all__ = ["Codec", "JsonCodec", "PickleCodec", "codec_named"]


class Codec(Protocol):
    """What a store needs of a codec: the name it records, values made ready for writing (each
    checked where it stands, so that a refusal names its path), and bytes both ways."""

    name: str

    def prepare(self, value: Any, where: str) -> Any:
        """``value`` ready for :meth:`dumps`; ``TypeError`` naming ``where`` (a path) if it cannot be written."""
        ...

    def dumps(self, prepared: Any) -> bytes: ...

    def loads(self, data: bytes) -> Any:
        """The value ``data`` holds; ``ValueError`` for bytes that are not one."""
        ...


# A tagged value is a JSON object with one key that starts with NUL; a dict of such a key is
# written as pairs, so no dict is ever read back as a tagged value.
_TAG = "\x00"
_PAIRS, _TUPLE, _BYTES, _DECIMAL = "\x00d", "\x00t", "\x00b", "\x00n"
_DATETIME, _DATE, _TIME = "\x00dt", "\x00da", "\x00ti"

_SCALARS = (str, int, float, type(None), bool)


def _path_text(prefix: str, key: object) -> str:
    if isinstance(key, int) and not isinstance(key, bool):
        return f"{prefix}[{key}]"
    return f"{prefix}.{key}" if prefix else str(key)


def _check_tz(value: _dt.datetime | _dt.time) -> None:
    if value.tzinfo is not None and type(value.tzinfo) is not _dt.timezone:
        raise _Refused(
            f"a {type(value).__name__} with the time zone {type(value.tzinfo).__name__}"
            " (only fixed offsets, datetime.timezone, are kept)"
        )


class _Refused(Exception):
    """A value the codec cannot write, and the keys that lead to it, innermost first."""

    def __init__(self, reason: str) -> None:
        self.reason = reason
        self.keys: list[Any] = []


def _tagged(value: Any) -> Any:
    # The hot path of every commit: no path text is made unless a value is refused.
    t = type(value)
    if t in _SCALARS:
        return value
    try:
        if t is list:
            out = []
            for i, v in enumerate(value):
                key = i
                out.append(_tagged(v))
            return out
        if t is dict:
            if all(type(k) is str and not k.startswith(_TAG) for k in value):
                tagged = {}
                for key, v in value.items():
                    tagged[key] = _tagged(v)
                return tagged
            pairs = []
            for key, v in value.items():
                pairs.append([_tagged(key), _tagged(v)])
            return {_PAIRS: pairs}
        if t is tuple:
            items = []
            for i, v in enumerate(value):
                key = i
                items.append(_tagged(v))
            return {_TUPLE: items}
    except _Refused as e:
        e.keys.append(key)
        raise
    if t is bytes or t is bytearray:
        return {_BYTES: base64.b64encode(value).decode("ascii")}
    if t is decimal.Decimal:
        return {_DECIMAL: str(value)}
    if t is _dt.datetime:
        _check_tz(value)
        return {_DATETIME: value.isoformat()}
    if t is _dt.date:
        return {_DATE: value.isoformat()}
    if t is _dt.time:
        _check_tz(value)
        return {_TIME: value.isoformat()}
    raise _Refused(f"values of type {t.__qualname__!r} are not encodable")


def tagged(value: Any, where: str) -> Any:
    """``value`` as plain JSON values, or ``TypeError`` naming the path below ``where`` of what is refused."""
    try:
        return _tagged(value)
    except _Refused as e:
        for key in reversed(e.keys):
            where = _path_text(where, key)
        raise TypeError(f"cannot store {where or 'the value'}: {e.reason}") from None


def _untag(obj: dict[str, Any]) -> Any:
    if len(obj) != 1:
        return obj
    key, value = next(iter(obj.items()))
    if not key.startswith(_TAG):
        return obj
    if key == _PAIRS:
        return {_hashable(k): v for k, v in value}
    if key == _TUPLE:
        return tuple(value)
    if key == _BYTES:
        return base64.b64decode(value, validate=True)
    if key == _DECIMAL:
        return decimal.Decimal(value)
    if key == _DATETIME:
        return _dt.datetime.fromisoformat(value)
    if key == _DATE:
        return _dt.date.fromisoformat(value)
    if key == _TIME:
        return _dt.time.fromisoformat(value)
    raise ValueError(f"unknown tag {key!r}")


def _hashable(key: Any) -> Any:
    if type(key) is list:  # a tuple key's items were lists only if they were lists: refuse
        raise ValueError("a dict key decoded to a list")
    return key


class JsonCodec:
    """The default codec: tagged JSON (see the module's documentation for the types it keeps)."""

    name = "json"

    def prepare(self, value: Any, where: str) -> Any:
        return tagged(value, where)

    def dumps(self, prepared: Any) -> bytes:
        return json.dumps(prepared, ensure_ascii=False, separators=(",", ":")).encode("utf-8")

    def loads(self, data: bytes) -> Any:
        return json.loads(data, object_hook=_untag)


class PickleCodec:
    """Pickles: any picklable value. Loading a pickle runs code: only for stores that only trusted
    code writes."""

    name = "pickle"

    def prepare(self, value: Any, where: str) -> Any:
        try:
            pickle.dumps(value, protocol=pickle.HIGHEST_PROTOCOL)
        except Exception as e:
            raise TypeError(f"cannot store {where or 'the value'}: {type(e).__name__}: {e}") from None
        return value

    def dumps(self, prepared: Any) -> bytes:
        return pickle.dumps(prepared, protocol=pickle.HIGHEST_PROTOCOL)

    def loads(self, data: bytes) -> Any:
        return pickle.loads(data)


def codec_named(name: str) -> Codec:
    if name == "json":
        return JsonCodec()
    if name == "pickle":
        return PickleCodec()
    raise ValueError(f"codec must be 'json' or 'pickle', not {name!r}")
