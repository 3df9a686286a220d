"""Wrong argument types anywhere in the public API raise the standard errors, never crash.

For each callable, a valid call is given; each argument in turn is replaced by each bad value.
Values that happen to be acceptable for a parameter (any object for an `Any` parameter) are
skipped by listing, per parameter, which bad values it accepts.
"""

import re
import types
from collections.abc import Callable, Iterator
from typing import Any

import pytest

import norva_core

BAD = {"None": None, "int": 7, "str": "text", "object": object(), "float": 1.5, "negative": -1}

STANDARD = re.compile(
    r"^argument '\w+': ("
    r"'\w+' object cannot be converted to '\w+'"
    r"|'\w+' object cannot be interpreted as an integer"
    r"|can't convert negative int to unsigned"
    r"|out of range integral type conversion attempted"
    r"|a str cannot be taken as a sequence of integers)$"
)

core = norva_core.SupervisorCore()
audit = norva_core.AuditSystem()
registry = norva_core.shm.MemoryRegistry("bad-input")  # nothing to scan where no journal is
Registry = norva_core.shm.MemoryRegistry

# callable, valid arguments, {position: names of bad values that are valid there}
API: list[tuple[Callable[..., Any], tuple[Any, ...], dict[int, set[str]]]] = [
    (norva_core.SupervisorCore.read, (core, "k"), {}),
    (norva_core.SupervisorCore.write, (core, "k", 1), {2: set(BAD)}),
    (norva_core.SupervisorCore.get_version, (core, "k"), {}),
    (norva_core.SupervisorCore.contains, (core, "k"), {}),
    (norva_core.SupervisorCore.remove, (core, "k"), {}),
    (norva_core.register_physics_override, ("p", 3), {}),
    (norva_core.ConfigLoader.load_from_string, ("context:",), {}),
    (norva_core.shm.BufferDescriptor, ("b", 8, [2], "u4"), {}),
    (norva_core.AuditRecipe, (norva_core.AuditLevel.Count, 1, 1, True), {0: {"None"}}),
    (norva_core.AuditSystem, (norva_core.AuditRecipe(), 10), {0: {"None"}}),
    (norva_core.AuditSystem.log_fail, (audit, "k", norva_core.AuditLevel.Count, 1), {2: {"None"}, 3: {"None"}}),
    (norva_core.AuditSystem.log_success, (audit, "k"), {}),
    (norva_core.AuditSystem.log, (audit, "k", "m"), {}),
    (norva_core.AuditSystem.get_count, (audit, "k"), {}),
    (Registry, ("s",), {}),
    (Registry.log_allocation, (registry, "/seg", 8), {}),
]


def cases() -> Iterator[object]:
    for fn, valid, accepted in API:
        for pos in range(len(valid)):
            if isinstance(fn, types.MethodDescriptorType) and pos == 0:
                continue  # self is checked by the method descriptor itself
            for name, bad in BAD.items():
                if name in accepted.get(pos, ()):
                    continue
                if isinstance(valid[pos], str) and name == "str":
                    continue
                if isinstance(valid[pos], int) and name in ("int",):
                    continue
                yield pytest.param(fn, valid, pos, bad, id=f"{fn.__qualname__}-{pos}-{name}")


@pytest.mark.parametrize("fn, valid, pos, bad", list(cases()))
def test_bad_argument(fn: Callable[..., object], valid: tuple[object, ...], pos: int, bad: object) -> None:
    args = list(valid)
    args[pos] = bad
    with pytest.raises((TypeError, OverflowError)) as info:
        fn(*args)
    assert STANDARD.match(str(info.value)), str(info.value)


def test_wrong_self_is_refused() -> None:
    with pytest.raises(TypeError):
        norva_core.SupervisorCore.read(object(), "k")  # type: ignore[arg-type]  # a wrong type, on purpose


@pytest.mark.parametrize("cls", [norva_core.SupervisorCore])
def test_constructors_without_parameters_refuse_arguments(cls: type[norva_core.SupervisorCore]) -> None:
    with pytest.raises(TypeError, match=r"takes no arguments \(1 given\)"):
        cls(1)  # type: ignore[call-arg]  # a wrong call, on purpose
    with pytest.raises(TypeError, match="unexpected keyword argument 'x'"):
        cls(x=1)  # type: ignore[call-arg]  # a wrong call, on purpose
