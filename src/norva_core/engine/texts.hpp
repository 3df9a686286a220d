// The texts of the engine, transactions, process contexts, outboxes and the conflict manager that
// Python callers, tests and logs see verbatim: docstrings, exception messages, diagnostic lines and
// reprs. Patterns are filled by text::fmt ("{}") or, where noted, by PyErr_Format. Changing one is
// a behaviour change.
#pragma once

namespace norva::engine::texts {

// ---- Contract: reproduced exactly -----------------------------------------------------------

// NorvaEngine
inline constexpr char kEngineOutboxDoc[] = "[v3.3] Expose Engine Outbox for manual flushing";
// In Transaction::finish this is the message when a serializable run has a snapshot and a
// requester name, and the engine's ConflictManager reports that name as blocked. The ConflictError
// gets an empty stale_paths list, and it is raised before any successor state is built.
inline constexpr char kVipOnly[] = "System Busy (VIP Access Only)";  // ContextError, also a ConflictError's
// Both CAS patterns are filled in the same order: the expected value first, then the value found.
inline constexpr char kStrictCasMismatch[] = "Strict CAS Mismatch: Expected {}, Found {} (Strict CAS Enabled)";
inline constexpr char kCasVersionMismatch[] =
    "CAS Version Mismatch (Conflict Detected): Expected {}, Found {} (Keys Changed)";
inline constexpr char kSchemaViolationCas[] = "Schema Violation (CAS): {}";
// The standard conversion error of execute_process_async's `tx`
inline constexpr char kTxNotTransaction[] = "argument 'tx': '{}' object cannot be converted to 'Transaction'";

// Transaction
inline constexpr char kCommitDoc[] =
    "[v3.1 Zero Trust] Commit Delta Log to Pending State\n"
    "This applies the implicit mutations (captured in shadow objects) to the "
    "pending_data/heavy buffers.";
inline constexpr char kReduceDoc[] =
    "[v3.4] Fail-fast: Transaction cannot be pickled/deepcopied.\n"
    "Prevents silent corruption if Transaction leaks into serializable paths.";
inline constexpr char kLogDeltaDoc[] = "[v3.1 Zero Trust] Log operation for Audit";
inline constexpr char kLogInternalDoc[] = "Internal: Log operation for Audit (Full)";
inline constexpr char kGetShadowDoc[] = "Internal: Get shadow copy for CoW/Tracking";
inline constexpr char kIsKnownShadowDoc[] = "[INC-013] Helper: Check if object is a tracked Shadow.";
inline constexpr char kInferShadowDeltasDoc[] = "[v3.1.2] Infer Deltas from Shadow Mutations (Differential Merging)";
inline constexpr char kBuildPendingFromDeltasDoc[] =
    "[v3.1 Delta Replay] Build pending_data from delta_log by replaying mutations";
inline constexpr char kGetShadowUpdatesDoc[] =
    "Get shadow updates keyed by root path (e.g., 'domain' -> shadow_dict)\n"
    "This extracts all modified root-level objects for committing to State.";
inline constexpr char kGetDeltaLogDoc[] = "[v3.1.2] Expose raw delta log for strict contract validation";
inline constexpr char kFlushOutboxDoc[] = "[v3.3] Manual Flush for Flux Engine / execute()";
inline constexpr char kReduceRefused[] =
    "Transaction objects cannot be pickled/deepcopied. They are transient controllers with scoped lifecycle. Use "
    "contextvars to access the active transaction.";
inline constexpr char kDeepcopyRefused[] =
    "Transaction objects cannot be deepcopied. They are transient controllers with scoped lifecycle.";
// Transaction::update raises this as ContextError when `data` fails PyDict_Check, so dict
// subclasses pass. Nothing has been merged yet when it is raised.
inline constexpr char kUpdateDataNotDict[] = "update data must be a dict";
// The data dict is checked and merged before the heavy dict. A call with a good data dict and a
// bad heavy dict therefore keeps the data merge and then raises this.
inline constexpr char kHeavyUpdateDataNotDict[] = "heavy update data must be a dict";
// Filled with the elapsed milliseconds since enter(), then write_timeout_ms. finish() raises it
// only when elapsed is strictly greater than the limit, so a run of exactly the limit still
// commits. For example, 2.5 s on the steady clock gives 2 * 1000 + 500000000 / 1000000 = 2500.
inline constexpr char kTimedOut[] = "Transaction timed out after {}ms (limit {}ms)";
// finish() passes this pattern to validate_schema for the successor state. It does so under a
// shared borrow of the engine, after the writes are applied and before anything is installed.
inline constexpr char kSchemaViolation[] = "Schema Violation: {}";
// RuntimeError of a value get_shadow cannot copy; the path is shown as kPathGiven or kNoPath
inline constexpr char kIsolationFailure[] =
    "Transaction isolation failure: cannot deepcopy object of type '{}' at path {}. Store non-copyable objects in "
    "Heavy Zone instead. Original error: {}";
// Filled with py::debug_quote of the path given to get_shadow. A heavy-zone path never reaches it,
// because such a value is returned as its own shadow without copying.
inline constexpr char kPathGiven[] = "Some({})";
inline constexpr char kNoPath[] = "None";

// ProcessContext
inline constexpr char kProcessContextDoc[] = "Ephemeral Context passed to Process";
inline constexpr char kDomainDoc[] =
    "[FIX v3.3] Explicit Domain Getter \u2014 Transaction NOT injected into SupervisorProxy.\n"
    "SupervisorProxy queries contextvars for Transaction when it needs to log or COW.";
inline constexpr char kGlobalDoc[] = "[FIX v3.3] Explicit Global Getter \u2014 same pattern as domain";
// %U takes a str object, so the attribute name given with this pattern must already be a Python
// str.
inline constexpr char kNoContextAttribute[] = "'ProcessContext' object has no attribute '%U'";  // PyErr_Format

// Outbox, OutboxCollector
inline constexpr char kOutboxAddLine[] = "DEBUG: Outbox::add topic={}\n";  // standard error, every queued message
inline constexpr char kOutboxCollectorDoc[] = "Helper to collect outbox messages in Transaction";
inline constexpr char kCollectorLenDoc[] = "[v3.3] Get current message count";
inline constexpr char kCollectorDrainDoc[] = "[v3.3] Drain all messages from the buffer for Python-side flush";

// ConflictManager, RetryDecision
inline constexpr char kConflictManagerDoc[] = "Manages conflict resolution policies (Backoff, Priority)";
inline constexpr char kReportConflictDoc[] =
    "Report a conflict failure for a process/key.\n"
    "Returns a decision on whether to retry and how long to wait.";
inline constexpr char kReportSuccessDoc[] = "Report success to reset counters.";
inline constexpr char kGetFailureCountDoc[] = "Get current failure count (Internal Diagnostic)";
inline constexpr char kIsBlockedDoc[] = "Check if action is blocked by VIP";

inline constexpr char kRetryDecisionRepr[] = "RetryDecision(retry={}, wait={}ms)";

// ---- This implementation's own messages -----------------------------------------------------

// OutboxMsg: topic and payload as their reprs (PyUnicode_FromFormat)
inline constexpr char kOutboxMsgRepr[] = "OutboxMsg(topic=%R, payload=%R)";

// NorvaEngine
inline constexpr char kEngineRepr[] = "<NorvaEngine version={} outbox={}>";
inline constexpr char kJournalNotCallable[] = "journal must be callable or None, not {}";
// finish() fills prepared.process, messages and published only when eng.journal is set. They are
// the requester name, the transaction's outbox and the signals that apply_signal produced.
inline constexpr char kSetJournalDoc[] =
    "Internal: call `journal(successor, base, changed, removed, process, messages, published)` with\n"
    "every commit before it is installed (None: no journal). What it raises fails the commit; what\n"
    "it returns besides None are newer versions of its store, installed instead (see _install_versions).";
inline constexpr char kInstallVersionsDoc[] =
    "Internal: install versions another writer committed, oldest first, each a tuple\n"
    "(version, changed, removed, signals, published) as the journal records them.";
inline constexpr char kBadVersionRow[] =
    "a version to install is a tuple (version, [(path, value), ...], [path, ...], signals, [line, ...]) "
    "whose paths are tuples ('data' or 'heavy', key, ...)";
inline constexpr char kChainMovedOn[] =
    "the state was not committed: its store holds newer versions, committed by another writer (the engine is now at "
    "version {})";
inline constexpr char kDeadLettersDoc[] = "Messages given up after their third failed delivery, oldest first";

// Transaction
inline constexpr char kRemoveDoc[] =
    "Remove the entry at `path` from the state when this transaction commits.\n"
    "A path that names nothing is left alone.";
// set_isolation changes both settings on every call. A last_writer_wins call also turns off the
// tracker's read recording and drops the history watch. `requester` is replaced even when no name
// is given.
inline constexpr char kSetIsolationDoc[] =
    "Choose how this transaction commits.\n"
    "\n"
    "'last_writer_wins' (the default) writes its changes over the state as it is at commit.\n"
    "'serializable' also records what the process reads through its proxies and guards;\n"
    "if a commit after the run's snapshot wrote any of it, the exit raises\n"
    "Transaction.ConflictError (a ContextError) naming the stale paths in its\n"
    "`stale_paths`, and commits nothing. `requester` is the name the engine's\n"
    "ConflictManager knows the run by: while another name holds priority the commit is\n"
    "refused the same way.";
inline constexpr char kNotAContextVar[] = "var must be a ContextVar, not {}";
// set_isolation compares the mode exactly, so 'Serializable' is refused. It raises this as
// ValueError before changing anything, which leaves the isolation and requester as they were.
inline constexpr char kIsolationMode[] = "isolation must be 'serializable' or 'last_writer_wins', not '{}'";
// The first field is the stale paths, each passed through display_path and single-quoted, joined
// by ", ". The second is the snapshot State's version. The same display paths, unquoted, become
// the error's stale_paths list. This check runs only once the history head has moved past the
// run's snapshot sequence.
inline constexpr char kSerializationConflict[] =
    "Serialization conflict: {} changed after version {}, which this run read";  // a ConflictError

// RuntimeError of a lock taken again by code that runs while its holder is inside
inline constexpr char kCommitReentry[] = "Commit re-entered: this thread is already committing through this engine";
// Each re-entry text is handed to py::GilLock together with the mutex it names. For example,
// finish() takes the engine's shared commit_lock with kCommitReentry, so a commit started from
// inside another on the same thread raises instead of deadlocking.
inline constexpr char kJournalReentry[] =
    "Journal re-entered: the engine's journal started a commit through the same engine";
inline constexpr char kSchemaReentry[] =
    "Schema slot re-entered: the schema's validation started a commit through the same engine";
inline constexpr char kAwaitableWorker[] =
    "the worker returned an awaitable ({}), which process_outbox cannot await: dispatch with "
    "'await engine.process_outbox_async()'";
inline constexpr char kProcessOutboxAsyncDoc[] =
    "Dispatch the engine outbox like process_outbox, awaiting what the worker returns (a coroutine "
    "function may be attached), without blocking the event loop on the engine.";
inline constexpr char kTakeOutboxDoc[] =
    "For an asynchronous dispatch: (worker, messages), the outbox's messages taken in order, or "
    "(None, []) without a worker.";
inline constexpr char kGiveBackDoc[] =
    "For an asynchronous dispatch: put undelivered messages back in front of the outbox; with failed "
    "true the first one's delivery failed (at its third failure it becomes a dead letter).";
inline constexpr char kWorkerReentry[] =
    "Worker slot re-entered: the worker called process_outbox or attach_worker of the engine dispatching to it";
inline constexpr char kAuditReentry[] = "Audit-system slot re-entered";
// get_shadow holds the cache mutex while copy.deepcopy runs, and a __deepcopy__ method may run
// Python code. is_known_shadow, shadowed and attached take the same mutex, so any of them called
// from that code raises this.
inline constexpr char kCacheReentry[] =
    "Transaction shadow cache re-entered: a deep copy made by get_shadow called back into this transaction";
// The log mutex guards appends, inference, replay, delta_paths and writes().
// build_pending_from_deltas indexes the log while for_python may run code, and it relies on
// re-entry being refused so those indexes stay valid.
inline constexpr char kLogReentry[] = "Transaction delta log re-entered while it is being read or replayed";
// The root-shadow map is filled by get_shadow, which keeps the first shadow made for each root
// key. get_shadow_updates reads it while also holding the log mutex.
inline constexpr char kRootsReentry[] = "Transaction root-shadow map re-entered";
// The path-source map is written by get_shadow, each path keeping its latest source, and copied
// out by shadowed(). Under free threading a plain process's thread may add to it concurrently.
inline constexpr char kSourcesReentry[] = "Transaction path-source map re-entered";

// functools.partial replaced by something that is not a class.
inline constexpr char kPartialNotAClass[] = "functools.partial is not a class";

// Completion of RecursionError's "maximum recursion depth exceeded"
inline constexpr char kWhileListingJournalPaths[] = " while listing the paths a commit wrote";
// Appended to RecursionError when same_value descends through lists, tuples or dicts, or when
// WriteSet::diff walks nested dicts. A guard is entered per nested container, so a list holding
// itself ends in this error rather than overflowing the stack.
inline constexpr char kWhileComparingWithState[] = " while comparing a changed container with the state";

}  // namespace norva::engine::texts
