"""ContextGuard: declared inputs and outputs, shadows behind proxies and child guards, zone-checked writes."""

import asyncio
import collections
import copy
from collections.abc import Callable, Iterable
from typing import Any, TypeVar, Unpack

import pytest

import norva
from norva_core import ContextGuard, NorvaEngine, OutboxMsg, ProcessContext, State, SupervisorProxy
from tests.conftest import Declared

T = TypeVar("T")


class RecordingTx:
    """A transaction stand-in: shadows are deep copies, internal log calls are recorded."""

    def __init__(self) -> None:
        self.shadowed: list[str | None] = []
        self.logged: list[tuple[str, str, object, object, str | None]] = []

    def get_shadow(self, val: T, path: str | None = None) -> T:
        self.shadowed.append(path)
        return copy.deepcopy(val)

    def log_internal(self, path: str, op: str, new: object, old: object, obj: object, key: str | None) -> None:
        self.logged.append((path, op, new, old, key))


def guard(
    target: object,
    inputs: Iterable[str] = (),
    outputs: Iterable[str] = (),
    prefix: str | None = None,
    tx: object | None = None,
    admin: bool = False,
    strict: bool = False,
) -> ContextGuard:
    return ContextGuard(target, list(inputs), list(outputs), prefix, tx, admin, strict)


# ---- policies --------------------------------------------------------------------------------------


def test_equal_declarations_share_one_policy() -> None:
    a = guard({}, ["x", "y"], ["z"])
    assert a.policy_id == guard([], ("x", "y"), iter(["z"])).policy_id  # any iterables, any target
    assert a.policy_id != guard({}, ["y", "x"], ["z"]).policy_id  # order matters
    assert a.policy_id != guard({}, ["x", "y"], ["z"], strict=True).policy_id
    assert a.policy_id != guard({}, ["x"], ["y", "z"]).policy_id


def test_repr_shows_the_guarded_path_and_the_policy() -> None:
    g = guard({"domain": {"price": 1}}, ["domain.price"], ("domain.total",))
    assert repr(g) == "<ContextGuard at path='' inputs=['domain.price'] outputs=['domain.total']>"
    with norva.elevated(g):
        assert repr(g).endswith("outputs=['domain.total'] elevated>")
    assert repr(g).endswith("outputs=['domain.total']>")
    odd = guard({}, [], ["it's"], prefix='a"b', strict=True)
    assert repr(odd) == """<ContextGuard at path='a"b' inputs=[] outputs=["it's"] strict>"""


async def _child_repr(g: ContextGuard) -> str:
    return repr(g.domain)


def test_repr_of_a_child_guard_on_the_road() -> None:
    engine = NorvaEngine()
    engine.commit_state(State(data={"domain": {"price": 2}}, version=0))
    text = asyncio.run(norva.run_process(engine, "p", _child_repr, inputs=["domain.price"]))
    assert text == "<ContextGuard at path='domain' inputs=['domain.price'] outputs=[]>"


@pytest.mark.parametrize(
    "inputs, outputs, exc, message",
    [
        (5, [], TypeError, "Expected iterable for inputs/outputs"),
        ([], None, TypeError, "Expected iterable for inputs/outputs"),
        (["a", 1], [], TypeError, "'int' object cannot be converted to 'PyString'"),
    ],
)
def test_declarations_must_be_iterables_of_str(
    inputs: int | list[str | int], outputs: list[str] | None, exc: type[Exception], message: str
) -> None:
    with pytest.raises(exc, match=f"^{message}$"):
        ContextGuard({}, inputs, outputs)  # type: ignore[arg-type]  # wrong types, on purpose


@pytest.mark.parametrize("path, zone", [("sig_go", "Signal"), ("domain.meta_x", "Meta"), ("cmd_stop", "Signal")])
def test_strict_guards_refuse_control_zone_inputs(path: str, zone: str) -> None:
    with pytest.raises(
        PermissionError, match=rf"^SECURITY VIOLATION: Input '{path}' belongs to restricted Control Zone {zone}\.$"
    ):
        guard({}, [path], strict=True)
    guard({}, [path])  # allowed without strict mode


# ---- what a declaration covers -------------------------------------------------------------------

NESTED = {"domain": {"user": {"name": "n"}, "username": "u", "other": 1, "items": [{"id": 1}]}}


@pytest.mark.parametrize(
    "declared, steps, allowed",
    [
        ("domain.user", ["domain"], True),  # the way down to a declared path
        ("domain.user", ["domain", "user"], True),
        ("domain.user", ["domain", "user", "name"], True),  # below it
        ("domain.user", ["domain", "other"], False),
        ("domain.user", ["domain", "username"], False),  # a prefix must end at a dot or bracket
        ("dom", ["domain"], False),
        ("domain.items", ["domain", "items", 0], True),  # below by a bracket
        ("domain.items[0]", ["domain", "items"], False),  # a bracketed ancestor is not opened
        ("domain", ["domain", "items", 0, "id"], True),
    ],
)
def test_covering(declared: str, steps: list[str | int], allowed: bool) -> None:
    g = guard(NESTED, [declared], tx=RecordingTx())
    try:
        for step in steps:
            g = g[step]
    except PermissionError as e:
        assert not allowed and str(e).startswith("Illegal Read: '")
    else:
        assert allowed


# ---- reads -------------------------------------------------------------------------------------------


def test_without_a_transaction_values_come_back_bare() -> None:
    g = guard(NESTED, ["domain"])
    assert g.domain is NESTED["domain"] and g["domain"]["user"] is NESTED["domain"]["user"]


def test_masks_follow_zone_and_writability() -> None:
    tx = RecordingTx()
    data = {"cfg": {"a": 1}, "out": {"b": 2}, "sig_flags": {"on": 1}, "const_rates": {"r": 1}, "internal_k": {"x": 1}}
    g = guard(data, ["cfg", "sig_flags", "const_rates", "internal_k"], ["out"], tx=tx)
    cfg, out = g.cfg, g.out
    assert isinstance(cfg, SupervisorProxy) and (cfg.capabilities, cfg.read_only) == (1, True)
    assert (out.capabilities, out.read_only, out.path()) == (15, False, "out")
    assert out.supervisor_target is not data["out"]  # the shadow, not the stored value
    assert g.sig_flags.capabilities == 1 and g.const_rates.capabilities == 1
    assert g.internal_k is None  # Private: hidden unless administrative
    admin = guard(data, tx=tx, admin=True)
    assert admin.internal_k.capabilities == 15 and admin.const_rates.capabilities == 1


def test_values_and_their_wrappers() -> None:
    tx = RecordingTx()
    ordered = collections.OrderedDict(k=1)
    data = {"n": 1, "s": "x", "f": len, "od": ordered, "p": SupervisorProxy({"w": 1}), "obj": ValueError("e")}
    g = guard(data, list(data), tx=tx)
    assert (g.n, g.s, g.f) == (1, "x", len)  # primitives and callables as they are
    assert isinstance(g.od, ContextGuard) and g.od._target == ordered and g.od._target is not ordered
    assert isinstance(g.p, SupervisorProxy) and g.p.supervisor_target == {"w": 1}  # re-wrapped around a shadow
    child = g.obj
    assert isinstance(child, ContextGuard) and child.policy_id == g.policy_id


def test_child_guards_keep_their_own_admin_flag() -> None:
    g = guard({"box": collections.OrderedDict(const_x=1)}, ["box"], ["box"], tx=RecordingTx())
    child = g.box
    g._elevate(True)
    with pytest.raises(PermissionError, match="Zone Physics"):
        child.sig_y = 1  # not elevated by the parent's _elevate
    with norva.elevated(child):
        child.sig_y = 1
    assert child._target["sig_y"] == 1


def test_private_names_and_pass_through_members() -> None:
    target = ProcessContext(State(data={"_x": 1}), {})
    lax, strict = guard(target, ["a"]), guard(target, ["a"], strict=True)
    assert lax._target is target and strict._target is target
    with pytest.raises(PermissionError, match="^Access to private attribute '_secret' denied in Strict Mode$"):
        _ = strict._secret
    with pytest.raises(AttributeError, match="^'ContextGuard' object has no attribute '__nope__'$"):
        _ = strict.__nope__
    with pytest.raises(AttributeError):
        _ = lax._secret  # not strict: read from the target, unchecked
    lax.outbox.add(OutboxMsg("t", 1))  # shares the context's messages
    assert [m.topic for m in target.outbox.messages] == ["t"]
    assert isinstance(lax.policy_id, int)
    g = guard({"a": 1}, ["a"])
    g.__dict__["note"] = "mine"  # only guards have a per-instance dict
    assert g.note == "mine" and list(iter(g)) == ["a"] and "a" in g


def test_log_writes_to_the_standard_output_descriptor(capfd: pytest.CaptureFixture[str]) -> None:
    g = guard({})
    g.log("started")
    g.log = "kept"  # type: ignore[method-assign, assignment]  # on purpose: fills the log slot, not the target; reading log still gives the method
    g["log"] = "kept too"
    assert capfd.readouterr().out == "[CTX LOG] started\n" and callable(g.log) and g._target == {}


# ---- writes --------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "prefix, name, admin, outcome",
    [
        (None, "total", False, "logged"),
        (None, "meta_note", False, "logged"),
        (None, "heavy_blob", False, "direct"),
        (None, "sig_ready", False, "refused"),
        (None, "sig_ready", True, "logged"),
        (None, "log_line", True, "logged"),
        (None, "internal_k", True, "logged"),
        (None, "const_rate", True, "refused"),
        ("const_limits", "max", False, "refused"),  # the zone of the full path decides
        ("sig_flags", "on", False, "refused"),
        ("sig_flags", "on", True, "logged"),
        ("heavy_cache", "entry", False, "direct"),
    ],
)
def test_write_zones(prefix: str | None, name: str, admin: bool, outcome: str) -> None:
    tx = RecordingTx()
    target: dict[Any, Any] = {}
    full = f"{prefix}.{name}" if prefix else name
    g = guard(target, outputs=[full], prefix=prefix, tx=tx, admin=admin)
    if outcome == "refused":
        with pytest.raises(
            PermissionError,
            match=rf"^Permission Denied: UPDATE capability required for '{full}' \(Zone Physics blocked it\)\.$",
        ):
            setattr(g, name, 1)
        assert target == {}
        return
    setattr(g, name, 1)
    assert target == {name: 1}
    assert tx.logged == ([(full, "SET", 1, None, name)] if outcome == "logged" else [])


def test_writes_need_outputs_and_a_transaction() -> None:
    target: dict[Any, Any] = {}
    with pytest.raises(PermissionError, match=r"^Illegal Write: 'x'$"):
        guard(target, inputs=["x"], tx=RecordingTx()).x = 1
    with pytest.raises(PermissionError, match=r"^Security Violation: Write to 'x' denied \(No active transaction\)\.$"):
        guard(target, outputs=["x"]).x = 1
    guard(target, outputs=["heavy_x"]).heavy_x = 1  # direct writes need no transaction
    assert target == {"heavy_x": 1}
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del guard(target, outputs=["x"]).x
    with pytest.raises(NotImplementedError, match="^can't delete item$"):
        del guard(target, outputs=["x"])["x"]


def test_item_writes_and_unwrapped_proxies() -> None:
    tx = RecordingTx()
    rows = [0, 0]
    g = guard(rows, outputs=["rows"], prefix="rows", tx=tx)
    g[1] = SupervisorProxy({"id": 7})  # stored as what it wraps
    assert rows == [0, {"id": 7}]
    assert tx.logged == [("rows[1]", "SET_ITEM", {"id": 7}, 0, "1")]
    with pytest.raises(PermissionError, match=r"Zone Physics"):
        guard({}, outputs=["const_t.5"], prefix="const_t", tx=tx)[5.0] = 1  # non-str keys go through zones too
    obj = type("Obj", (), {})()
    guard(obj, outputs=["o.attr"], prefix="o", tx=tx).attr = 3
    assert obj.attr == 3


# ---- re-entry --------------------------------------------------------------------------------------


def test_a_guard_reentered_by_its_own_target_fails() -> None:
    class Sneaky:
        @property
        def value(self) -> int:
            g.value = 2  # a write while the guard is reading this property
            return 1

    g = guard(Sneaky(), ["value"], ["value"], tx=RecordingTx())
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        _ = g.value


def test_a_shadow_wanted_while_the_transaction_is_busy_fails(engine: NorvaEngine) -> None:
    tx = engine.transaction()

    class Copier:
        def __deepcopy__(self, memo: dict[int, object]) -> object:
            return inner.x  # reads through a guard on the same transaction, mid-copy

    inner = guard({"x": {"a": 1}}, ["x"], tx=tx)
    outer = guard({"c": Copier()}, ["c"], tx=tx)
    with pytest.raises(RuntimeError):
        _ = outer.c


# ---- on the road ----------------------------------------------------------------------------------


def shop() -> NorvaEngine:
    e = NorvaEngine()
    e.commit_state(State(data={"domain": {"counter": 0, "other": 1, "const_limit": 3, "sig_ready": False}}, version=0))
    return e


def run(engine: NorvaEngine, proc: Callable[[ContextGuard], object], **declared: Unpack[Declared]) -> object:
    return asyncio.run(norva.run_process(engine, "p", proc, **declared))


def test_declared_outputs_commit_and_siblings_stay_closed() -> None:
    e = shop()

    async def proc(g: ContextGuard) -> None:
        assert isinstance(g, ContextGuard) and isinstance(g.domain, ContextGuard)  # an ancestor: a guard
        g.domain.counter = g.domain.counter + 1
        with pytest.raises(PermissionError, match=r"^Illegal Write: 'domain\.other'$"):
            g.domain.other = 2
        with pytest.raises(PermissionError, match=r"^Illegal Read: 'domain\.other'$"):
            _ = g.domain.other

    run(e, proc, outputs=["domain.counter"])
    assert e.state.data["domain"] == {"counter": 1, "other": 1, "const_limit": 3, "sig_ready": False}


def test_reads_outside_the_declaration_fail() -> None:
    def proc(g: ContextGuard) -> object:  # a plain process, on a worker thread
        return g.domain["counter"]

    with pytest.raises(PermissionError, match=r"^Illegal Read: 'domain\.counter'$"):
        run(shop(), proc, inputs=["domain.other"])
    assert run(shop(), proc, inputs=["domain.counter"]) == 0


def test_elevation_opens_signals_but_never_constants() -> None:
    e = shop()

    async def proc(g: ContextGuard) -> None:
        d = g.domain
        with pytest.raises(PermissionError, match="Zone Physics"):
            d.sig_ready = True
        with norva.elevated(d):
            d.sig_ready = True
            with pytest.raises(
                PermissionError,
                match=r"^Permission Denied: UPDATE capability required for 'domain\.const_limit' "
                r"\(Zone Physics blocked it\)\.$",
            ):
                d.const_limit = 10

    run(e, proc, outputs=["domain.sig_ready", "domain.const_limit"])
    assert e.state.data["domain"]["sig_ready"] is True and e.state.data["domain"]["const_limit"] == 3
