// The texts of SupervisorCore that Python callers, tests and logs see verbatim: docstrings and the
// messages of its errors. Changing one is a behaviour change.
#pragma once

namespace norva::supervisor::texts {

// ---- Contract: reproduced exactly -----------------------------------------------------------

// SupervisorCore
inline constexpr char kSupervisorCoreDoc[] = "SupervisorCore - The central state manager using references";
inline constexpr char kReadDoc[] = "Read a value by key - returns reference (zero-copy)";
inline constexpr char kWriteDoc[] = "Write a value by key (creates if not exists)";
inline constexpr char kGetVersionDoc[] = "Get version for a key";
inline constexpr char kContainsDoc[] = "Check if key exists";
inline constexpr char kKeysDoc[] = "Get all keys";
inline constexpr char kRemoveDoc[] = "Remove a key";

// RuntimeError of a lock whose holder failed while holding it
inline constexpr char kEntryLockPoisoned[] = "Entry Lock Poisoned";
inline constexpr char kTableLockPoisoned[] = "Lock Poisoned";

// ---- This implementation's own messages -----------------------------------------------------

// (none yet)

}  // namespace norva::supervisor::texts
