"""SupervisorProxy mutations: the checks in order, the lens, what is logged and when."""

import contextvars
import copy
import threading
import types
import warnings
from collections.abc import Callable, Iterator
from typing import Any, TypeVar

import pytest

import norva_core
from norva_core import SupervisorProxy
from tests.conftest import without_host

T = TypeVar("T")


class Recorder:
    """A transaction that records the deltas reported to it."""

    def __init__(self) -> None:
        self.deltas: list[tuple[str, object, object]] = []

    def get_shadow(self, val: T, path: str | None = None) -> T:
        return val

    def log_delta(self, path: str, old: Any, new: Any) -> None:  # the proxy hands over the values as they are
        self.deltas.append((path, old, new))


@pytest.fixture
def tx(host: contextvars.ContextVar[object]) -> Iterator[Recorder]:
    """A Recorder made the active transaction through a fake host package."""
    rec = Recorder()
    token = host.set(rec)
    yield rec
    host.reset(token)


def without_transaction(fn: Callable[[], T]) -> T:
    """Run fn on a new thread (empty transaction slot) with no host package loaded."""
    out: list[T] = []
    with without_host():
        t = threading.Thread(target=lambda: out.append(fn()))
        t.start()
        t.join()
    return out[0]


def writable(target: object, path: str = "domain", mask: int = 15, tx: object | None = None) -> SupervisorProxy:
    return SupervisorProxy(target, path, False, tx if tx is not None else object(), False, mask)


# ---- refusals ----------------------------------------------------------------------------------


def _set_item(p: SupervisorProxy) -> None:
    p["k"] = 1


def _set_attr(p: SupervisorProxy) -> None:
    p.k = 1


REFUSALS = [
    # (read_only, mask, operation, exception, message)
    (True, 15, _set_item, PermissionError, "PURE process cannot write"),
    (True, 15, _set_attr, PermissionError, "PURE process cannot write to 'domain.k'"),
    (True, 15, lambda p: p.append(1), PermissionError, "PURE process cannot write to 'domain'"),
    (True, 15, lambda p: p.update({"a": 1}), PermissionError, "PURE process cannot write to 'domain'"),
    (
        False,
        11,
        _set_item,
        PermissionError,
        "Permission Denied: UPDATE capability required for item assignment at 'domain[k]'. (Current Lens: 1011)",
    ),
    (
        False,
        11,
        _set_attr,
        PermissionError,
        "Permission Denied: UPDATE capability required for 'domain.k'. (Current Lens: 1011)",
    ),
    (
        False,
        7,
        lambda p: p.clear(),
        PermissionError,
        "Permission Denied: DELETE capability required for .clear() at 'domain'",
    ),
    (
        False,
        7,
        lambda p: p.pop("a"),
        PermissionError,
        "Permission Denied: DELETE capability required for .pop() at 'domain'. (Current Lens: 0111)",
    ),
    (
        False,
        7,
        lambda p: p.popitem(),
        PermissionError,
        "Permission Denied: DELETE capability required for .popitem() at 'domain'. (Current Lens: 0111)",
    ),
    (
        False,
        11,
        lambda p: p.setdefault("a"),
        PermissionError,
        "Permission Denied: UPDATE capability required for .setdefault() at 'domain'. (Current Lens: 1011)",
    ),
    (
        False,
        11,
        lambda p: p.update(a=1),
        PermissionError,
        "Permission Denied: UPDATE capability required for .update() at 'domain'. (Current Lens: 1011)",
    ),
    (
        False,
        11,
        lambda p: p.update({"a": 1}),
        PermissionError,
        "Permission Denied: UPDATE capability required for .update() at 'domain'. (Current Lens: 1011)",
    ),
    (
        False,
        13,
        lambda p: p.append(1),
        PermissionError,
        "Permission Denied: APPEND capability required for .append() at 'domain'",
    ),
    (
        False,
        13,
        lambda p: p.extend([1]),
        PermissionError,
        "Permission Denied: APPEND capability required for .extend() at 'domain'",
    ),
    (
        False,
        13,
        lambda p: p.insert(0, 1),
        PermissionError,
        "Permission Denied: APPEND capability required for .insert() at 'domain'",
    ),
    (
        False,
        7,
        lambda p: p.remove(1),
        PermissionError,
        "Permission Denied: DELETE capability required for .remove() at 'domain'",
    ),
    (
        False,
        11,
        lambda p: p.sort(),
        PermissionError,
        "Permission Denied: UPDATE capability required for .sort() at 'domain'",
    ),
    (
        False,
        11,
        lambda p: p.reverse(),
        PermissionError,
        "Permission Denied: UPDATE capability required for .reverse() at 'domain'",
    ),
    (False, 15, lambda p: p.__delitem__("a"), NotImplementedError, "can't delete item"),
    (False, 15, lambda p: delattr(p, "a"), AttributeError, "can't delete attribute"),
    (False, 15, lambda p: p.sort({"reverse": True}, reverse=True), TypeError, None),  # one value per keyword
    (
        False,
        15,
        lambda p: p.sort(kwargs=5),
        TypeError,
        "argument 'kwargs': 'int' object cannot be converted to 'PyDict'",
    ),
    (False, 15, lambda p: p.update(None, 5), TypeError, "'int' object cannot be converted to 'PyDict'"),
    (False, 15, lambda p: p.update(5), TypeError, None),  # dict(5) fails before the capability check
]


@pytest.mark.parametrize("read_only, mask, op, exc, message", REFUSALS)
def test_refusals_change_and_log_nothing(
    tx: Recorder,
    read_only: bool,
    mask: int,
    op: Callable[[SupervisorProxy], object],
    exc: type[Exception],
    message: str | None,
) -> None:
    target = {"a": 1}
    p = SupervisorProxy(target, "domain", read_only, tx, False, mask)
    with pytest.raises(exc) as info:
        op(p)
    if message is not None:
        assert str(info.value) == message
    assert target == {"a": 1} and tx.deltas == []


def test_update_checks_read_only_before_converting_its_arguments(tx: Recorder) -> None:
    with pytest.raises(PermissionError):
        SupervisorProxy({}, "d", True, tx).update(5, 5)  # type: ignore[arg-type]  # a wrong type, on purpose
    with pytest.raises(TypeError):  # dict(5): the capability check would come later
        SupervisorProxy({}, "d", False, tx, False, 0).update(5)


# ---- the lens of assignments -------------------------------------------------------------------


def test_lens_of_assignments_follows_zones_admin_and_overrides(tx: Recorder) -> None:
    data = {"counter": 0}
    p = writable(data, tx=tx)
    with pytest.raises(PermissionError, match=r"item assignment at 'domain\[const_limit\]'\. \(Current Lens: 0001\)$"):
        p["const_limit"] = 5
    admin = writable(data, mask=31, tx=tx)
    admin.sig_flag = True  # ADMIN opens the Signal zone
    with pytest.raises(PermissionError, match=r"for 'domain\.const_limit'\. \(Current Lens: 0001\)$"):
        admin.const_limit = 5  # ... but never Constant
    norva_core.register_physics_override("domain.counter", 0)
    with pytest.raises(PermissionError, match=r"\(Current Lens: 0000\)$"):
        p.counter = 1
    p.update({"counter": 2})  # update tests the proxy's own mask only
    assert data == {"counter": 2, "sig_flag": True}


def test_only_assignments_need_the_transaction_flag() -> None:
    def run() -> tuple[list[str], list[int]]:
        messages = []
        for op in (_set_item, _set_attr):
            try:
                op(SupervisorProxy({}, "domain"))
            except PermissionError as e:
                messages.append(str(e))
        target: list[int] = []
        SupervisorProxy(target, "items").append(1)  # no transaction found: changed, nothing logged
        return messages, target

    assert without_transaction(run) == (
        [
            "Supervisor blocked mutation to path 'domain': No active transaction found.",
            "Supervisor blocked mutation to 'domain.k': No active transaction found. State is Immutable outside "
            "processes.",
        ],
        [1],
    )


# ---- what is logged ----------------------------------------------------------------------------

LIST = "LIST"  # stands for the target itself in the expected deltas

LOGGED = [
    # (target, operation, target afterwards, deltas)
    ({"a": 1}, _set_item, {"a": 1, "k": 1}, [("domain[k]", None, 1)]),
    ({"a": 1}, _set_attr, {"a": 1, "k": 1}, [("domain.k", None, 1)]),
    ({"a": 1}, lambda p: p.__setitem__("a", 2), {"a": 2}, [("domain[a]", 1, 2)]),
    ({"a": 1}, lambda p: p.clear(), {}, [("domain", None, LIST)]),
    ({"a": 1}, lambda p: p.pop("a"), {}, [("domain.a", 1, None)]),
    ({"a": 1}, lambda p: p.pop("zz"), {"a": 1}, []),
    ({"a": 1}, lambda p: p.popitem(), {}, [("domain.a", 1, None)]),
    ({"a": 1}, lambda p: p.setdefault("b", 2), {"a": 1, "b": 2}, [("domain.b", None, 2)]),
    ({"a": 1}, lambda p: p.setdefault("a", 2), {"a": 1}, []),
    ({"a": 1}, lambda p: p.update([("a", 2)], {"b": 3}), {"a": 2, "b": 3}, [("domain.a", 1, 2), ("domain.b", None, 3)]),
    ([3, 1], lambda p: p.pop(), [3], [("domain", None, LIST)]),
    ([3, 1], lambda p: p.append(2), [3, 1, 2], [("domain", None, LIST)]),
    ([3, 1], lambda p: p.extend([2]), [3, 1, 2], [("domain", None, LIST)]),
    ([3, 1], lambda p: p.insert(0, 2), [2, 3, 1], [("domain", None, LIST)]),
    ([3, 1], lambda p: p.remove(3), [1], [("domain", None, LIST)]),
    ([3, 1, 2], lambda p: p.sort(), [1, 2, 3], [("domain", None, LIST)]),
    ([3, 1, 2], lambda p: p.sort({"reverse": True}), [3, 2, 1], [("domain", None, LIST)]),
    ([3, 1], lambda p: p.reverse(), [1, 3], [("domain", None, LIST)]),
    # The forms of dict and list that Python users write, recorded as the members above record.
    ({"a": 1}, lambda p: p.update(a=2, b=3), {"a": 2, "b": 3}, [("domain.a", 1, 2), ("domain.b", None, 3)]),
    ({"a": 1}, lambda p: p.update({"a": 2}, a=3), {"a": 3}, [("domain.a", 1, 3)]),  # keywords win
    ({}, lambda p: p.update(None, {"k": 1}, j=2), {"k": 1, "j": 2}, [("domain.k", None, 1), ("domain.j", None, 2)]),
    ({"a": 1}, lambda p: p.__ior__({"b": 2}), {"a": 1, "b": 2}, [("domain.b", None, 2)]),
    ({"a": 1}, lambda p: p.__ior__([("a", 5)]), {"a": 5}, [("domain.a", 1, 5)]),
    ([3, 1], lambda p: p.__iadd__([2]), [3, 1, 2], [("domain", None, LIST)]),
    ([3, 1], lambda p: p.__iadd__((7, 8)), [3, 1, 7, 8], [("domain", None, LIST)]),
    (["bb", "a", "ccc"], lambda p: p.sort(key=len), ["a", "bb", "ccc"], [("domain", None, LIST)]),
    ([1, 3, 2], lambda p: p.sort(reverse=True), [3, 2, 1], [("domain", None, LIST)]),
    (["bb", "a"], lambda p: p.sort({"key": len}, reverse=True), ["bb", "a"], [("domain", None, LIST)]),
    ([3, 1], lambda p: p.__setitem__(0, 9), [9, 1], [("domain[0]", None, 9)]),  # a list has no get()
]


@pytest.mark.parametrize("target, op, after, deltas", LOGGED)
def test_each_member_changes_the_target_and_reports_its_deltas(
    tx: Recorder,
    target: object,
    op: Callable[[SupervisorProxy], object],
    after: object,
    deltas: list[tuple[str, object, object]],
) -> None:
    op(writable(target, tx=tx))
    assert target == after
    assert tx.deltas == [(p, o, target if n is LIST else n) for p, o, n in deltas]
    # The container delta carries the live target itself, not a copy.
    assert all(n is target for (_, _, n), (_, _, e) in zip(tx.deltas, deltas, strict=True) if e is LIST)


def test_augmented_assignment_changes_in_place_and_writes_nothing_back(tx: Recorder) -> None:
    root = {"tags": [1], "cfg": {"a": 1}}
    p = writable(root, tx=tx)
    tags, cfg = root["tags"], root["cfg"]
    p.tags += [2]  # x.tags = x.tags.__iadd__([2]): the assignment finds its own target there
    p["cfg"] |= {"b": 2}
    assert root == {"tags": [1, 2], "cfg": {"a": 1, "b": 2}}
    assert root["tags"] is tags and root["cfg"] is cfg  # no proxy stored in place of the values
    assert tx.deltas == [("domain.tags", None, tags), ("domain[cfg].b", None, 2)]


def test_binary_operators_make_plain_containers(tx: Recorder) -> None:
    d, lst = {"a": 1}, [1, 2]
    dp, lp = writable(d, tx=tx), writable(lst, tx=tx)
    cases = [
        (dp | {"b": 2}, {"a": 1, "b": 2}),
        ({"z": 0} | dp, {"z": 0, "a": 1}),
        (lp + [3], [1, 2, 3]),
        ([0] + lp, [0, 1, 2]),
    ]
    for result, expected in cases:
        assert type(result) is type(expected) and result == expected
    assert (d, lst, tx.deltas) == ({"a": 1}, [1, 2], [])  # nothing changed, nothing logged
    with pytest.raises(TypeError):
        dp + {"b": 2}  # what a dict refuses, its proxy refuses
    with pytest.raises(TypeError):
        lp |= [3]


@pytest.mark.parametrize(
    "target, op",
    [
        ({"a": 1}, lambda p: p.__ior__({"b": 2})),
        ([1], lambda p: p.__iadd__([2])),
        ({"a": 1}, lambda p: p.update(b=2)),
        ([2, 1], lambda p: p.sort(key=abs)),
    ],
)
def test_new_forms_are_refused_by_a_read_only_proxy(
    tx: Recorder, target: object, op: Callable[[SupervisorProxy], object]
) -> None:
    before = copy.deepcopy(target)
    with pytest.raises(PermissionError, match="^PURE process cannot write to 'domain'$"):
        op(SupervisorProxy(target, "domain", True, tx))
    assert target == before and tx.deltas == []


def test_member_results(tx: Recorder) -> None:
    assert writable({"a": 1}, tx=tx).pop("missing") is None  # no default: None, not KeyError
    assert writable({"a": 1}, tx=tx).pop("missing", 7) == 7
    assert writable([1, 2], tx=tx).pop(0) == 1
    assert writable({"a": 1}, tx=tx).popitem() == ("a", 1)
    existing = writable({"a": {"x": 1}}, tx=tx).setdefault("a")
    assert isinstance(existing, SupervisorProxy) and existing.path() == "domain.a"
    with pytest.raises(TypeError, match=r"^pop\(\) expected at least 1 argument, got 0$"):
        writable({"a": 1}, tx=tx).pop()
    # The list pop's container delta and popitem's removal; pops of missing keys log nothing.
    assert tx.deltas == [("domain", None, [2]), ("domain.a", 1, None)]


def test_list_pop_logs_before_it_removes(tx: Recorder) -> None:
    seen: list[list[object]] = []
    tx.log_delta = lambda path, old, new: seen.append(list(new))  # type: ignore[method-assign]  # swapped for this test
    writable([1, 2], tx=tx).pop()
    assert seen == [[1, 2]]


class Frozen:
    """Refuses new attributes; has __dict__ for nothing, so the proxy wraps it."""

    __slots__ = ("a",)


class RefusingDict(dict[Any, Any]):
    def update(self, other: object) -> None:  # type: ignore[override]  # a deliberately odd subclass
        raise RuntimeError("refused")


@pytest.mark.parametrize(
    "target, op, exc",
    [
        ([1], lambda p: p.__setitem__(5, "x"), IndexError),
        (Frozen(), _set_attr, AttributeError),
        (RefusingDict(a=1), lambda p: p.update({"a": 2, "b": 3}), RuntimeError),
    ],
)
def test_a_failed_change_reports_nothing(
    tx: Recorder, target: object, op: Callable[[SupervisorProxy], object], exc: type[Exception]
) -> None:
    # A process may catch the error; the commit must not replay a write it saw fail.
    with pytest.raises(exc):
        op(writable(target, tx=tx))
    assert tx.deltas == []


def test_log_delta_failures_never_stop_a_change(tx: Recorder, capsys: pytest.CaptureFixture[str]) -> None:
    def broken(path: str, old: object, new: object) -> None:
        raise ValueError("log is full")

    tx.log_delta = broken  # type: ignore[method-assign]  # swapped for this test
    target: dict[Any, Any] = {}
    p = writable(target, tx=tx)
    p.k = 1
    err = capsys.readouterr().err
    assert "ERROR: log_delta failed!\n" in err and "ValueError: log is full" in err and "Traceback" in err
    p["j"] = 2
    p.append_me = 3
    assert target == {"k": 1, "j": 2, "append_me": 3}

    del tx.log_delta
    tx.__class__ = type("NoLog", (), {"get_shadow": Recorder.get_shadow})
    p.m = 4
    err = capsys.readouterr().err
    assert "ERROR: Transaction object missing log_delta!\n" in err and "AttributeError" in err
    assert target["m"] == 4


def test_attribute_assignment_on_objects_and_private_names(tx: Recorder) -> None:
    obj = types.SimpleNamespace(a=1)
    p = writable(obj, "domain.obj", tx=tx)
    p.a = 2
    p._hidden = 3  # every name goes to the target, underscores included
    p.capabilities = 0  # ... even the names of the proxy's own properties
    assert (obj.a, obj._hidden, obj.capabilities, p.capabilities) == (2, 3, 0, 15)
    assert tx.deltas == [("domain.obj.a", 1, 2), ("domain.obj._hidden", None, 3), ("domain.obj.capabilities", None, 0)]


@pytest.mark.parametrize(
    "name, why",
    [
        ("items", "gives the proxy's own attribute 'items', not the key"),
        ("keys", "gives the proxy's own attribute 'keys', not the key"),
        ("get", "gives the proxy's own attribute 'get', not the key"),
        ("path", "gives the proxy's own attribute 'path', not the key"),
        ("copy", "gives the proxy's own attribute 'copy', not the key"),  # a method of the dict
        ("_n", "never reads a key (its name starts with '_')"),
    ],
)
def test_an_attribute_write_that_a_read_cannot_give_back_warns_where_it_happens(
    tx: Recorder, name: str, why: str
) -> None:
    target: dict[str, object] = {}
    p = writable(target, "domain.cfg", tx=tx)
    with pytest.warns(UserWarning) as caught:
        setattr(p, name, [1])
    assert [str(w.message) for w in caught] == [
        f"domain.cfg.{name} = ... stores the key '{name}', but reading domain.cfg.{name} {why}: "
        f'use domain.cfg["{name}"] to read it (and to write it without this warning)'
    ]
    assert caught[0].filename == __file__  # the line of the write
    assert target == {name: [1]} and p[name] == [1]  # the attribute rules stay
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        p.plain = 1  # a name a read gives back: no warning
        p[name] = [2]  # nor the item syntax
        with pytest.raises(UserWarning):
            setattr(p, name, [3])  # a warning made an error stops the write before it
    assert target == {name: [2], "plain": 1} and tx.deltas[-1] == (f"domain.cfg[{name}]", [1], [2])
