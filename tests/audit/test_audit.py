"""Audit: levels, recipes, escalation per key, warnings through the warnings machinery, the ring buffer.

The ring buffer is one per process and takes its capacity from the first AuditSystem ever made,
so the tests that depend on its capacity run in a fresh interpreter; the others read only the
newest entries of the shared buffer, under keys of their own.
"""

import itertools
import subprocess
import sys
import threading
import time
import warnings

import pytest

from norva_core import (
    AuditAbortError,
    AuditBlockError,
    AuditLevel,
    AuditLogEntry,
    AuditRecipe,
    AuditStopError,
    AuditSystem,
    AuditWarning,
)
from tests.conftest import run_python

_keys = itertools.count()


@pytest.fixture
def key() -> str:
    """A key no other test logs under."""
    return f"key{next(_keys)}"


def newest(system: AuditSystem, n: int) -> list[tuple[str, str]]:
    """(key, message) of the n newest ring-buffer entries, oldest first."""
    return [(e.key, e.message) for e in system.get_logs()[-n:]]


# ---- AuditLevel ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "level, name, number",
    [
        (AuditLevel.Stop, "Stop", 0),
        (AuditLevel.Abort, "Abort", 1),
        (AuditLevel.Block, "Block", 2),
        (AuditLevel.Count, "Count", 3),
    ],
)
def test_level_repr_number_and_equality(level: AuditLevel, name: str, number: int) -> None:
    assert repr(level) == f"AuditLevel.{name}"
    assert int(level) == number
    assert level == number and number == level and not level != number
    assert level == getattr(AuditLevel, name)
    others = [lv for lv in (AuditLevel.Stop, AuditLevel.Abort, AuditLevel.Block, AuditLevel.Count) if lv is not level]
    assert all(level != other and not level == other for other in others)
    assert level != number + 1 and level != 2**70 and level != str(number) and level != float(number)
    assert hash(level) == hash(number)  # usable as a key beside the plain numbers


def test_level_class() -> None:
    assert AuditLevel.__doc__ == (
        "Audit Level per MIGRATION_AUDIT.md\n"
        "- S (Stop): Immediate halt on first failure\n"
        "- A (Abort): Cancel current operation, allow retry\n"
        "- B (Block): Block after threshold exceeded\n"
        "- C (Count): Count only, never block"
    )
    with pytest.raises(TypeError, match="^No constructor defined for AuditLevel$"):
        AuditLevel()
    with pytest.raises(TypeError):
        AuditLevel.Stop = AuditLevel.Count
    with pytest.raises(TypeError):
        AuditLevel.Stop < AuditLevel.Count  # type: ignore[operator]  # noqa: B015 - levels are not ordered


# ---- AuditRecipe --------------------------------------------------------------------------------


def test_recipe_defaults_and_assignment() -> None:
    r = AuditRecipe()
    assert (r.level, r.threshold_max, r.threshold_min, r.reset_on_success) == (AuditLevel.Block, 3, 0, True)
    assert r.level is AuditLevel.Block
    assert AuditRecipe(level=None).level is AuditLevel.Block
    r.level, r.threshold_max, r.threshold_min, r.reset_on_success = AuditLevel.Stop, 2**32 - 1, 7, False
    assert (r.level, r.threshold_max, r.threshold_min, r.reset_on_success) == (AuditLevel.Stop, 2**32 - 1, 7, False)
    assert (
        repr(r)
        == "AuditRecipe(level=AuditLevel.Stop, threshold_max=4294967295, threshold_min=7, reset_on_success=False)"
    )


@pytest.mark.parametrize(
    "attr, value, error, text",
    [
        ("level", None, TypeError, "'NoneType' object cannot be converted to 'AuditLevel'"),
        ("level", 2, TypeError, "'int' object cannot be converted to 'AuditLevel'"),
        ("threshold_max", -1, OverflowError, "can't convert negative int to unsigned"),
        ("threshold_max", 2**32, OverflowError, "out of range integral type conversion attempted"),
        ("threshold_min", 1.0, TypeError, "'float' object cannot be interpreted as an integer"),
        ("reset_on_success", 1, TypeError, "'int' object cannot be converted to 'PyBool'"),
    ],
)
def test_recipe_refuses_wrong_values(attr: str, value: object, error: type[Exception], text: str) -> None:
    r = AuditRecipe()
    with pytest.raises(error) as info:
        setattr(r, attr, value)
    assert str(info.value) == text
    assert getattr(r, attr) == getattr(AuditRecipe(), attr)


@pytest.mark.parametrize("attr", ["level", "threshold_max", "threshold_min", "reset_on_success"])
def test_recipe_attributes_cannot_be_deleted(attr: str) -> None:
    r = AuditRecipe()
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(r, attr)
    assert getattr(r, attr) == getattr(AuditRecipe(), attr)


def test_system_keeps_its_own_copy_of_the_recipe(key: str) -> None:
    recipe = AuditRecipe(level=AuditLevel.Count)
    system = AuditSystem(recipe)
    recipe.level = AuditLevel.Stop
    system.log_fail(key)  # still counting only
    assert system.get_count(key) == 1


# ---- escalation ---------------------------------------------------------------------------------


def test_default_recipe_blocks_after_three(key: str) -> None:
    system = AuditSystem()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for _ in range(3):
            assert system.log_fail(key) is None  # type: ignore[func-returns-value]  # the None is what is checked
        for _ in range(2):  # and keeps blocking: the escalation keeps no state of its own
            with pytest.raises(AuditBlockError) as info:
                system.log_fail(key)
            assert str(info.value) == f"Audit Blocked: {key} exceeded threshold 3"
    assert caught == []
    assert system.get_count(key) == 5
    assert newest(system, 5) == [(key, f"Fail #{n}") for n in range(1, 6)]


def test_block_warns_while_approaching(key: str) -> None:
    system = AuditSystem(AuditRecipe(threshold_min=2))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        system.log_fail(key)
        system.log_fail(key)
        system.log_fail(key)
        with pytest.raises(AuditBlockError):
            system.log_fail(key)
    assert [(w.category, str(w.message)) for w in caught] == [
        (AuditWarning, "WARNING: Approaching threshold (2/3)"),
        (AuditWarning, "WARNING: Approaching threshold (3/3)"),
    ]
    assert caught[0].filename == __file__  # attributed to the caller's line
    assert newest(system, 6) == [
        (key, "Fail #1"),
        (key, "Fail #2"),
        (key, "WARN: Approaching threshold (2/3)"),
        (key, "Fail #3"),
        (key, "WARN: Approaching threshold (3/3)"),
        (key, "Fail #4"),
    ]


def test_warning_turned_into_an_error_propagates_and_is_not_logged(key: str) -> None:
    system = AuditSystem(AuditRecipe(threshold_min=1))
    with warnings.catch_warnings():
        warnings.simplefilter("error", AuditWarning)
        with pytest.raises(AuditWarning, match=r"^WARNING: Approaching threshold \(1/3\)$"):
            system.log_fail(key)
    assert system.get_count(key) == 1
    assert newest(system, 1) == [(key, "Fail #1")]


def test_minus_w_error_on_the_command_line() -> None:
    code = (
        "import norva_core as n\n"
        "s = n.AuditSystem(n.AuditRecipe(threshold_min=1))\n"
        "try:\n"
        "    s.log_fail('k')\n"
        "except n.AuditWarning as e:\n"
        "    print('raised', e, [x.message for x in s.get_logs()])\n"
    )
    r = subprocess.run([sys.executable, "-W", "error", "-c", code], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "raised WARNING: Approaching threshold (1/3) ['Fail #1']\n"


@pytest.mark.parametrize(
    "level, error, text",
    [
        (AuditLevel.Stop, AuditStopError, "Audit Stop: {} triggered immediate halt"),
        (AuditLevel.Abort, AuditAbortError, "Audit Abort: {} operation cancelled"),
    ],
)
def test_stop_and_abort_raise_on_every_failure(key: str, level: AuditLevel, error: type[Exception], text: str) -> None:
    system = AuditSystem(AuditRecipe(level=level))
    for n in (1, 2):
        with pytest.raises(error) as info:
            system.log_fail(key)
        assert str(info.value) == text.format(key)
        assert system.get_count(key) == n
        assert newest(system, 1) == [(key, f"Fail #{n}")]


def test_per_call_level_and_threshold(key: str) -> None:
    stop = AuditSystem(AuditRecipe(level=AuditLevel.Stop))
    stop.log_fail(key, level=AuditLevel.Count)
    stop.log_fail(key, AuditLevel.Count)
    assert stop.get_count(key) == 2
    with pytest.raises(AuditStopError):
        stop.log_fail(key, level=None)

    block = AuditSystem()
    for _ in range(10):
        block.log_fail(key, threshold_max=10)
    with pytest.raises(AuditBlockError, match=f"^Audit Blocked: {key} exceeded threshold 10$"):
        block.log_fail(key, threshold_max=10)
    with pytest.raises(AuditBlockError, match="exceeded threshold 3$"):
        block.log_fail(key)  # the per-call value held for that call only


def test_block_threshold_zero_blocks_the_first_failure(key: str) -> None:
    with pytest.raises(AuditBlockError):
        AuditSystem(AuditRecipe(threshold_max=0)).log_fail(key)


@pytest.mark.parametrize("reset, after", [(True, 0), (False, 2)])
def test_success_resets_when_configured(key: str, reset: bool, after: int) -> None:
    system = AuditSystem(AuditRecipe(reset_on_success=reset, level=AuditLevel.Count))
    system.log_fail(key)
    system.log_fail(key)
    assert system.log_success(key) is None  # type: ignore[func-returns-value]  # the None is what is checked
    assert system.get_count(key) == after
    assert newest(system, 1) == [(key, "Success")]
    system.log_success("never-failed-" + key)
    assert system.get_count("never-failed-" + key) == 0


def test_counts_belong_to_each_system_and_the_total_to_the_process(key: str) -> None:
    a, b = AuditSystem(AuditRecipe(level=AuditLevel.Count)), AuditSystem(AuditRecipe(level=AuditLevel.Count))
    total = a.get_count_all()
    a.log_fail(key)
    b.log(key, "note")
    b.log_success(key)
    assert (a.get_count(key), b.get_count(key), a.get_count("unseen")) == (1, 0, 0)
    assert a.get_count_all() == b.get_count_all() == total + 3
    assert newest(a, 3) == newest(b, 3) == [(key, "Fail #1"), (key, "note"), (key, "Success")]


def test_log_entry(key: str) -> None:
    system = AuditSystem()
    before = time.time()
    system.log(key, "b: c")
    after = time.time()
    entry = system.get_logs()[-1]
    assert isinstance(entry, AuditLogEntry)
    assert (entry.key, entry.message) == (key, "b: c")
    assert before - 1 <= entry.timestamp <= after + 1
    ts = repr(entry.timestamp).removesuffix(".0")
    assert str(entry) == f"[{ts}] {key}: b: c"
    assert repr(entry) == f"AuditLogEntry(timestamp={ts}, key={key!r}, message='b: c')"
    with pytest.raises(AttributeError):
        entry.key = "x"  # type: ignore[misc]  # the refusal is what is checked
    with pytest.raises(TypeError, match="^No constructor defined for AuditLogEntry$"):
        AuditLogEntry()


def test_warning_handler_calling_back_into_the_system_gets_the_borrow_error(key: str) -> None:
    system = AuditSystem(AuditRecipe(threshold_min=1))
    with warnings.catch_warnings():
        warnings.simplefilter("always")

        def show(*args: object, **kwargs: object) -> None:
            system.get_count(key)

        warnings.showwarning = show
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            system.log_fail(key)
    assert system.get_count(key) == 1


def test_threads_lose_no_write(key: str) -> None:
    system = AuditSystem(AuditRecipe(level=AuditLevel.Count))
    total = system.get_count_all()

    def work(i: int) -> None:
        own = AuditSystem(AuditRecipe(level=AuditLevel.Count))
        for _ in range(500):
            own.log_fail(f"{key}-{i}")
            own.log(key, "x")

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert system.get_count_all() == total + 4 * 1000


def test_system_can_be_subclassed(key: str) -> None:
    class Recording(AuditSystem):
        def log_fail(self, key: str, level: AuditLevel | None = None, threshold_max: int | None = None) -> None:
            self.__dict__.setdefault("seen", []).append(key)
            return super().log_fail(key, level, threshold_max)

    s = Recording(AuditRecipe(level=AuditLevel.Count), capacity=5)
    s.log_fail(key)
    assert (s.__dict__["seen"], s.get_count(key)) == ([key], 1)


# ---- the process-wide ring buffer, in fresh interpreters ----------------------------------------

RING = """
import norva_core as n
first = n.AuditSystem(capacity={capacity})
for i in range(1, 6):
    first.log("k", f"m{{i}}")
later = n.AuditSystem(capacity=10)
later.log_fail("j", n.AuditLevel.Count)
print(first.ring_buffer_len, later.ring_buffer_len, first.get_count_all(), later.get_count_all())
print([e.message for e in later.get_logs()])
"""


@pytest.mark.parametrize(
    "capacity, out",
    [
        (3, "3 3 6 6\n['m4', 'm5', 'Fail #1']\n"),
        (7, "6 6 6 6\n['m1', 'm2', 'm3', 'm4', 'm5', 'Fail #1']\n"),
        (1, "1 1 6 6\n['Fail #1']\n"),
        (0, "0 0 6 6\n[]\n"),  # keeps nothing, still counts
    ],
)
def test_ring_buffer_takes_the_first_capacity(capacity: int, out: str) -> None:
    r = run_python(RING.format(capacity=capacity))
    assert r.returncode == 0, r.stderr
    assert r.stdout == out


def test_ring_buffer_keeps_the_newest_in_order_after_wrapping() -> None:
    r = run_python(
        "import norva_core as n\n"
        "s = n.AuditSystem(capacity=4)\n"
        "for i in range(11): s.log('k', str(i))\n"
        "print([e.message for e in s.get_logs()], s.get_count_all())\n"
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout == "['7', '8', '9', '10'] 11\n"
