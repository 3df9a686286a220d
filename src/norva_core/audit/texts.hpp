// The texts of the audit system that Python callers, tests and logs see verbatim: docstrings,
// exception and warning messages, ring-buffer messages and reprs. Patterns are filled by text::fmt
// ("{}") or, where noted, by PyUnicode_FromFormat. Changing one is a behaviour change.
#pragma once

namespace norva::audit::texts {

// ---- Contract: reproduced exactly -----------------------------------------------------------

// AuditLevel
inline constexpr char kAuditLevelDoc[] =
    "Audit Level per MIGRATION_AUDIT.md\n"
    "- S (Stop): Immediate halt on first failure\n"
    "- A (Abort): Cancel current operation, allow retry\n"
    "- B (Block): Block after threshold exceeded\n"
    "- C (Count): Count only, never block";
inline constexpr char kAuditLevelRepr[] = "AuditLevel.{}";

// AuditSystem
inline constexpr char kLogFailDoc[] =
    "Log a failure event. Behavior depends on AuditLevel.\nCan override global level and threshold per-call.";
inline constexpr char kLogSuccessDoc[] = "Log a success event. Resets counter if configured.";
inline constexpr char kGetCountDoc[] = "Get current count for a key.";
inline constexpr char kGetCountAllDoc[] = "Get total count across all keys.";
inline constexpr char kLogDoc[] = "Log a general event to ring buffer.";
inline constexpr char kGetLogsDoc[] = "Get all logs from ring buffer.";
inline constexpr char kRingBufferLenDoc[] = "Get number of logs in buffer.";

// What a counted failure raises or warns
inline constexpr char kAuditStop[] = "Audit Stop: {} triggered immediate halt";
inline constexpr char kAuditAbort[] = "Audit Abort: {} operation cancelled";
inline constexpr char kAuditBlocked[] = "Audit Blocked: {} exceeded threshold {}";
inline constexpr char kApproachingWarning[] = "WARNING: Approaching threshold ({}/{})";

// Ring-buffer messages: "Fail #3", "WARN: Approaching threshold (2/3)", "Success"
inline constexpr char kFailPrefix[] = "Fail #";                                // then the count
inline constexpr char kApproachingPrefix[] = "WARN: Approaching threshold (";  // then "count/threshold)"
inline constexpr char kSuccess[] = "Success";

// AuditLogEntry
inline constexpr char kLogEntryStr[] = "[{}] {}: {}";

// ---- This implementation's own messages -----------------------------------------------------

inline constexpr char kAuditRecipeRepr[] =
    "AuditRecipe(level=AuditLevel.{}, threshold_max={}, threshold_min={}, reset_on_success={})";
inline constexpr char kLogEntryRepr[] = "AuditLogEntry(timestamp=%s, key=%R, message=%R)";  // PyUnicode_FromFormat

}  // namespace norva::audit::texts
