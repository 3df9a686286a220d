// The texts of the persistent structures that Python callers may see verbatim. Changing one is a
// behaviour change.
#pragma once

namespace norva::tree::texts {

// ---- Contract: reproduced exactly -----------------------------------------------------------

// (none yet)

// ---- This implementation's own messages -----------------------------------------------------

// A write that reaches a stored persistent dict instead of a run's private copy of it.
inline constexpr char kStoredDictUnchangeable[] = "a dict stored in a State cannot be changed";
inline constexpr char kPopitemEmpty[] = "popitem(): dictionary is empty";

// Completion of RecursionError's "maximum recursion depth exceeded"
inline constexpr char kWhileHandingToPython[] = " while handing a stored dict to Python";

}  // namespace norva::tree::texts
