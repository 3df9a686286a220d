"""Type stubs for the norva_core extension module."""

from types import ModuleType
import asyncio
from collections.abc import Callable, Coroutine, Generator, Iterable, Sequence
from contextvars import Context, ContextVar, Token
from typing import Any, ClassVar, Final, Literal, NoReturn, Protocol, Self, SupportsIndex, TypeAlias, TypeVar, final

from typing_extensions import disjoint_base

_T = TypeVar("_T")

__all__ = [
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

@final
class SupervisorCore:
    """SupervisorCore - The central state manager using references"""
    def __new__(cls) -> Self: ...
    def read(self, key: str) -> Any: ...
    def write(self, key: str, val: Any) -> None: ...
    def get_version(self, key: str) -> int | None: ...
    def contains(self, key: str) -> bool: ...
    def keys(self) -> list[str]: ...
    def remove(self, key: str) -> bool: ...

@final
class SupervisorProxy:
    """SupervisorProxy - The Gatekeeper for Python object access

    Unlike FrozenDict which returns copies, SupervisorProxy returns
    the original Python object while intercepting mutations."""
    def __new__(
        cls,
        target: Any,
        path: str = ...,
        read_only: bool = False,
        transaction: Any = None,
        is_shadow: bool = False,
        capabilities: int = 15,
    ) -> Self: ...
    @property
    def capabilities(self) -> int:
        """[RFC-001] Capability Bitmask"""
    @capabilities.setter
    def capabilities(self, caps: int) -> None: ...
    @property
    def read_only(self) -> bool: ...
    @property
    def supervisor_target(self) -> Any:
        """Get the underlying target (for internal use)"""
    def get(self, key: Any, default: Any = None) -> Any: ...
    def keys(self) -> Any: ...
    def values(self) -> list[Any]: ...
    def items(self) -> list[tuple[Any, Any]]: ...
    def to_dict(self) -> Any: ...
    def path(self) -> str: ...
    def is_proxy(self) -> bool: ...
    def _wrap_result(self, key_or_path: str, val: Any) -> Any: ...
    def _set_capabilities(self, caps: int) -> None: ...
    def __getnewargs__(self) -> tuple[None, str, bool, None, bool, int]: ...
    def __getstate__(self) -> tuple[Any, str, bool, bool, int]: ...
    def __setstate__(self, state: tuple[Any, ...], /) -> None: ...
    def clear(self) -> None: ...
    def pop(self, key_or_index: Any = None, default: Any = None) -> Any: ...
    def popitem(self) -> Any: ...
    def setdefault(self, key: Any, default: Any = None) -> Any: ...
    def update(self, other: Any = None, kwargs: dict[str, Any] | None = None, **kw: Any) -> None: ...
    def append(self, item: Any) -> None: ...
    def extend(self, iterable: Any) -> None: ...
    def insert(self, index: Any, item: Any) -> None: ...
    def remove(self, value: Any) -> None: ...
    def sort(
        self, kwargs: dict[str, Any] | None = None, *, key: Callable[[Any], Any] | None = None, reverse: bool = False
    ) -> None: ...
    def reverse(self) -> None: ...
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any, /) -> None: ...
    def __getitem__(self, key: Any, /) -> Any: ...
    def __setitem__(self, key: Any, value: Any, /) -> None: ...
    def __len__(self) -> int: ...
    def __contains__(self, key: object, /) -> bool: ...
    def __iter__(self) -> Any: ...
    def __reversed__(self) -> Any: ...
    def __eq__(self, other: object, /) -> Any: ...
    def __ne__(self, other: object, /) -> Any: ...
    def __or__(self, other: Any, /) -> Any: ...
    def __ror__(self, other: Any, /) -> Any: ...
    def __ior__(self, other: Any, /) -> Self: ...
    def __add__(self, other: Any, /) -> Any: ...
    def __radd__(self, other: Any, /) -> Any: ...
    def __iadd__(self, other: Any, /) -> Self: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

# What a zone of the state reads as: a proxy over its value, or None when the state has no such
# zone. The `| Any` lets attribute and
# item access type-check without a `None` check first, while a check for None stays allowed.
_Zone: TypeAlias = SupervisorProxy | Any

class _Schema(Protocol):
    def model_validate(self, obj: dict[str, Any], /) -> Any: ...

# The journal of NorvaEngine._set_journal: (successor, base, changed, removed, process, messages,
# published), paths being tuples ("data" | "heavy", key or list position, ...). It returns None,
# or the newer versions of its store (_VersionRow) to install instead.
_VersionRow: TypeAlias = tuple[
    int, list[tuple[tuple[Any, ...], Any]], list[tuple[Any, ...]], dict[str, str], list[str]
]
_Journal: TypeAlias = Callable[
    [
        State,
        State,
        list[tuple[tuple[Any, ...], Any]] | None,
        list[tuple[Any, ...]] | None,
        str | None,
        list[OutboxMsg],
        list[str],
    ],
    list[_VersionRow] | None,
]

@disjoint_base
class NorvaEngine:
    def __new__(cls) -> Self: ...
    @property
    def state(self) -> State: ...
    @property
    def outbox(self) -> OutboxCollector:
        """[v3.3] Expose Engine Outbox for manual flushing"""
    @property
    def dead_letters(self) -> OutboxCollector:
        """Messages given up after their third failed delivery, oldest first"""
    def set_audit_system(self, audit: Any) -> None: ...
    def set_strict_guards(self, enabled: bool) -> None: ...
    def set_strict_cas(self, enabled: bool) -> None: ...
    def set_schema(self, schema: _Schema | None) -> None: ...
    def report_conflict(self, process_name: str) -> RetryDecision: ...
    def report_success(self, process_name: str) -> None: ...
    def transaction(self, write_timeout_ms: int = 5000) -> Transaction: ...
    def commit_state(self, state: State) -> None: ...
    def _set_journal(self, journal: _Journal | None) -> None:
        """Internal: call `journal(successor, base, changed, removed, process, messages, published)` with
        every commit before it is installed (None: no journal). What it raises fails the commit; what
        it returns besides None are newer versions of its store, installed instead (see _install_versions)."""
    def _install_versions(self, rows: Iterable[_VersionRow]) -> None:
        """Internal: install versions another writer committed, oldest first, each a tuple
        (version, changed, removed, signals, published) as the journal records them."""
    def attach_worker(self, worker: Callable[[OutboxMsg], object] | None) -> None: ...
    def process_outbox(self) -> None: ...
    def process_outbox_async(self) -> Coroutine[Any, Any, None]:
        """Dispatch the engine outbox like process_outbox, awaiting what the worker returns (a coroutine function may be attached), without blocking the event loop on the engine."""
    def _take_outbox(self) -> tuple[Callable[[OutboxMsg], object] | None, list[OutboxMsg]]:
        """For an asynchronous dispatch: (worker, messages), the outbox's messages taken in order, or (None, []) without a worker."""
    def _give_back(self, messages: Sequence[OutboxMsg], failed: bool) -> None:
        """For an asynchronous dispatch: put undelivered messages back in front of the outbox; with failed true the first one's delivery failed (at its third failure it becomes a dead letter)."""
    def compare_and_swap(
        self,
        expected_version: int,
        data: dict[str, Any] | None = None,
        heavy: dict[str, Any] | None = None,
        signal: Any = None,
        requester: str | None = None,
    ) -> None: ...
    def execute_process_async(
        self, name: str, func: Callable[[ProcessContext], Any], tx: Transaction | None = None
    ) -> Any: ...
    # The road of norva.run_process: how it calls a process (0 plain, 1 coroutine function, 2 a
    # callable whose __call__ is one), and one attempt of a coroutine process on the loop, up to
    # the end of its first step: (None, None, None, result, begun) when it ended and committed
    # there, else (tx, token, the suspended coroutine or None, what it yielded or the awaitable
    # it returned, begun); begun is time.monotonic() of the call.
    @staticmethod
    def _process_kind(func: object) -> int: ...
    def _attempt(
        self,
        func: Callable[[ProcessContext], Any],
        name: str,
        write_timeout_ms: int,
        isolation: str,
        var: ContextVar[Transaction | None],
    ) -> tuple[
        Transaction | None, Token[Transaction | None] | None, Coroutine[Any, Any, Any] | None, Any, float
    ]: ...

class _ConflictError(ContextError):
    stale_paths: list[str]

@final
class Transaction:
    ConflictError: ClassVar[type[_ConflictError]]
    def __new__(cls, engine: NorvaEngine | None = None, write_timeout_ms: int = 5000) -> Self: ...
    def __enter__(self) -> Self: ...
    def __exit__(self, _exc_type: Any = None, _exc_value: Any = None, _traceback: Any = None) -> None: ...
    def commit(self) -> None:
        """[v3.1 Zero Trust] Commit Delta Log to Pending State
        This applies the implicit mutations (captured in shadow objects) to the pending_data/heavy buffers."""
    def update(
        self, data: dict[str, Any] | None = None, heavy: dict[str, Any] | None = None, signal: Any = None
    ) -> None: ...
    def __reduce__(self) -> NoReturn:  # type: ignore[override]
        """[v3.4] Fail-fast: Transaction cannot be pickled/deepcopied.
        Prevents silent corruption if Transaction leaks into serializable paths."""
    def __deepcopy__(self, _memo: Any) -> NoReturn: ...
    def log_delta(self, path: str, old_val: Any = None, new_val: Any = None) -> None:
        """[v3.1 Zero Trust] Log operation for Audit"""
    def log_internal(
        self,
        _path: str,
        _op: str,
        _new_val: Any = None,
        _old_val: Any = None,
        _obj_ref: Any = None,
        _key: str | None = None,
    ) -> None:
        """Internal: Log operation for Audit (Full)"""
    def get_shadow(self, val: _T, path: str | None = None) -> _T:
        """Internal: Get shadow copy for CoW/Tracking"""
    def is_known_shadow(self, obj: Any) -> bool:
        """[INC-013] Helper: Check if object is a tracked Shadow."""
    def infer_shadow_deltas(self) -> None:
        """[v3.1.2] Infer Deltas from Shadow Mutations (Differential Merging)"""
    def build_pending_from_deltas(self) -> dict[str, Any]:
        """[v3.1 Delta Replay] Build pending_data from delta_log by replaying mutations"""
    def get_shadow_updates(self) -> dict[str, Any]:
        """Get shadow updates keyed by root path (e.g., 'domain' -> shadow_dict)
        This extracts all modified root-level objects for committing to State."""
    def get_delta_log(self) -> list[str]:
        """[v3.1.2] Expose raw delta log for strict contract validation"""
    def flush_outbox(self) -> None:
        """[v3.3] Manual Flush for Flux Engine / execute()"""
    def remove(self, path: str) -> None:
        """Remove the entry at `path` from the state when this transaction commits.
        A path that names nothing is left alone."""
    def set_isolation(self, mode: Literal["serializable", "last_writer_wins"], requester: str | None = None) -> None:
        """Choose how this transaction commits."""
    @property
    def isolation(self) -> str: ...
    @property
    def write_timeout_ms(self) -> int: ...
    @property
    def pending_data(self) -> dict[str, Any]: ...
    @property
    def pending_heavy(self) -> dict[str, Any]: ...
    @property
    def pending_signal(self) -> list[Any]: ...
    @property
    def outbox(self) -> OutboxCollector: ...

@final
class OutboxCollector:
    """Helper to collect outbox messages in Transaction"""
    def add(self, msg: OutboxMsg) -> None: ...
    def len(self) -> int:
        """[v3.3] Get current message count"""
    def drain(self) -> list[OutboxMsg]:
        """[v3.3] Drain all messages from the buffer for Python-side flush"""

class WriteTimeoutError(TimeoutError): ...

_Executor: TypeAlias = Callable[[str], object]
_Observer: TypeAlias = Callable[[FSMState, FSMState], object]
_StepOutline: TypeAlias = (
    tuple[Literal["Process"], str]
    | tuple[Literal["While"], str, list[_StepOutline]]
    | tuple[Literal["If"], str, list[_StepOutline], list[_StepOutline]]
    | tuple[Literal["Run"], list[_StepOutline]]
    | tuple[Literal["Parallel"], list[tuple[str | None, list[_StepOutline]]], bool]
    | tuple[Literal["Map"], str, str, list[_StepOutline], int, bool]
    | tuple[Literal["Wait"], str, str | None, float | None, list[_StepOutline]]
)

@disjoint_base
class WorkflowEngine:
    def __new__(cls, yaml_config: str, max_ops: int = 10000, debug: bool = False) -> Self: ...
    def execute(self, ctx: dict[str, Any], executor: _Executor) -> list[str]:
        """Execute the workflow using the provided executor callback.

        Args:
            ctx: Context for condition evaluation (e.g., {"domain": ..., "global": ...})
            executor: Callable that executes a process by name

        Returns:
            List of executed process names (for debugging/logging)"""
    def execute_async(self, ctx: dict[str, Any], executor: _Executor) -> Coroutine[Any, Any, list[str]]:
        """Execute the workflow asynchronously.
        Wraps the synchronous execution in a thread (asyncio.to_thread) to avoid blocking the event loop.
        Handles FSM state transitions correctly for async steps by blocking the worker thread."""
    def add_state_observer(self, callback: _Observer) -> None:
        """Add an observer callback for state changes.
        Callback signature: (old_state, new_state) -> None"""
    def simulate(self, ctx: dict[str, Any]) -> list[str]:
        """Legacy method for backward compatibility with existing tests.
        Returns the simulated execution path without actually executing."""
    def _outline(
        self,
        graph: bool = True,
    ) -> (
        tuple[Literal["steps"], list[_StepOutline]]
        | tuple[Literal["nodes"], str, list[tuple[str, list[tuple[str | None, str]]]]]
    ):
        """Internal: the shape of the workflow, for drawing it: the `nodes` graph when
        there is one and `graph` is true, otherwise the steps.
        ("steps", [("Process", name) | ("While", condition, steps) |
        ("If", condition, then_steps, else_steps) | ("Run", steps) |
        ("Parallel", [(name | None, steps), ...], keep_going) |
        ("Map", over, as_name, steps, max_concurrency, keep_going) |
        ("Wait", name, prompt | None, timeout | None, on_timeout_steps), ...]) or
        ("nodes", start, [(name, [(condition | "else" | None, target), ...]), ...])."""
    def _document(self) -> dict[str, Any]:
        """Internal: what a host checks before running the workflow, as a dict:
        kind (of the document), keys ([(key, (line, column)), ...] at the top level),
        steps (the kind of the `steps` value, None when absent), marks ((line, column)
        of every step, in the order of _outline(graph=False), a parallel step's branches
        included), step_keys (each such step's mapping keys as [(key, (line, column)), ...]),
        nodes ({name: (line, column)}) and node_keys ({name: [(key, (line, column)), ...]})."""
    @property
    def fsm_state(self) -> FSMState:
        """Get current FSM state."""
    @property
    def state(self) -> FSMState:
        """Alias for fsm_state (for test compatibility)."""
    @property
    def state_history(self) -> list[FSMState]:
        """Get state transition history."""

@final
class FSMState:
    """FSM State for Workflow execution tracking.
    Supports: Pending -> Running -> WaitingIO -> Complete/Failed"""
    Pending: ClassVar[FSMState]
    Running: ClassVar[FSMState]
    WaitingIO: ClassVar[FSMState]
    Complete: ClassVar[FSMState]
    Failed: ClassVar[FSMState]
    def __int__(self) -> int: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...

@final
class SignalHub:
    def __new__(cls) -> Self: ...
    def publish(self, msg: str) -> int: ...
    def subscribe(self) -> SignalReceiver: ...

@final
class SignalReceiver:
    def recv(self) -> str:
        """Blocking receive. intended to be called via asyncio.to_thread()"""
    def recv_async(self) -> asyncio.Future[str] | _ReceivedSignal:
        """Non-blocking async receive. Returns Python awaitable that can be cancelled."""
    def __aiter__(self) -> Self: ...
    def __anext__(self) -> asyncio.Future[str] | _ReceivedSignal: ...

# norva_core.ReceivedSignal: what recv_async() returns when a message is waiting, a future (in
# asyncio's duck-typed sense) that is done already; not importable from the module.
@final
class _ReceivedSignal:
    _asyncio_future_blocking: bool
    def __await__(self) -> Generator[Any, None, str]: ...
    def __iter__(self) -> Generator[Any, None, str]: ...
    def __next__(self) -> Any: ...
    def result(self) -> str: ...
    def exception(self) -> BaseException | None: ...
    def done(self) -> bool: ...
    def cancelled(self) -> bool: ...
    def cancel(self, msg: Any | None = None) -> bool: ...
    def get_loop(self) -> asyncio.AbstractEventLoop: ...
    def add_done_callback(
        self, fn: Callable[[_ReceivedSignal], object], *, context: Context | None = None
    ) -> None: ...
    def remove_done_callback(self, fn: Callable[[_ReceivedSignal], object]) -> int: ...
    def set_result(self, result: object) -> NoReturn: ...
    def set_exception(self, exception: object) -> NoReturn: ...

@disjoint_base
class State:
    """Norva v3 Immutable State"""
    def __new__(
        cls,
        data: dict[str, Any] | None = None,
        heavy: dict[str, Any] | None = None,
        signal: Any = None,
        version: int = 1,
        meta_capacity: int = 1000,
    ) -> Self: ...
    def update(self, data: Any = None, heavy: Any = None, signal: Any = None) -> State: ...
    def log_meta(self, key: str, message: str) -> None:
        """Log a system event to the Meta Zone Ring Buffer."""
    def get_meta_logs(self) -> list[MetaLogEntry]:
        """Retrieve persistent meta logs (shared across state versions)."""
    def restrict_view(self) -> State: ...
    def domain_proxy(self, read_only: bool | None = None) -> SupervisorProxy | None:
        """v3.1: Returns domain wrapped in SupervisorProxy (preserves PyObject idiomatics)"""
    @property
    def version(self) -> int: ...
    @property
    def data(self) -> FrozenDict: ...
    @property
    def heavy(self) -> FrozenDict: ...
    @property
    def signals(self) -> FrozenDict: ...
    @property
    def signal(self) -> SignalHub: ...
    @property
    def domain(self) -> _Zone: ...
    @property
    def meta(self) -> list[MetaLogEntry]: ...
    # `global` is a keyword: read it with getattr(state, "global").
    def __getattr__(self, name: str) -> Any: ...

@final
class ProcessContext:
    """Ephemeral Context passed to Process"""
    def __new__(cls, state: State, local: dict[str, Any], tx: Transaction | None = None) -> Self: ...
    @property
    def state(self) -> State: ...
    @property
    def local(self) -> dict[str, Any]: ...
    @property
    def outbox(self) -> _Outbox: ...
    @property
    def tx(self) -> Transaction | None: ...
    @property
    def transaction(self) -> Transaction | None: ...
    @property
    def domain(self) -> _Zone:
        """[FIX v3.3] Explicit Domain Getter — Transaction NOT injected into SupervisorProxy.
        SupervisorProxy queries contextvars for Transaction when it needs to log or COW."""
    @property
    def domain_ctx(self) -> _Zone: ...
    @property
    def global_ctx(self) -> _Zone: ...
    # `global` is a keyword: read it with getattr(ctx, "global"). Other names fall through to the state.
    def __getattr__(self, name: str) -> Any: ...

# norva_core.Outbox: handed out by ProcessContext.outbox, not importable from the module.
@final
class _Outbox:
    def __new__(cls) -> Self: ...
    def add(self, msg: OutboxMsg) -> None: ...
    @property
    def messages(self) -> list[OutboxMsg]: ...

@disjoint_base
class FrozenDict:
    def __new__(cls, data: dict[Any, Any]) -> Self: ...
    def get(self, key: Any, default: Any = None) -> Any: ...
    def keys(self) -> list[Any]: ...
    def values(self) -> list[Any]: ...
    def items(self) -> list[tuple[Any, Any]]: ...
    def to_dict(self) -> dict[Any, Any]: ...
    def __deepcopy__(self, memo: Any, /) -> FrozenDict: ...
    def __copy__(self) -> Self: ...
    def __len__(self) -> int: ...
    def __contains__(self, key: object, /) -> bool: ...
    def __getitem__(self, key: Any, /) -> Any: ...
    def __setitem__(self, key: Any, value: Any, /) -> None: ...
    def __delitem__(self, key: Any, /) -> None: ...
    def __getattr__(self, name: str) -> Any: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class OutboxMsg:
    def __new__(cls, topic: str, payload: Any) -> Self: ...
    @property
    def topic(self) -> str: ...
    @property
    def payload(self) -> Any: ...

@final
class MetaLogEntry:
    @property
    def timestamp(self) -> float: ...
    @property
    def key(self) -> str: ...
    @property
    def message(self) -> str: ...
    def __copy__(self) -> Self: ...
    def __deepcopy__(self, memo: Any, /) -> Self: ...

class ContextError(Exception): ...

@disjoint_base
class ContextGuard:
    def __new__(
        cls,
        target: Any,
        inputs: Iterable[str],
        outputs: Iterable[str],
        path_prefix: str | None = None,
        tx: Any = None,
        is_admin: bool = False,
        strict_guards: bool = False,
    ) -> Self: ...
    def log(self, message: str) -> None: ...
    def _elevate(self, enabled: bool) -> None: ...
    @property
    def outbox(self) -> Any: ...
    @property
    def policy_id(self) -> int: ...
    @property
    def _target(self) -> Any: ...
    def __getattr__(self, name: str) -> Any: ...
    def __setattr__(self, name: str, value: Any, /) -> None: ...
    def __getitem__(self, key: Any, /) -> Any: ...
    def __setitem__(self, key: Any, value: Any, /) -> None: ...
    def __iter__(self) -> Any: ...
    def __contains__(self, key: object, /) -> bool: ...

def register_physics_override(path: str, caps: int) -> None: ...
def clear_physics_overrides() -> None: ...
def _restore_state(
    cls: type[State] | None,
    data: dict[str, Any],
    heavy: dict[str, Any],
    signals: dict[str, str],
    version: int,
    meta_capacity: int,
) -> State:
    """Internal: the State a pickle keeps (a chain of its own; its signals published to no one)."""
def _set_diagnostics(enabled: bool) -> bool:
    """Internal: turn the module's diagnostic lines (the import banner, DEBUG: Outbox::add) on or off
    for the whole process; returns whether they were on. Use norva.quiet()."""
def _version_sum(
    chain: object, version: object, prev: object, time: object, process: object, tag: object, delta: bytes | memoryview
) -> int:
    """Internal: the checksum of a stored version's record (norva.store.sql.version_sum)."""
def _json_members(
    text: bytes | memoryview, paths: Sequence[Sequence[str]]
) -> list[tuple[int, int] | None] | None:
    """Internal: the byte spans of the values at ``paths`` in a JSON text, or None where the whole
    text must be decoded to answer (norva.store.between)."""
def _set_host_variable(variable: ContextVar[Any] | None) -> ContextVar[Any] | None:
    """Internal: the host package hands over its context variable of the running transaction
    (norva.guards._current_tx) once, when that module is imported; None withdraws it. Returns the
    variable handed over before, or None."""

@final
class ConfigLoader:
    @staticmethod
    def load_from_string(content: str) -> None: ...

class SchemaViolationError(Exception): ...

@disjoint_base
class AuditSystem:
    def __new__(cls, recipe: AuditRecipe | None = None, capacity: int = 1000) -> Self: ...
    def log_fail(self, key: str, level: AuditLevel | None = None, threshold_max: int | None = None) -> None:
        """Log a failure event. Behavior depends on AuditLevel.
        Can override global level and threshold per-call."""
    def log_success(self, key: str) -> None:
        """Log a success event. Resets counter if configured."""
    def get_count(self, key: str) -> int:
        """Get current count for a key."""
    def get_count_all(self) -> int:
        """Get total count across all keys."""
    def log(self, key: str, message: str) -> None:
        """Log a general event to ring buffer."""
    def get_logs(self) -> list[AuditLogEntry]:
        """Get all logs from ring buffer."""
    @property
    def ring_buffer_len(self) -> int:
        """Get number of logs in buffer."""

@final
class AuditRecipe:
    def __new__(
        cls,
        level: AuditLevel | None = None,
        threshold_max: int = 3,
        threshold_min: int = 0,
        reset_on_success: bool = True,
    ) -> Self: ...
    @property
    def level(self) -> AuditLevel: ...
    @level.setter
    def level(self, value: AuditLevel) -> None: ...
    @property
    def threshold_max(self) -> int: ...
    @threshold_max.setter
    def threshold_max(self, value: int) -> None: ...
    @property
    def threshold_min(self) -> int: ...
    @threshold_min.setter
    def threshold_min(self, value: int) -> None: ...
    @property
    def reset_on_success(self) -> bool: ...
    @reset_on_success.setter
    def reset_on_success(self, value: bool) -> None: ...

@final
class AuditLevel:
    """Audit Level per MIGRATION_AUDIT.md
    - S (Stop): Immediate halt on first failure
    - A (Abort): Cancel current operation, allow retry
    - B (Block): Block after threshold exceeded
    - C (Count): Count only, never block"""
    Stop: ClassVar[AuditLevel]
    Abort: ClassVar[AuditLevel]
    Block: ClassVar[AuditLevel]
    Count: ClassVar[AuditLevel]
    def __int__(self) -> int: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...

@final
class AuditLogEntry:
    @property
    def key(self) -> str: ...
    @property
    def message(self) -> str: ...
    @property
    def timestamp(self) -> float: ...

class AuditBlockError(RuntimeError): ...
class AuditAbortError(RuntimeError): ...
class AuditStopError(RuntimeError): ...
class AuditWarning(UserWarning): ...

@final
class ConflictManager:
    """Manages conflict resolution policies (Backoff, Priority)"""
    def __new__(cls, max_retries: int = 5, base_backoff_ms: int = 2) -> Self: ...
    def report_conflict(self, key: str) -> RetryDecision:
        """Report a conflict failure for a process/key.
        Returns a decision on whether to retry and how long to wait."""
    def report_success(self, key: str) -> None:
        """Report success to reset counters."""
    def get_failure_count(self, key: str) -> int:
        """Get current failure count (Internal Diagnostic)"""
    def is_blocked(self, requester: str | None = None) -> bool:
        """Check if action is blocked by VIP"""

@final
class RetryDecision:
    @property
    def should_retry(self) -> bool: ...
    @property
    def wait_ms(self) -> int: ...
    def __copy__(self) -> Self: ...
    def __deepcopy__(self, memo: Any, /) -> Self: ...

class _ShmModule(ModuleType):
    BufferDescriptor: type[_BufferDescriptor]
    MemoryRegistry: type[_MemoryRegistry]

@final
class _BufferDescriptor:
    """BufferDescriptor: The "Passport" for Zero-Copy Data.
    Contains metadata needed for Python to reconstruct a memoryview."""
    def __new__(cls, name: str, size: int, shape: Sequence[SupportsIndex], dtype: str) -> Self: ...
    @property
    def name(self) -> str: ...
    @property
    def size(self) -> int: ...
    @property
    def shape(self) -> list[int]: ...
    @property
    def dtype(self) -> str: ...

@final
class _MemoryRegistry:
    def __new__(cls, session_id: str) -> Self: ...
    def log_allocation(self, name: str, size: int) -> None: ...
    def scan_zombies(self) -> None: ...
    def cleanup(self) -> None: ...

shm: Final[_ShmModule]
