// Text helpers: the handful of renderings that messages and reprs across the module share. Those
// that need no interpreter live in text/format.hpp and are named here too.
#pragma once

#include "../text/format.hpp"
#include "ref.hpp"

#include <string>
#include <string_view>

namespace py {

using norva::text::debug_quote;
using norva::text::fmt;
using norva::text::format_float;
using norva::text::format_mask;

// "qualname: str()" of an exception instance, with "<exception str() failed>" when str() fails.
// Never raises; any error raised while rendering is cleared.
std::string exception_text(PyObject* exc);

// Takes the pending exception (normalized, with its traceback attached) and clears the indicator;
// empty when none is pending.
Ref take_exception();

// Print `exc` (an exception instance, with its traceback) through the interpreter's standard
// error printing to sys.stderr. Never raises; any pending exception is kept.
void print_exception(PyObject* exc);

// `type(obj).__name__`, or "unknown" when it cannot be read.
std::string type_name(PyObject* obj);

// Write a line to Python's sys.stderr (or the C stream when there is none). Never raises and keeps
// any pending exception intact, so diagnostics can be written from error paths.
void write_stderr(std::string_view text);

// The module's diagnostic lines (the import banner, the outbox's `DEBUG:` lines) are written by
// default; a host that wants a quiet standard error turns them off for the whole process.
// Errors, warnings and traces that a caller asked for (debug=True) are not diagnostics.
bool diagnostics_enabled() noexcept;
// Sets the switch and answers what it was.
bool set_diagnostics(bool enabled) noexcept;
// write_stderr(text) while diagnostics are enabled, nothing otherwise.
void write_diagnostic(std::string_view text);

// Write straight to the process's standard output file descriptor, bypassing sys.stdout.
void write_stdout_fd(std::string_view text);

}  // namespace py
