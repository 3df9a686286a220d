"""Store.diff: any two versions of any two chains, read from the records of the paths written
between them, giving exactly what comparing the two whole states gives."""

import asyncio
import copy
import random
from typing import Any

import pytest

import norva
import norva.store
import norva.store.between
from norva.store import ABSENT
from norva_core import NorvaEngine, ProcessContext, State

KEYS = ["a", "b", 'q"]\\.(', "ü"]


def whole(store: norva.store.Store, a: tuple[str, int], b: tuple[str, int]) -> list[tuple[str, Any, Any]]:
    found = norva.diff(store.state_at(*a), store.state_at(*b))
    return sorted(((c.path, c.old, c.new) for c in found), key=lambda c: (c[0].split(".")[0] == "signals", c[0]))


def got(store: norva.store.Store, a: Any, b: Any) -> list[tuple[str, Any, Any]]:
    return [(c.path, c.old, c.new) for c in store.diff(a, b)]


def value(rng: random.Random) -> Any:
    return rng.choice([rng.randint(0, 3), "x" * rng.randint(0, 3), None, [rng.randint(0, 2)], {"v": rng.randint(0, 2)}])


def step(e: NorvaEngine, rng: random.Random) -> None:
    """One commit of a random kind: through a process's proxies (the paths it wrote), or as a
    whole state (stored as its difference from the one before)."""
    a, b = rng.choice(KEYS), rng.choice(KEYS)
    kind = rng.randrange(7)
    if kind == 6:
        data = copy.deepcopy({k: v for k, v in dict(e.state.data).items()})
        domain = data.setdefault("domain", {})
        domain[a] = rng.choice([value(rng), {b: value(rng)}])
        domain.pop(rng.choice(KEYS), None)
        e.commit_state(State(data=data, heavy={"h": rng.randint(0, 1)}, version=e.state.version + 1))
        return

    async def write(ctx: ProcessContext) -> None:
        domain = ctx.domain
        held = domain.get(a)
        mapping = hasattr(held, "keys")
        if kind == 0:
            domain[a] = value(rng)
        elif kind == 1 and mapping:
            domain[a][b] = value(rng)
        elif kind == 2 and a in domain:
            domain.pop(a)
        elif kind == 3 and mapping and b in held:
            domain[a].pop(b)
        elif kind == 4:
            domain.lines.append(rng.randint(0, 9))
        else:
            domain[a] = {b: {"deep": value(rng)}}

    asyncio.run(norva.run_process(e, "step", write))


def history(db: str, seed: int) -> tuple[list[tuple[str, int]], norva.store.Store]:
    """A store whose chain main has 30 random versions and two forks of it (one of a fork) with
    versions of their own; every (chain, version) it keeps."""
    rng = random.Random(seed)
    store = norva.store.open(db)
    kept: list[tuple[str, int]] = []
    e = store.engine("main", snapshot_every=4)
    e.commit_state(State(data={"domain": {"lines": [], "a": {"b": 1}}}, version=0))
    kept.append(("main", 0))
    for _ in range(30):
        step(e, rng)
        kept.append(("main", e.state.version))
    engines = [e]
    for name in ("f1", "f2"):
        source = rng.choice(engines)
        point = rng.choice([v for c, v in kept if c == source.chain])
        fork = source.fork(point, chain=name, snapshot_every=5)
        kept.append((name, point))
        for _ in range(12):
            step(fork, rng)
            kept.append((name, fork.state.version))
        engines.append(fork)
    for x in engines:
        x.close()
    return kept, store


@pytest.mark.parametrize("seed", range(4))
def test_diff_of_any_two_versions_is_the_whole_states_diff(db: str, seed: int, monkeypatch: pytest.MonkeyPatch) -> None:
    kept, store = history(db, seed)
    with store:
        # Every pair here shares an ancestor and lies close: the whole states must never be built.
        def built(*_: Any, **__: Any) -> Any:
            raise AssertionError("the diff built the two whole states")

        monkeypatch.setattr(norva.store.between, "state_changes", built)
        rng = random.Random(seed)
        pairs = [(x, y) for x in kept for y in kept]
        for x, y in rng.sample(pairs, 250) + [(kept[-1], kept[0]), (kept[5], kept[5])]:
            assert got(store, x, y) == whole(store, x, y), (x, y)
        for x, y in rng.sample(pairs, 10):  # the text forms name the same versions
            assert got(store, f"{x[0]}@{x[1]}", y) == whole(store, x, y)


def test_versions_named_and_refused(db: str) -> None:
    with norva.store.open(db) as store:
        e = store.engine()
        for n in range(3):
            e.commit_state(State(data={"n": n, "lines": list(range(n))}, version=n))
        e.fork(1, chain="b@x")
        head = [("lines", [0], [0, 1]), ("n", 1, 2)]
        assert got(store, "main@1", "main@head") == got(store, ("main", 1), ("main", -1)) == head
        assert got(store, "main@-2", "b@x@1") == []
        assert got(store, "b@x@head", "main@2") == head  # the last @ parts the chain from the version
        assert got(store, "main@0", "main@0") == []
        refused: list[tuple[Any, type[Exception], str]] = [
            ("main", ValueError, "CHAIN@VERSION"),
            ("main@next", ValueError, "names no version"),
            ("main@7", LookupError, "no version 7 .it keeps 0 to 2."),
            ("main@-4", LookupError, "no version -4"),
            ("nope@1", KeyError, "no chain named 'nope'"),
            (("main", True), TypeError, "an int"),
            (3, TypeError, "CHAIN@VERSION"),
        ]
        for ref, error, text in refused:
            with pytest.raises(error, match=text):
                store.diff(ref, "main@0")


def test_versions_with_no_common_history_kept_compare_whole(db: str) -> None:
    with norva.store.open(db) as store:
        store.engine("x").commit_state(State(data={"k": {"a": 1, "b": 2}}, version=3))
        store.engine("y").commit_state(State(data={"k": {"a": 1, "b": 5}, "z": 1}, version=8))
        assert got(store, "x@3", "y@8") == [("k.b", 2, 5), ("z", ABSENT, 1)]  # made apart
        # A fork whose origin dropped the versions after the fork point: their writes are unknown.
        e = store.engine("main", snapshot_every=4)
        for n in range(12):
            e.commit_state(State(data={"n": n, "m": {"even": n % 2 == 0}}, version=n))
        e.fork(4, chain="f").close()
        before = got(store, "f@4", "main@11"), got(store, "main@9", "main@10")  # what a store keeps for
        store.prune("main", keep_last=3)  # the next diffs must not outlive the versions pruned
        assert (got(store, "f@4", "main@11"), got(store, "main@9", "main@10")) == before
        assert (
            got(store, "f@4", "main@11")
            == whole(store, ("f", 4), ("main", 11))
            == [
                ("m.even", True, False),
                ("n", 4, 11),
            ]
        )
        assert got(store, "main@9", "main@10") == [("m.even", False, True), ("n", 9, 10)]


def test_a_snapshot_read_for_a_few_members_agrees_with_decoding_it_whole() -> None:
    # The scan answers exactly what decoding gives, or gives up (then the diff decodes the whole
    # snapshot): keys with escapes (tags, quotes) on the way, paths through what is no dict. A
    # damaged text never crashes it.
    import norva_core
    from norva.store.codec import JsonCodec

    codec, rng = JsonCodec(), random.Random(11)
    keys = ["a", "b", "ü", "", "x y", "\udc80", 'q"]\\.(']
    leaves: list[Any] = [1, -2.5, None, True, 'text "q" {x}, "a":1', (1, "t"), b"\x00", 2**70, [1, {"a": 2}]]

    def tree(depth: int) -> Any:
        if depth > 2 or rng.random() < 0.3:
            return rng.choice(leaves)
        return {
            rng.choice(keys[:-1] if rng.random() < 0.8 else keys): tree(depth + 1) for _ in range(rng.randint(0, 4))
        }

    def below(v: Any, p: tuple[str, ...]) -> Any:
        for n, k in enumerate(p):
            if type(v) is not dict or (k not in v and n < len(p) - 1):
                return "whole"
            if k not in v:
                return ABSENT
            v = v[k]
        return v

    answered = gave_up = 0
    for _ in range(3000):
        text = codec.dumps(codec.prepare({k: tree(0) for k in rng.sample(keys, rng.randint(1, 4))}, ""))
        decoded = codec.loads(text)
        paths = [tuple(rng.choice(keys) for _ in range(rng.randint(1, 3))) for _ in range(rng.randint(1, 4))]
        spans = norva_core._json_members(text, paths)
        if spans is None:
            gave_up += 1
            continue
        answered += 1
        for p, span in zip(paths, spans, strict=True):
            expected = below(decoded, p)
            assert expected != "whole", (text, p)
            assert (ABSENT if span is None else codec.loads(text[span[0] : span[1]])) == expected, (text, p)
        damaged = bytearray(text)
        damaged[rng.randrange(len(damaged))] = rng.randrange(256)
        norva_core._json_members(bytes(damaged[: rng.randint(0, len(damaged))]), paths)
    assert answered > 300 and gave_up > 300
