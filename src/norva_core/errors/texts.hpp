// The texts of the module's exception types that Python callers, tests and logs see verbatim.
// Changing one changes what callers see.
#pragma once

namespace norva::errors::texts {

// ---- Contract: reproduced exactly -----------------------------------------------------------

// SystemError when an exception type cannot be created at import
inline constexpr char kTypeCreationFailed[] = "Failed to initialize new exception type.";

}  // namespace norva::errors::texts
