// The texts of State, MetaLogEntry and FrozenDict that Python callers, tests and logs see verbatim:
// docstrings, exception messages, reprs and meta log messages. Patterns are filled by text::fmt
// ("{}") or, where noted, by PyUnicode_FromFormat. Changing one is a behaviour change.
#pragma once

namespace norva::state::texts {

// ---- Contract: reproduced exactly -----------------------------------------------------------

// State
inline constexpr char kStateDoc[] = "Norva v3 Immutable State";
inline constexpr char kLogMetaDoc[] = "Log a system event to the Meta Zone Ring Buffer.";
inline constexpr char kGetMetaLogsDoc[] = "Retrieve persistent meta logs (shared across state versions).";
inline constexpr char kDomainProxyDoc[] =
    "v3.1: Returns domain wrapped in SupervisorProxy (preserves PyObject idiomatics)";
inline constexpr char kStateImmutable[] = "State is Immutable. Use .update() to create a new version.";
inline constexpr char kStateUpdated[] = "State updated to version {}";   // meta log message of each update
inline constexpr char kUnprintableSignal[] = "<unprintable {} object>";  // a signal value whose str() fails

// MetaLogEntry
inline constexpr char kMetaLogEntryRepr[] = "MetaLogEntry(time={}, key={}, msg={})";

// FrozenDict
inline constexpr char kKeyNotFound[] = "Key not found";
inline constexpr char kAttributeNotFound[] = "Attribute not found";
inline constexpr char kContextImmutable[] = "Context is Immutable. Use .update()";
inline constexpr char kFrozenDictText[] = "FrozenDict(%U)";  // repr and str, PyUnicode_FromFormat

// ---- This implementation's own messages -----------------------------------------------------

// State's repr: its version and the top-level keys of its data, or how many there are
inline constexpr char kStateRepr[] = "<State version={} keys={}>";
inline constexpr char kStateReprMany[] = "<State version={} keys=({} keys)>";

inline constexpr char kVersionExhausted[] = "State version 18446744073709551615 cannot be incremented";

// Completion of RecursionError's "maximum recursion depth exceeded"
inline constexpr char kWhileComparingFrozenDicts[] = " while comparing FrozenDict values";

}  // namespace norva::state::texts
