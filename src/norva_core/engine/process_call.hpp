// How a process is called: what kind of callable it is, and the first step of a coroutine
// process run on the caller's loop.
#pragma once

#include "../py/ref.hpp"

namespace norva::engine {

// What inspect.iscoroutinefunction(f) answers. The usual shapes are answered here from the code
// object's flags: a function, a bound method or a functools.partial of one, and builtins. Where an
// attribute could change inspect's answer (a mark set by inspect.markcoroutinefunction, a
// partialmethod) and for every other object, inspect itself is asked.
bool is_coroutine_function(PyObject* f);

// How run_process calls a process.
enum class ProcessKind {
    Plain = 0,      // anything else: run on the loop's default executor
    Coroutine = 1,  // a coroutine function (is_coroutine_function)
    AsyncCall = 2,  // a callable whose __call__ is a coroutine function: called on the loop
};
ProcessKind process_kind(PyObject* func);

// time.monotonic(), read without the interpreter.
double monotonic_now() noexcept;

// The result of stepping `awaitable` (a coroutine) once, as `awaitable.send(None)` would, without
// the StopIteration of a coroutine that returns: true with `out` its value when it returned, false
// with `out` what it yielded when it suspended. Throws what it raised.
bool first_step(PyObject* coroutine, py::Ref& out);

}  // namespace norva::engine
