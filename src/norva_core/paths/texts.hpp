// The texts of the path writers that Python callers, tests and logs see verbatim: the messages of
// the errors they raise, as text::fmt patterns ("{}"). Changing one is a behaviour change.
#pragma once

namespace norva::paths::texts {

// ---- Contract: reproduced exactly -----------------------------------------------------------

// IndexError of a list index past the end
inline constexpr char kIndexOutOfRange[] = "Index [{}] out of range";

// TypeError of a step the container cannot take: set_nested_value and the copy-on-write writer
inline constexpr char kCannotNavigateIndex[] = "Cannot navigate index [{}] in non-list";
inline constexpr char kCannotNavigateKey[] = "Cannot navigate key '{}' in non-dict type '{}'";
inline constexpr char kCannotSetIndex[] = "Cannot set index [{}] on non-list/dict";
inline constexpr char kCannotSetKey[] = "Cannot set key '{}' on non-dict type '{}'";
// ... and deep_update_at_path's, for an index on anything but a list
inline constexpr char kIndexOnNonList[] = "Index [{}] on non-list";

// ---- This implementation's own messages -----------------------------------------------------

// Completion of RecursionError's "maximum recursion depth exceeded"
inline constexpr char kWhileMergingDicts[] = " while merging nested dicts";

}  // namespace norva::paths::texts
