// The texts of SupervisorProxy, ContextGuard and the zones that Python callers, tests and logs see
// verbatim: docstrings, exception messages, diagnostic lines and reprs. Patterns are filled by
// text::fmt ("{}") or, where noted, by PyErr_Format. Changing one is a behaviour change.
#pragma once

namespace norva::access::texts {

// ---- Contract: reproduced exactly -----------------------------------------------------------

// SupervisorProxy
inline constexpr char kSupervisorProxyDoc[] =
    "SupervisorProxy - The Gatekeeper for Python object access\n\n"
    "Unlike FrozenDict which returns copies, SupervisorProxy returns\n"
    "the original Python object while intercepting mutations.";
inline constexpr char kCapabilitiesDoc[] = "[RFC-001] Capability Bitmask";
inline constexpr char kSupervisorTargetDoc[] = "Get the underlying target (for internal use)";
inline constexpr char kDictDoc[] = "Expose internals as dict for Pydantic/Standard Library compatibility";
inline constexpr char kProxyRepr[] = "<SupervisorProxy[{}] at path='{}' cap={}>";

// SupervisorProxy reads
inline constexpr char kProxyNoAttribute[] = "'SupervisorProxy' object has no attribute '{}'";
inline constexpr char kProxyDictNoAttribute[] =
    "'SupervisorProxy[dict]' object has no attribute '{}'. (Hint: Key '{}' missing in wrapped dict at path '{}')";
inline constexpr char kProxyTypeNoAttribute[] = "'SupervisorProxy[{}]' object has no attribute '{}'. (Path: '{}')";
inline constexpr char kNoToDict[] = "Wrapped object has no to_dict/model_dump";

// SupervisorProxy writes: read-only proxies
inline constexpr char kPureCannotWrite[] = "PURE process cannot write";
inline constexpr char kPureCannotWriteTo[] = "PURE process cannot write to '{}'";
inline constexpr char kPureCannotWriteAttribute[] = "PURE process cannot write to '{}.{}'";

// SupervisorProxy writes: assignments
// UserWarning of an attribute assignment that stores a key reading the same attribute cannot
// give back: proxy path, name, name, child path, (name,) proxy path, name
inline constexpr char kShadowedKeyWarning[] =
    "{}.{} = ... stores the key '{}', but reading {} gives the proxy's own attribute '{}', not the key: "
    "use {}[\"{}\"] to read it (and to write it without this warning)";
inline constexpr char kUnderscoreKeyWarning[] =
    "{}.{} = ... stores the key '{}', but reading {} never reads a key (its name starts with '_'): "
    "use {}[\"{}\"] to read it (and to write it without this warning)";
inline constexpr char kItemUpdateDenied[] =
    "Permission Denied: UPDATE capability required for item assignment at '{}'. (Current Lens: {})";
inline constexpr char kAttributeUpdateDenied[] =
    "Permission Denied: UPDATE capability required for '{}'. (Current Lens: {})";
inline constexpr char kItemNoTransaction[] = "Supervisor blocked mutation to path '{}': No active transaction found.";
inline constexpr char kAttributeNoTransaction[] =
    "Supervisor blocked mutation to '{}.{}': No active transaction found. State is Immutable outside processes.";
// standard error, when an attribute assignment cannot report its delta (then the traceback)
inline constexpr char kLogDeltaMissingLine[] = "ERROR: Transaction object missing log_delta!\n";
inline constexpr char kLogDeltaFailedLine[] = "ERROR: log_delta failed!\n";

// SupervisorProxy writes: the container methods
inline constexpr char kClearDenied[] = "Permission Denied: DELETE capability required for .clear() at '{}'";
inline constexpr char kPopDenied[] =
    "Permission Denied: DELETE capability required for .pop() at '{}'. (Current Lens: {})";
inline constexpr char kPopitemDenied[] =
    "Permission Denied: DELETE capability required for .popitem() at '{}'. (Current Lens: {})";
inline constexpr char kSetdefaultDenied[] =
    "Permission Denied: UPDATE capability required for .setdefault() at '{}'. (Current Lens: {})";
inline constexpr char kUpdateDenied[] =
    "Permission Denied: UPDATE capability required for .update() at '{}'. (Current Lens: {})";
inline constexpr char kAppendDenied[] = "Permission Denied: APPEND capability required for .append() at '{}'";
inline constexpr char kExtendDenied[] = "Permission Denied: APPEND capability required for .extend() at '{}'";
inline constexpr char kInsertDenied[] = "Permission Denied: APPEND capability required for .insert() at '{}'";
inline constexpr char kRemoveDenied[] = "Permission Denied: DELETE capability required for .remove() at '{}'";
inline constexpr char kReverseDenied[] = "Permission Denied: UPDATE capability required for .reverse() at '{}'";
inline constexpr char kSortDenied[] = "Permission Denied: UPDATE capability required for .sort() at '{}'";
inline constexpr char kPopWithoutKey[] = "pop() expected at least 1 argument, got 0";
// TypeError of sort() given one keyword both in its dict and by name
inline constexpr char kSortKeywordTwice[] = "sort() got multiple values for argument '{}'";

// ContextGuard
inline constexpr char kExpectedIterable[] = "Expected iterable for inputs/outputs";
inline constexpr char kRestrictedInput[] = "SECURITY VIOLATION: Input '{}' belongs to restricted Control Zone {}.";
inline constexpr char kIllegalAccess[] = "Illegal {}: '{}'";  // kReadAccess or kWriteAccess, then the path
inline constexpr char kReadAccess[] = "Read";
inline constexpr char kWriteAccess[] = "Write";
inline constexpr char kGuardNoAttribute[] = "'ContextGuard' object has no attribute '{}'";
inline constexpr char kPrivateDenied[] = "Access to private attribute '{}' denied in Strict Mode";
inline constexpr char kGuardZoneDenied[] =
    "Permission Denied: UPDATE capability required for '{}' (Zone Physics blocked it).";
inline constexpr char kGuardNoTransaction[] = "Security Violation: Write to '{}' denied (No active transaction).";
inline constexpr char kCtxLogPrefix[] = "[CTX LOG] ";  // standard output: the prefix, the message, a newline

// ---- This implementation's own messages -----------------------------------------------------

// ContextGuard's repr: the path it guards and its policy, the declared paths as lists of str
// (PyUnicode_FromFormat), then " strict" and " elevated" when they hold
inline constexpr char kGuardRepr[] = "<ContextGuard at path=%R inputs=%R outputs=%R%s%s>";
inline constexpr char kGuardStrict[] = " strict";
inline constexpr char kGuardElevated[] = " elevated";

// __doc__ of the classes a proxy over a dict or over a list reports as its __class__
inline constexpr char kMappingFaceDoc[] =
    "SupervisorProxy over a dict: what such a proxy reports as its __class__, registered as a\n"
    "collections.abc.MutableMapping. Never instantiated; type(proxy) is SupervisorProxy.";
inline constexpr char kSequenceFaceDoc[] =
    "SupervisorProxy over a list: what such a proxy reports as its __class__, registered as a\n"
    "collections.abc.MutableSequence. Never instantiated; type(proxy) is SupervisorProxy.";

inline constexpr char kStateTupleTooShort[] = "state tuple needs at least 3 elements, got {}";  // __setstate__
// AttributeError printed after kLogDeltaMissingLine (PyErr_Format)
inline constexpr char kNoLogDelta[] = "'%.200s' object has no attribute 'log_delta'";

}  // namespace norva::access::texts
