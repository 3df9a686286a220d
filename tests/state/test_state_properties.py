"""The persistent map behind State, checked against a plain dict model."""

import gc
import resource
import sys

from hypothesis import given, settings
from hypothesis import strategies as st

from norva_core import State

keys = st.text(min_size=0, max_size=6)
ops = st.lists(st.tuples(keys, st.integers()), max_size=300)


@settings(max_examples=200, deadline=None)
@given(initial=st.dictionaries(keys, st.integers(), max_size=200), ops=ops)
def test_update_chain_matches_a_dict_model(initial: dict[str, int], ops: list[tuple[str, int]]) -> None:
    state = State(data=initial)
    model = dict(initial)
    versions = [(state, dict(model))]
    for k, v in ops:
        state = state.update(data={k: v})
        model[k] = v
        versions.append((state, dict(model)))
    # Every version still holds exactly what it held when it was made.
    for s, m in versions[:: max(1, len(versions) // 20)]:
        data = s.data.to_dict()
        assert data == m
        assert sorted(s.data.keys()) == sorted(m)  # every entry once


def test_many_sizes_and_colliding_prefixes() -> None:
    for n in (0, 1, 31, 32, 33, 1000, 40_000):
        d = {f"key-{i}": i for i in range(n)}
        s = State(data=d)
        assert s.data.to_dict() == d
        t = s.update(data={"key-0": -1})
        assert t.data["key-0"] == -1 and len(t.data) == max(n, 1)


def rss_kib() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def test_a_million_entries_are_released() -> None:
    sentinel = object()
    baseline = sys.getrefcount(sentinel)

    def round_trip() -> None:
        s = State(data=dict.fromkeys((f"k{i}" for i in range(1_000_000)), sentinel))
        s = s.update(data={"k1": sentinel})
        assert sys.getrefcount(sentinel) >= baseline + 1_000_000
        del s
        gc.collect()

    for _ in range(2):
        round_trip()  # the allocators keep what they once had; measure from there
    warm = rss_kib()
    for _ in range(3):
        round_trip()
    # Every reference the maps took is given back, and with it the memory: rounds do not add up.
    assert sys.getrefcount(sentinel) == baseline
    # (A leak of the map nodes alone would add over 24 MB a round.)
    assert rss_kib() - warm < 40_000


# ---- nested dicts, shared between versions, against copying merges ---------------------------

# The keys of the merged dict itself must be str (the key version table records them); below,
# any key, and 1, True and 1.0 are one key, as in a dict.
top = st.sampled_from(["a", "b", "c", "d", "e"])
names = st.sampled_from(["a", "b", "c", 1, True, 1.0, 2])
nested = st.recursive(st.integers(-5, 5), lambda inner: st.dictionaries(names, inner, max_size=4), max_leaves=12)


def copying_merge(base: object, new: dict[object, object]) -> dict[object, object]:
    """What a merge writes, done by copying every dict on the merged path."""
    out = dict(base) if isinstance(base, dict) else {}
    for k, v in new.items():
        held = out.get(k)
        out[k] = copying_merge(held, v) if isinstance(held, dict) and isinstance(v, dict) else v
    return out


def shape(value: object) -> object:
    """Keys in order at every depth, with the values: what iteration and JSON would show."""
    if isinstance(value, dict):
        return [(type(k).__name__, k, shape(v)) for k, v in value.items()]
    return value


@settings(max_examples=150, deadline=None)
@given(initial=st.dictionaries(top, nested, max_size=5), merges=st.lists(st.dictionaries(top, nested), max_size=12))
def test_nested_merges_read_as_copying_merges(
    initial: dict[object, object], merges: list[dict[object, object]]
) -> None:
    state = State(data={"domain": initial})
    model: object = initial
    versions = []
    for m in merges:
        state = state.update(data={"domain": m})
        model = copying_merge(model, m)
        versions.append((state, model))
    for s, expected in versions:
        assert shape(s.data["domain"]) == shape(expected)  # same keys (1 stays 1, True stays True) in order


op_kinds = st.sampled_from(["set", "pop", "update", "setdefault"])


run_ops = st.lists(st.tuples(op_kinds, st.lists(top, max_size=3), top, nested), min_size=1, max_size=6)


@settings(max_examples=100, deadline=None)
@given(initial=st.dictionaries(top, nested, max_size=5), runs=st.lists(run_ops, min_size=1, max_size=4))
def test_runs_writing_through_proxies_match_a_dict_model(
    initial: dict[str, object], runs: list[list[tuple[str, list[str], str, object]]]
) -> None:
    import asyncio
    import copy

    import norva
    from norva_core import NorvaEngine

    engine = NorvaEngine()
    engine.commit_state(State(data={"domain": initial}, version=0))
    model = copy.deepcopy(initial)

    for ops in runs:
        snapshot = copy.deepcopy(model)
        # A dict assigned over a dict the run's snapshot holds is committed as its differences, so
        # that what others wrote inside meanwhile survives: the keys both hold keep their places
        # there, where a plain dict would take the new dict's order. And a copy whose keys were
        # only reordered (removed and set again to the same value) compares equal to what it was
        # copied from, so it is not written. Such runs compare content.
        exact_order = not any(kind == "pop" for kind, *_ in ops)

        def process(
            ctx: object,
            ops: list[tuple[str, list[str], str, object]] = ops,
            model: dict[str, object] = model,
            snapshot: dict[str, object] = snapshot,
        ) -> None:
            nonlocal exact_order
            for kind, path, key, value in ops:
                proxy: object = ctx.domain  # type: ignore[attr-defined]  # a ProcessContext
                target: object = model
                before: object = snapshot
                for step in path:  # walk the model and the proxy alike; stop where a dict ends
                    if not isinstance(target, dict) or not isinstance(target.get(step), dict):
                        break
                    target, proxy = target[step], proxy[step]  # type: ignore[index]  # a dict proxy
                    before = before.get(step) if isinstance(before, dict) else None
                assert isinstance(target, dict)
                assigned = {key: value} if kind == "set" else value if kind == "update" else {}
                if isinstance(before, dict) and isinstance(assigned, dict):
                    if any(isinstance(v, dict) and isinstance(before.get(k), dict) for k, v in assigned.items()):
                        exact_order = False
                if kind == "set":
                    proxy[key] = copy.deepcopy(value)  # type: ignore[index]  # a dict proxy
                    target[key] = copy.deepcopy(value)
                elif kind == "pop":
                    proxy.pop(key, None)  # type: ignore[attr-defined]  # a dict proxy
                    target.pop(key, None)
                elif kind == "update" and isinstance(value, dict):
                    proxy.update(copy.deepcopy(value))  # type: ignore[attr-defined]  # a dict proxy
                    target.update(copy.deepcopy(value))
                elif kind == "setdefault":
                    proxy.setdefault(key, copy.deepcopy(value))  # type: ignore[attr-defined]  # a dict proxy
                    target.setdefault(key, copy.deepcopy(value))

        asyncio.run(norva.run_process(engine, "p", process, isolation="last_writer_wins"))
        assert engine.state.data["domain"] == model
        if exact_order:
            assert shape(engine.state.data["domain"]) == shape(model)
        model = copy.deepcopy(engine.state.data["domain"])
