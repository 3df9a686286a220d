"""The JSON codec is exact or refuses: every value it takes comes back equal and of the same types
(down to a datetime's fold, its offset's microseconds and its time zone's key), and what it
cannot keep is a TypeError naming where it is, never another exception."""

import datetime as dt
import decimal
import math
import os
import re
import zoneinfo
from typing import Any

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import norva.store
from norva.store.codec import MAX_DEPTH, JsonCodec
from norva_core import State

CODEC = JsonCodec()


def same(a: Any, b: Any) -> bool:
    """Equal, of the same types all the way down, NaN equal to NaN, datetimes with the same fold,
    offset, time zone name and key."""
    if type(a) is not type(b):
        return False
    if type(a) is float:
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    if type(a) in (list, tuple):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b, strict=True))
    if type(a) is dict:
        return list(a) == list(b) and all(same(k, k2) and same(a[k], b[k2]) for k, k2 in zip(a, b, strict=True))
    if type(a) in (dt.datetime, dt.time):
        return (
            a.replace(tzinfo=None) == b.replace(tzinfo=None)
            and a.fold == b.fold
            and type(a.tzinfo) is type(b.tzinfo)
            and (a.tzinfo is None or (a.utcoffset() == b.utcoffset() and a.tzname() == b.tzname()))
            and getattr(a.tzinfo, "key", None) == getattr(b.tzinfo, "key", None)
        )
    if type(a) is decimal.Decimal:
        return a.is_nan() and b.is_nan() or str(a) == str(b)
    return bool(a == b)


def round_trip(value: Any) -> Any:
    return CODEC.loads(CODEC.dumps(CODEC.prepare(value, "domain.x", 1)))


ZONES = [zoneinfo.ZoneInfo(k) for k in ("UTC", "Europe/Paris", "America/New_York", "Asia/Kolkata")]
offsets = st.timedeltas(min_value=-dt.timedelta(hours=23, minutes=59), max_value=dt.timedelta(hours=23, minutes=59))
zones = st.one_of(
    st.none(),
    st.sampled_from(ZONES),
    st.builds(dt.timezone, offsets),
    st.builds(dt.timezone, offsets, st.text(min_size=1, max_size=5)),
)
scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.integers(min_value=-(10**6000), max_value=10**6000),  # past str(int)'s 4,300 digits
    st.floats(allow_nan=True, allow_infinity=True),
    st.text(alphabet=st.characters(blacklist_categories=())),  # lone surrogates included
    st.binary(max_size=20),
    st.decimals(allow_nan=False),
    st.dates(),
    st.builds(lambda d, tz, fold: d.replace(tzinfo=tz, fold=fold), st.datetimes(), zones, st.integers(0, 1)),
    st.builds(lambda t, tz, fold: t.replace(tzinfo=tz, fold=fold), st.times(), zones, st.integers(0, 1)),
)
keys = st.one_of(st.text(), st.integers(), st.tuples(st.integers(), st.text()), st.none(), st.booleans())
values = st.recursive(
    scalars,
    lambda inner: st.one_of(
        st.lists(inner, max_size=4),
        st.tuples(inner, inner),
        st.dictionaries(st.text(), inner, max_size=4),
        st.dictionaries(keys, inner, max_size=4),
    ),
    max_leaves=20,
)


@settings(
    max_examples=int(os.environ.get("NORVA_CODEC_EXAMPLES", "400")),
    deadline=None,
    suppress_health_check=list(HealthCheck),
)
@given(values)
def test_every_value_comes_back_the_same(value: Any) -> None:
    back = round_trip(value)
    assert same(value, back), (value, back)


class Weird(dt.tzinfo):
    def dst(self, _: object) -> None:
        return None

    def tzname(self, _: object) -> None:
        return None

    def utcoffset(self, _: object) -> dt.timedelta:
        return dt.timedelta(hours=2)


@pytest.mark.parametrize(
    ("value", "refused"),
    [
        (
            {"at": [dt.datetime(2024, 1, 1, tzinfo=Weird())]},
            "cannot store domain.x.at[0]: a datetime with the time zone Weird",
        ),
        (dt.time(1, tzinfo=zoneinfo.ZoneInfo.from_file(open("/usr/share/zoneinfo/UTC", "rb"))), "made from a key"),  # noqa: SIM115
        ({"deep": [[[]]]}, None),
    ],
)
def test_what_cannot_be_kept_is_refused_by_path(value: Any, refused: str | None) -> None:
    if refused is None:
        assert same(round_trip(value), value)
        return
    with pytest.raises(TypeError, match=re.escape(refused)):
        round_trip(value)


def test_nesting_is_kept_to_its_limit_and_refused_past_it_by_depth() -> None:
    def nested(levels: int) -> Any:
        value: Any = "leaf"
        for i in range(levels):
            value = [value] if i % 3 == 0 else {"k": value} if i % 3 == 1 else (value,)
        return value

    deepest = nested(MAX_DEPTH - 1)  # one level is the path's own
    assert same(round_trip(deepest), deepest)
    for levels in (MAX_DEPTH, 10_000):
        with pytest.raises(TypeError, match=f"nests deeper than {MAX_DEPTH} levels"):
            round_trip(nested(levels))


def test_exact_values_through_a_store(db: str) -> None:
    paris = zoneinfo.ZoneInfo("Europe/Paris")
    values = [
        "lone \ud800 and \udfff surrogates",
        10**5000 + 7,
        -(2**20000),
        dt.datetime(2024, 1, 1, 1, 2, 3, 4, tzinfo=dt.timezone(dt.timedelta(hours=1, microseconds=5))),
        dt.datetime(2024, 10, 27, 2, 30, fold=1, tzinfo=paris),
        dt.time(2, 30, fold=1, tzinfo=dt.timezone(dt.timedelta(minutes=-90), "here")),
        dt.datetime(2024, 1, 1),
    ]
    with norva.store.open(db) as store:
        store.engine().commit_state(State(data={"domain": {"v": values, "\ud801key": 1}}, version=1))
    with norva.store.open(db) as store:
        got = store.engine().state.data["domain"]
        assert same(list(got["v"]), values) and got["\ud801key"] == 1
        assert store.history()[0].changed["domain"]["v"][3].utcoffset() == dt.timedelta(hours=1, microseconds=5)
