"""What importing the extension does: banner, registration order, names, flags, re-import."""

import asyncio
import gc
import subprocess
import sys
import sysconfig

import pytest

import norva
import norva_core
from tests.conftest import run_python

# Registration order of the names this build registers (later rows fill in between as they land).
REGISTERED = [
    "SupervisorCore",
    "SupervisorProxy",
    "NorvaEngine",
    "Transaction",
    "OutboxCollector",
    "WriteTimeoutError",
    "WorkflowEngine",
    "FSMState",
    "SignalHub",
    "SignalReceiver",
    "State",
    "ProcessContext",
    "FrozenDict",
    "OutboxMsg",
    "MetaLogEntry",
    "ContextError",
    "ContextGuard",
    "register_physics_override",
    "clear_physics_overrides",
    "ConfigLoader",
    "SchemaViolationError",
    "AuditSystem",
    "AuditRecipe",
    "AuditLevel",
    "AuditLogEntry",
    "AuditBlockError",
    "AuditAbortError",
    "AuditStopError",
    "AuditWarning",
    "ConflictManager",
    "RetryDecision",
    "shm",
]


def test_import_prints_one_banner_and_nothing_else(banner: str) -> None:
    r = run_python("import norva_core")
    assert r.returncode == 0, r.stderr
    assert r.stderr == banner
    assert r.stdout == ""


@pytest.mark.parametrize("site", [True, False], ids=["site", "no-site"])
def test_import_imports_no_module_and_registers_the_proxy_faces_on_first_use(site: bool) -> None:
    # Without the site module not even _collections_abc is loaded when norva_core is imported:
    # the proxies then become Mappings and Sequences once collections.abc is imported.
    code = (
        f"import sys\n"
        f"sys.path[:0] = {sys.path!r}\n"
        "before = set(sys.modules)\n"
        "import norva_core\n"
        "print(sorted(set(sys.modules) - before))\n"
        "P = norva_core.SupervisorProxy\n"
        "p, q = P({'a': 1}), P([1])\n"
        "print(p.__class__.__name__, q.__class__.__name__)\n"
        "import collections.abc as c\n"
        "print(isinstance(p, c.MutableMapping), isinstance(q, c.MutableSequence), isinstance(q, c.Mapping))\n"
        "print(isinstance(P(1), c.Mapping), isinstance(P(1), c.Sequence))\n"
    )
    flags = [] if site else ["-S"]
    r = subprocess.run([sys.executable, *flags, "-c", code], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "['norva_core']\nSupervisorProxy SupervisorProxy\nTrue True False\nFalse False\n"


def test_reimport_is_silent_and_publishes_the_same_objects(banner: str) -> None:
    # A new module object, the process's one set of classes, exception types and functions.
    r = run_python(
        "import sys, gc, norva_core as a\n"
        "del sys.modules['norva_core']\n"
        "import norva_core as b\n"
        "print(a is b, a.__all__ == b.__all__, all(getattr(a, n) is getattr(b, n) for n in a.__all__))\n"
        "del a, sys.modules['norva_core']; gc.collect()\n"
        "print(b.State(data={'k': 1}).data['k'], b.ContextError.__module__)\n"
    )
    assert r.returncode == 0, r.stderr
    assert r.stderr == banner
    assert r.stdout == "False True True\n1 norva.structures\n"


def test_the_module_holds_what_it_publishes_and_what_it_made_on_first_use() -> None:
    # The collector sees both from the module object: every published class and function, and the
    # list of objects made once on first use (asyncio, which runs a plain function's process).
    engine = norva_core.NorvaEngine()
    engine.commit_state(norva_core.State(data={}, version=1))
    asyncio.run(norva.run_process(engine, "p", lambda ctx: None))
    referents = gc.get_referents(norva_core)
    assert all(any(o is getattr(norva_core, n) for o in referents) for n in norva_core.__all__)
    (kept,) = [o for o in referents if type(o) is list]
    assert any(o is asyncio for o in kept)


def test_all_lists_registered_names_in_order() -> None:
    assert norva_core.__all__ == REGISTERED
    assert "Outbox" not in dir(norva_core)
    assert norva_core.__doc__ and "\n" not in norva_core.__doc__


@pytest.mark.parametrize(
    "name, module, base",
    [
        ("WriteTimeoutError", "norva_core", TimeoutError),
        ("ContextError", "norva.structures", Exception),
        ("SchemaViolationError", "norva.config", Exception),
        ("AuditBlockError", "norva_core", RuntimeError),
        ("AuditAbortError", "norva_core", RuntimeError),
        ("AuditStopError", "norva_core", RuntimeError),
        ("AuditWarning", "norva_core", UserWarning),
    ],
)
def test_exception_types(name: str, module: str, base: type[Exception]) -> None:
    exc = getattr(norva_core, name)
    assert exc.__name__ == name
    assert exc.__module__ == module
    assert exc.__bases__ == (base,)
    assert exc.__doc__ is None
    with pytest.raises(exc):
        raise exc("x")


def test_audit_warning_is_not_a_runtime_error() -> None:
    assert not issubclass(norva_core.AuditWarning, RuntimeError)


def test_host_package_names_resolve_to_the_module_types() -> None:
    import norva.config
    import norva.guards
    import norva.structures

    assert norva.structures.ContextError is norva_core.ContextError
    assert norva.config.SchemaViolationError is norva_core.SchemaViolationError
    assert norva.guards._current_tx.get() is None


@pytest.mark.parametrize(
    "cls, qualified, subclassable",
    [
        (norva_core.SupervisorCore, True, False),
        (norva_core.NorvaEngine, True, True),
        (norva_core.Transaction, True, False),
        (norva_core.OutboxCollector, True, False),
        (norva_core.OutboxMsg, True, False),
        (norva_core.ConflictManager, True, False),
        (norva_core.RetryDecision, True, False),
        (norva_core.ConfigLoader, True, False),
        (norva_core.WorkflowEngine, False, True),
        (norva_core.FSMState, True, False),
        (norva_core.ProcessContext, True, False),
        (norva_core.ContextGuard, False, True),
        (norva_core.AuditSystem, True, True),
        (norva_core.AuditRecipe, True, False),
        (norva_core.AuditLevel, True, False),
        (norva_core.AuditLogEntry, True, False),
        (norva_core.shm.BufferDescriptor, False, False),
        (norva_core.shm.MemoryRegistry, False, False),
    ],
)
def test_class_names_and_flags(cls: type, qualified: bool, subclassable: bool) -> None:
    if qualified:
        assert cls.__module__ == "norva_core"
    else:
        assert not hasattr(cls, "__module__")
        assert repr(cls) == f"<class '{cls.__name__}'>"
    if subclassable:
        type("Sub", (cls,), {})
    else:
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    with pytest.raises(TypeError):
        cls.some_new_attribute = 1  # type: ignore[attr-defined]  # the refusal is what is checked: the classes themselves are immutable


def test_instances_have_no_dict() -> None:
    for obj in (norva_core.SupervisorCore(), norva_core.shm.BufferDescriptor("b", 1, [1], "u8")):
        assert not hasattr(obj, "__dict__")
        with pytest.raises(AttributeError):
            obj.anything = 1  # type: ignore[union-attr]  # the refusal is what is checked


def test_shm_submodule() -> None:
    shm = norva_core.shm
    assert shm.__name__ == "shm"
    assert shm.__doc__ is None
    assert [n for n in vars(shm) if not n.startswith("__")] == ["BufferDescriptor", "MemoryRegistry"]
    assert "norva_core.shm" not in sys.modules
    r = run_python("import norva_core.shm")
    assert "ModuleNotFoundError" in r.stderr


def test_norva_shm_shares_the_class_and_prints_no_banner(banner: str) -> None:
    r = run_python(
        "import norva_shm\n"
        "print(norva_shm.__doc__, [n for n in dir(norva_shm) if not n.startswith('__')])\n"
        "import norva_core\n"
        "print(norva_shm.BufferDescriptor is norva_core.shm.BufferDescriptor)\n"
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout == "Exposed Python Module ['BufferDescriptor']\nTrue\n"
    assert r.stderr == banner  # printed by the later norva_core import only


def test_subinterpreter_import_fails() -> None:
    # A legacy (shared-GIL) subinterpreter reaches the module's own refusal; newer Pythons refuse
    # single-phase modules in isolated ones before the module is asked.
    r = run_python(
        "import norva_core\n"
        "try:\n"
        "    import _interpreters as interpreters\n"
        "    iid = interpreters.create(interpreters.new_config('legacy'))\n"
        "except ImportError:\n"
        "    import _xxsubinterpreters as interpreters\n"
        "    try:\n"
        "        iid = interpreters.create(isolated=False)\n"
        "    except TypeError:\n"
        "        iid = interpreters.create()\n"
        "try:\n"
        "    failure = interpreters.run_string(iid, 'import norva_core')\n"
        "except Exception as e:\n"
        "    failure = e\n"
        "print(getattr(failure, 'formatted', failure))\n"
    )
    assert r.returncode == 0, r.stderr
    assert "ImportError" in r.stdout
    assert r.stdout.endswith(refusal_text("norva_core") + "\n")


def refusal_text(module: str) -> str:
    """How importing ``module`` in a subinterpreter is refused: by the module itself, except on a
    free-threaded build, which refuses single-phase modules in every subinterpreter before the
    module is asked."""
    if sysconfig.get_config_var("Py_GIL_DISABLED"):
        return f"module {module} does not support loading in subinterpreters"
    return f"{module}: subinterpreters are not supported"


@pytest.mark.parametrize("module", ["norva_core", "norva_shm"])
def test_subinterpreter_importing_first_leaves_the_main_import_working(module: str, banner: str) -> None:
    # The subinterpreter is refused whichever interpreter comes first; on 3.11 and 3.12 it runs
    # the module's init itself, and once decided the process for the main interpreter.
    r = run_python(
        "try:\n"
        "    import _interpreters as interpreters\n"
        "    iid = interpreters.create(interpreters.new_config('legacy'))\n"
        "except ImportError:\n"
        "    import _xxsubinterpreters as interpreters\n"
        "    try:\n"
        "        iid = interpreters.create(isolated=False)\n"
        "    except TypeError:\n"
        "        iid = interpreters.create()\n"
        "try:\n"
        f"    failure = interpreters.run_string(iid, 'import {module}')\n"
        "except Exception as e:\n"
        "    failure = e\n"
        "print(getattr(failure, 'formatted', failure))\n"
        f"import {module}\n"
        f"print({module}.__name__, {module}.__dict__.get('BufferDescriptor', {module}.__dict__.get('State')))\n"
    )
    assert r.returncode == 0, r.stderr
    refusal, main_import = r.stdout.splitlines()
    assert "ImportError" in refusal and refusal.endswith(refusal_text(module))
    expected = {"norva_core": "norva_core <class 'State'>", "norva_shm": "norva_shm <class 'BufferDescriptor'>"}
    assert main_import == expected[module]
    assert r.stderr == (banner if module == "norva_core" else "")  # the banner of the main import
