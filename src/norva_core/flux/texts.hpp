// The texts of the flux workflow language that Python callers, tests and logs see verbatim:
// docstrings, exception messages, reprs and the [FLUX-WARN] and [FLUX-DEBUG] lines on standard
// error, as text::fmt patterns ("{}"). Changing one is a behaviour change.
#pragma once

namespace norva::flux::texts {

// ---- Contract: reproduced exactly -----------------------------------------------------------

// WorkflowEngine
inline constexpr char kExecuteDoc[] =
    "Execute the workflow using the provided executor callback.\n"
    "\n"
    "Args:\n"
    "    ctx: Context for condition evaluation (e.g., {\"domain\": ..., \"global\": ...})\n"
    "    executor: Callable that executes a process by name\n"
    "\n"
    "Returns:\n"
    "    List of executed process names (for debugging/logging)";
// This and the following docstrings are the text Python shows for the WorkflowEngine members; like
// every constant here, a change is visible to callers.
inline constexpr char kExecuteAsyncDoc[] =
    "Execute the workflow asynchronously.\n"
    "Wraps the synchronous execution in a thread (asyncio.to_thread) to avoid blocking the event loop.\n"
    "Handles FSM state transitions correctly for async steps by blocking the worker thread.";
inline constexpr char kAddStateObserverDoc[] =
    "Add an observer callback for state changes.\n"
    "Callback signature: (old_state, new_state) -> None";
inline constexpr char kSimulateDoc[] =
    "Legacy method for backward compatibility with existing tests.\n"
    "Returns the simulated execution path without actually executing.";
inline constexpr char kFsmStatePropertyDoc[] = "Get current FSM state.";
inline constexpr char kStateAliasDoc[] = "Alias for fsm_state (for test compatibility).";
inline constexpr char kStateHistoryDoc[] = "Get state transition history.";
// ValueError of a text that is no workflow, filled with the reader's description or a step error
inline constexpr char kInvalidYaml[] = "Invalid YAML: {}";
// Like every {} pattern here, it is filled through text::fmt, with placeholders replaced in order.
inline constexpr char kParseError[] = "Parse error: {}";
// The {} takes the number of operations that was exceeded.
inline constexpr char kSafetyTrip[] = "Flux Safety Trip: Exceeded {} operations. Check for infinite loops.";
inline constexpr char kMissingLoop[] =
    "Async process returned coroutine but '_loop' missing in context. Ensure you used execute_async() or provided "
    "'_loop'.";

// Step errors, reported inside kParseError
inline constexpr char kInvalidStepType[] = "Invalid step type: expected string or mapping, got {}";
// Raised by parse_step when a `process` key is present but its value is not a string; it has no
// placeholder, so the StepError's mark carries the position.
inline constexpr char kProcessNotString[] = "'process' value must be a string";
// The {} takes item.debug() of a mapping that has neither a `process` nor a `flux` key.
inline constexpr char kUnknownStepFormat[] = "Unknown step format: {}";
inline constexpr char kFluxNotString[] = "'flux' value must be a string";
// The {} takes the `flux` text as written, so `flux: loop` gives "Unknown flux type: 'loop'".
inline constexpr char kUnknownFluxType[] = "Unknown flux type: '{}'";
// Used both when `condition` is absent and when it is present but not a string.
inline constexpr char kIfWithoutCondition[] = "'flux: if' requires 'condition' field";
// Like the `if` text, used for a missing condition and for one that is not a string.
inline constexpr char kWhileWithoutCondition[] = "'flux: while' requires 'condition' field";
// Raised when `do` is absent or is not a sequence; an empty sequence only warns.
inline constexpr char kWhileWithoutDo[] = "'flux: while' requires 'do' block";
// Raised when `steps` is absent or not a sequence; an empty list only warns.
inline constexpr char kRunWithoutSteps[] = "'flux: run' requires 'steps' block";
// Raised when `branches` is absent or not a sequence.
inline constexpr char kParallelWithoutBranches[] = "'flux: parallel' requires 'branches' list";
// Raised by branch_step when a branch is neither a sequence nor a mapping whose `steps` is a
// sequence.
inline constexpr char kBadBranch[] =
    "a 'flux: parallel' branch must be a list of steps or a mapping with a 'steps' list";
// The {} takes name->debug(); the word rule matches is_word: a non-empty run of ASCII letters,
// digits, '_' and '-'.
inline constexpr char kBadBranchName[] =
    "a branch name must be a word of letters, digits, '_' or '-' (it names the branch in run tags), got {}";
// The {} takes the repeated name; names are compared only among the branches of one parallel step.
inline constexpr char kDuplicateBranch[] = "'flux: parallel' has two branches named '{}'";
// Only the exact lowercase words pass, so `on_error: Continue` raises this.
inline constexpr char kBadOnError[] = "'on_error' must be 'fail' or 'continue'";
// Raised when `over` is absent or not a string.
inline constexpr char kMapWithoutOver[] = "'flux: map' requires 'over' expression";
// Raised when `as` is absent or not a string.
inline constexpr char kMapWithoutAs[] = "'flux: map' requires 'as' name";
// Raised when `do` is absent or not a sequence.
inline constexpr char kMapWithoutDo[] = "'flux: map' requires 'do' block";
// The upper bound is 0xFFFFFFFF, the largest value that fits the step's 32-bit limit; map_step
// checks the same range.
inline constexpr char kBadMaxConcurrency[] = "'max_concurrency' must be an integer from 1 to 4294967295";
// Also raised when `name` is present but is an empty string.
inline constexpr char kWaitWithoutName[] = "'flux: wait' requires 'name' field";
inline constexpr char kPromptNotString[] = "'prompt' value must be a string";
// Zero, negative, infinite and non-numeric values all raise this; an integer beyond int64 does
// too.
inline constexpr char kBadTimeout[] = "'timeout' must be a positive number of seconds";
// Raised only when `on_timeout` is present and is not a sequence; omitting it is allowed.
inline constexpr char kBadOnTimeout[] = "'on_timeout' must be a list of steps";
// The {} takes the wait step's name.
inline constexpr char kWaitInExecute[] =
    "Flux wait '{}': execute() cannot stop for an answer; run the workflow on a store (norva run --store)";

// Graph workflows (`nodes`): ValueError
inline constexpr char kMissingStart[] = "Missing 'start' node";
inline constexpr char kStartNotString[] = "Start node must be string";
inline constexpr char kConditionKeyNotString[] = "Condition key must be string";
inline constexpr char kTargetNotString[] = "Target must be string";

// Standard error: warnings of the parser, and the trace of a debug=True engine
inline constexpr char kIfEmptyWarning[] = "[FLUX-WARN] 'flux: if' has empty 'then' and 'else' blocks.\n";
// Parser::warn appends these warning texts to the caller's vector; each ends in a newline, so each
// is one whole line.
inline constexpr char kWhileEmptyWarning[] =
    "[FLUX-WARN] 'flux: while' has empty 'do' block. This may cause unexpected behavior.\n";
// Warned only when `steps` is an empty sequence; a missing one raises instead.
inline constexpr char kRunEmptyWarning[] = "[FLUX-WARN] 'flux: run' has empty 'steps' block.\n";
// Warned when `branches` is an empty sequence.
inline constexpr char kParallelEmptyWarning[] = "[FLUX-WARN] 'flux: parallel' has no branches.\n";
// Warned when `do` is an empty sequence.
inline constexpr char kMapEmptyWarning[] = "[FLUX-WARN] 'flux: map' has empty 'do' block.\n";
// The {} takes the count of top-level steps.
inline constexpr char kDebugParsed[] = "[FLUX-DEBUG] Parsed {} top-level steps\n";
// The two placeholders take the old state and then the new state.
inline constexpr char kDebugTransition[] = "[FLUX-DEBUG] FSM State: {} -> {}\n";
// The placeholders take the operation's number and then its description.
inline constexpr char kDebugOp[] = "[FLUX-DEBUG] Op #{}: {}\n";
inline constexpr char kDebugEvaluating[] = "[FLUX-DEBUG] Evaluating condition: '{}'\n";
// The {} takes the evaluated result of the condition.
inline constexpr char kDebugConditionResult[] = "[FLUX-DEBUG] Condition result: {}\n";

// FSMState
inline constexpr char kFsmStateDoc[] =
    "FSM State for Workflow execution tracking.\nSupports: Pending -> Running -> WaitingIO -> Complete/Failed";
// The repr is this prefix followed by the state's name, so Running prints as "FSMState.Running".
inline constexpr char kFsmStateReprPrefix[] = "FSMState.";  // then the state's name

// ---- This implementation's own messages -----------------------------------------------------

// WorkflowEngine
inline constexpr char kOutlineDoc[] =
    "Internal: the shape of the workflow, for drawing it: the `nodes` graph when\n"
    "there is one and `graph` is true, otherwise the steps.\n"
    "(\"steps\", [(\"Process\", name) | (\"While\", condition, steps) |\n"
    "(\"If\", condition, then_steps, else_steps) | (\"Run\", steps) |\n"
    "(\"Parallel\", [(name | None, steps), ...], keep_going) |\n"
    "(\"Map\", over, as_name, steps, max_concurrency, keep_going) |\n"
    "(\"Wait\", name, prompt | None, timeout | None, on_timeout_steps), ...]) or\n"
    "(\"nodes\", start, [(name, [(condition | \"else\" | None, target), ...]), ...]).";
// Positions are (line, column) pairs; the marks and step_keys lists follow the same order as the
// steps outline, with a parallel step's branches included.
inline constexpr char kDocumentDoc[] =
    "Internal: what a host checks before running the workflow, as a dict:\n"
    "kind (of the document), keys ([(key, (line, column)), ...] at the top level),\n"
    "steps (the kind of the `steps` value, None when absent), marks ((line, column)\n"
    "of every step, in the order of _outline(graph=False), a parallel step's branches\n"
    "included), step_keys (each such step's mapping keys as [(key, (line, column)), ...]),\n"
    "nodes ({name: (line, column)}) and node_keys ({name: [(key, (line, column)), ...]}).";
// RuntimeError of a coroutine process whose '_loop' cannot run it
inline constexpr char kLoopOnThisThread[] =
    "Async process returned coroutine but '_loop' is the event loop running on the thread that executes the "
    "workflow: waiting for the coroutine there would block that loop forever. Use execute_async() or a loop "
    "running on another thread.";
// Raised instead of waiting on a loop that is not running, since waiting would then never end.
inline constexpr char kLoopNotRunning[] =
    "Async process returned coroutine but '_loop' is not running: nothing would ever run the coroutine, and the "
    "workflow would wait for it forever. Use execute_async() or a loop running on another thread.";
// Raised when `_loop` closes while the coroutine is still unfinished.
inline constexpr char kLoopClosed[] =
    "Async process returned coroutine but '_loop' was closed before the coroutine finished.";
// ValueError of a condition holding a NUL character
inline constexpr char kNulInCondition[] = "source code string cannot contain null bytes";

}  // namespace norva::flux::texts
