// The texts of module start-up that Python callers, tests and logs see verbatim: the banner and the
// module docstrings. Changing one is a behaviour change.
#pragma once

namespace norva::module::texts {

// ---- Contract: reproduced exactly -----------------------------------------------------------

// Standard error, once per process at the first import; filled with the version (text::fmt)
inline constexpr char kBanner[] = "[NORVA-CORE] Loaded Version: {} (Target Env Build)\n";
inline constexpr char kShmModuleDoc[] = "Exposed Python Module";  // norva_shm

// ---- This implementation's own messages -----------------------------------------------------

inline constexpr char kCoreModuleDoc[] = "norva_core - native core of the norva process framework";
inline constexpr char kSetDiagnosticsDoc[] =
    "Internal: turn the module's diagnostic lines (the import banner, DEBUG: Outbox::add) on or off\n"
    "for the whole process; returns whether they were on. Use norva.quiet().";
inline constexpr char kSetHostVariableDoc[] =
    "Internal: the host package hands over its context variable of the running transaction\n"
    "(norva.guards._current_tx) once, when that module is imported; None withdraws it. Returns the\n"
    "variable handed over before, or None.";
// TypeError of _set_host_variable (text::fmt, with the type's name)
inline constexpr char kHostVariableType[] = "_set_host_variable() takes a contextvars.ContextVar or None, not {}";
// ImportError of an import from a subinterpreter (PyErr_Format, with the module's name)
inline constexpr char kNoSubinterpreters[] = "%s: subinterpreters are not supported";

}  // namespace norva::module::texts
