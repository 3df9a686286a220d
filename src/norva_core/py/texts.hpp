// The texts of the binding layer that Python callers, tests and logs see verbatim: the errors of
// argument conversion and binding, of borrows and of refused constructors and deletions, as
// text::fmt patterns ("{}") or, where noted, PyErr_Format ones. Changing one is a behaviour change.
#pragma once

namespace py::texts {

// ---- Contract: reproduced exactly -----------------------------------------------------------

// TypeError of a value of the wrong type; wrapped in kArgument when it is a parameter's
inline constexpr char kCannotConvert[] = "'{}' object cannot be converted to '{}'";
inline constexpr char kArgument[] = "argument '{}': {}";

// TypeError of a class that Python cannot instantiate (PyErr_Format, with the class name)
inline constexpr char kNoConstructor[] = "No constructor defined for %s";

// Deletions refused: AttributeError, NotImplementedError
inline constexpr char kCantDeleteAttribute[] = "can't delete attribute";
inline constexpr char kCantDeleteItem[] = "can't delete item";

// RuntimeError of a call that needs its object while Python code inside another call holds it
inline constexpr char kAlreadyBorrowed[] = "Already borrowed";
inline constexpr char kAlreadyMutablyBorrowed[] = "Already mutably borrowed";

// An exception quoted inside a message: qualified type name, then its str()
inline constexpr char kExceptionText[] = "{}: {}";
inline constexpr char kExceptionStrFailed[] = "<exception str() failed>";
inline constexpr char kUnknownTypeName[] = "unknown";  // a type whose __name__ cannot be read

// ---- This implementation's own messages -----------------------------------------------------

// Integer conversion: TypeError, OverflowError
inline constexpr char kNotAnInteger[] = "'{}' object cannot be interpreted as an integer";
inline constexpr char kIntegerOutOfRange[] = "out of range integral type conversion attempted";
inline constexpr char kNegativeToUnsigned[] = "can't convert negative int to unsigned";

// TypeError of arguments that do not bind to a signature, named by the callable
inline constexpr char kTakesNoArguments[] = "{}() takes no arguments ({} given)";
inline constexpr char kTakesOnePositional[] = "{}() takes at most {} positional argument ({} given)";
inline constexpr char kTakesPositionals[] = "{}() takes at most {} positional arguments ({} given)";
inline constexpr char kMultipleValues[] = "{}() got multiple values for argument '{}'";
inline constexpr char kUnexpectedKeyword[] = "{}() got an unexpected keyword argument '{}'";
inline constexpr char kMissingArgument[] = "{}() missing required argument '{}' (pos {})";

}  // namespace py::texts
