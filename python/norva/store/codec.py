"""How values are written into a store and read back.

A codec turns a value into bytes and back. The default, :class:`JsonCodec`, writes JSON text
that names every type it restores: loading it builds plain values and never runs code. The
:class:`PickleCodec` writes pickles, which can hold any picklable object but run code when they
are loaded: it is used only when asked for by name, for files only trusted code writes.

What :class:`JsonCodec` keeps exactly, as the same types:

- ``None``, ``bool``, ``int`` of any size (past the digits ``str(int)`` allows, in hexadecimal),
  ``float`` (NaN, infinities and ``-0.0`` included) and ``str`` (lone surrogates included: the
  text is written as UTF-8 that lets them through);
- ``list`` and ``dict`` (any keys the codec can encode: str keys are written as JSON object
  keys, anything else as pairs; the order of the keys is kept);
- ``tuple``, ``bytes``, ``bytearray`` (back as ``bytes``), ``decimal.Decimal``,
  ``datetime.datetime``, ``datetime.date`` and ``datetime.time``: naive, with a
  ``datetime.timezone`` of any offset (microseconds included) and its name, or with a
  ``zoneinfo.ZoneInfo`` made from a key (restored by its key); ``fold`` kept. Any other
  ``tzinfo`` is refused, its rules would be lost.

Values nest up to :data:`MAX_DEPTH` levels below a zone; deeper ones are refused with a
``TypeError`` naming the depth (the standard library's JSON reader and writer recurse, and a
value must be read back by the interpreter that wrote it, however deep its stack is).

Anything else, subclasses of these types included (an ``IntEnum`` member would come back as a
plain ``int``), is refused with a ``TypeError`` that names the path of the value and its type.
"""

from __future__ import annotations

import base64
import datetime as _dt
import decimal
import json
import pickle
import zoneinfo
from typing import Any, Protocol

__all__ = ["MAX_DEPTH", "Codec", "JsonCodec", "PickleCodec", "codec_named"]

# How deep values nest below a zone (each list, dict or tuple is a level). Written out, a level
# takes up to three of JSON's (a dict of keys other than str is a list of pairs), and JSON's
# reader and writer in the standard library take a frame of the interpreter's recursion limit
# (1000 by default) for each: 200 levels leave room for the caller's own stack.
MAX_DEPTH = 200


class Codec(Protocol):
    """What a store needs of a codec: the name it records, values made ready for writing (each
    checked where it stands, so that a refusal names its path), and bytes both ways."""

    name: str

    def prepare(self, value: Any, where: str, depth: int = 0) -> Any:
        """``value`` ready for :meth:`dumps`; ``TypeError`` naming ``where`` (a path, ``depth``
        keys below its zone) if it cannot be written."""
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
# What an ISO text cannot say exactly (a fold, a named or sub-second offset, a ZoneInfo):
# [year, month, day, hour, minute, second, microsecond, fold, zone] for a datetime, the last six
# for a time; the zone None, ["o", days, seconds, microseconds, name or None] or ["z", key].
_DATETIME_FIELDS, _TIME_FIELDS = "\x00dx", "\x00tx"
# An int too long for str(int) (sys.get_int_max_str_digits), in hexadecimal.
_BIG_INT = "\x00i"
_BIG_BITS = 13000  # fewer than 4300 decimal digits, the least limit there is

_SCALARS = (str, int, float, type(None), bool)


def _path_text(prefix: str, key: object) -> str:
    if isinstance(key, int) and not isinstance(key, bool):
        return f"{prefix}[{key}]"
    return f"{prefix}.{key}" if prefix else str(key)


def _zone(value: _dt.datetime | _dt.time) -> tuple[bool, Any]:
    """Whether ``value``'s ISO text restores it exactly, and its zone as the fields write it."""
    tz = value.tzinfo
    if tz is None:
        return value.fold == 0, None
    if type(tz) is _dt.timezone:
        offset = tz.utcoffset(None)
        name = tz.tzname(None)
        plain = _dt.timezone(offset)
        named = None if name == plain.tzname(None) else name
        exact = value.fold == 0 and named is None and offset.microseconds == 0
        return exact, ["o", offset.days, offset.seconds, offset.microseconds, named]
    if type(tz) is zoneinfo.ZoneInfo and tz.key is not None:
        return False, ["z", tz.key]
    raise _Refused(
        f"a {type(value).__name__} with the time zone {type(tz).__name__}"
        " (only datetime.timezone and zoneinfo.ZoneInfo made from a key are kept)"
    )


def _tz_of(fields: Any) -> _dt.tzinfo | None:
    if fields is None:
        return None
    if fields[0] == "o":
        offset = _dt.timedelta(days=fields[1], seconds=fields[2], microseconds=fields[3])
        return _dt.timezone(offset) if fields[4] is None else _dt.timezone(offset, fields[4])
    if fields[0] == "z":
        return zoneinfo.ZoneInfo(fields[1])
    raise ValueError(f"unknown time zone {fields!r}")


def _big_ints(value: Any) -> Any:
    """The prepared ``value`` with each int too long for JSON's writer tagged in hexadecimal."""
    t = type(value)
    if t is int:
        return {_BIG_INT: format(value, "x")} if value.bit_length() > _BIG_BITS else value
    if t is list:
        return [_big_ints(v) for v in value]
    if t is dict:
        return {k: _big_ints(v) for k, v in value.items()}
    return value


class _Refused(Exception):
    """A value the codec cannot write, and the keys that lead to it, innermost first."""

    def __init__(self, reason: str) -> None:
        self.reason = reason
        self.keys: list[Any] = []


def _tagged(value: Any, depth: int) -> Any:
    # The hot path of every commit: no path text is made unless a value is refused.
    t = type(value)
    if t in _SCALARS:
        return value
    if t is list or t is dict or t is tuple:
        depth += 1
        if depth > MAX_DEPTH:
            raise _Refused(f"it nests deeper than {MAX_DEPTH} levels below its zone (the most the store keeps)")
    try:
        if t is list:
            out = []
            for i, v in enumerate(value):
                key = i
                out.append(_tagged(v, depth))
            return out
        if t is dict:
            if all(type(k) is str and not k.startswith(_TAG) for k in value):
                tagged = {}
                for key, v in value.items():
                    tagged[key] = _tagged(v, depth)
                return tagged
            pairs = []
            for key, v in value.items():
                pairs.append([_tagged(key, depth), _tagged(v, depth)])
            return {_PAIRS: pairs}
        if t is tuple:
            items = []
            for i, v in enumerate(value):
                key = i
                items.append(_tagged(v, depth))
            return {_TUPLE: items}
    except _Refused as e:
        e.keys.append(key)
        raise
    if t is bytes or t is bytearray:
        return {_BYTES: base64.b64encode(value).decode("ascii")}
    if t is decimal.Decimal:
        return {_DECIMAL: str(value)}
    if t is _dt.datetime:
        exact, zone = _zone(value)
        if exact:
            return {_DATETIME: value.isoformat()}
        v = value
        return {_DATETIME_FIELDS: [v.year, v.month, v.day, v.hour, v.minute, v.second, v.microsecond, v.fold, zone]}
    if t is _dt.date:
        return {_DATE: value.isoformat()}
    if t is _dt.time:
        exact, zone = _zone(value)
        if exact:
            return {_TIME: value.isoformat()}
        v = value
        return {_TIME_FIELDS: [v.hour, v.minute, v.second, v.microsecond, v.fold, zone]}
    raise _Refused(f"values of type {t.__qualname__!r} are not encodable")


def tagged(value: Any, where: str, depth: int = 0) -> Any:
    """``value`` as plain JSON values, or ``TypeError`` naming the path below ``where`` (``depth``
    levels below its zone) of what is refused."""
    try:
        return _tagged(value, depth)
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
    if key == _DATETIME_FIELDS:
        y, mo, d, h, mi, s, us, fold, zone = value
        return _dt.datetime(y, mo, d, h, mi, s, us, tzinfo=_tz_of(zone), fold=fold)
    if key == _TIME_FIELDS:
        h, mi, s, us, fold, zone = value
        return _dt.time(h, mi, s, us, tzinfo=_tz_of(zone), fold=fold)
    if key == _BIG_INT:
        if type(value) is not str:
            raise ValueError("a long int that is not hexadecimal text")
        return int(value, 16)
    raise ValueError(f"unknown tag {key!r}")


def _hashable(key: Any) -> Any:
    if type(key) is list:  # a tuple key's items were lists only if they were lists: refuse
        raise ValueError("a dict key decoded to a list")
    return key


class JsonCodec:
    """The default codec: tagged JSON (see the module's documentation for the types it keeps)."""

    name = "json"

    def prepare(self, value: Any, where: str, depth: int = 0) -> Any:
        return tagged(value, where, depth)

    def dumps(self, prepared: Any) -> bytes:
        try:
            text = json.dumps(prepared, ensure_ascii=False, separators=(",", ":"))
        except ValueError:
            # An int longer than str(int) writes: each such one in hexadecimal, and again.
            text = json.dumps(_big_ints(prepared), ensure_ascii=False, separators=(",", ":"))
        # A str may hold lone surrogates: written as the three bytes UTF-8 would give them.
        return text.encode("utf-8", "surrogatepass")

    def loads(self, data: bytes) -> Any:
        return json.loads(data.decode("utf-8", "surrogatepass"), object_hook=_untag)


class PickleCodec:
    """Pickles: any picklable value. Loading a pickle runs code: only for stores that only trusted
    code writes."""

    name = "pickle"

    def prepare(self, value: Any, where: str, depth: int = 0) -> Any:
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
