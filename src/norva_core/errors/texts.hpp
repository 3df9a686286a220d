// The texts of the module's exception types that Python callers, tests and logs see verbatim.
// Changing one is a behaviour change.
#pragma once

namespace norva::errors::texts {

// ---- Contract: reproduced exactly -----------------------------------------------------------

// SystemError when an exception type cannot be created at import
inline constexpr char kTypeCreationFailed[] = "Failed to initialize new exception type.";

// ---- This implementation's own messages -----------------------------------------------------

// (none yet)

}  // namespace norva::errors::texts
