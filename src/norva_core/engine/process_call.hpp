// How a process is called: what kind of callable it is, and the first step of a coroutine
// process run on the caller's loop.
#pragma once

#include "../py/ref.hpp"

#include <cstdint>
#include <string>
#include <string_view>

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

// The result of stepping `awaitable` (a coroutine) once, as `awaitable.send(None)` would, without
// the StopIteration of a coroutine that returns: true with `out` its value when it returned, false
// with `out` what it yielded when it suspended. Throws what it raised.
bool first_step(PyObject* coroutine, py::Ref& out);

// One attempt of run_process with the engine's own classes, for a coroutine process (or a
// callable whose __call__ is a coroutine function), as run_process spells it out in Python: a
// new transaction of `engine` (a NorvaEngine) with `isolation` and the requester `name`, made
// the value of `var` (the host's context variable of the active transaction), entered; then
// `func` called with a new context on the current state and a coroutine it returns stepped
// once. A run that ends in that step with a result that is not awaitable is exited (committed)
// here and `var` reset: the answer is (None, None, None, result, begun). Otherwise the rest of
// the attempt is the caller's, the transaction still entered and `var` still set: (tx, token,
// the coroutine or None, what it yielded or the awaitable it returned, begun). `begun` is
// time.monotonic() of the call. What the process raises exits the transaction without a commit
// and resets `var`, as does a refused commit; either propagates.
py::Ref run_attempt(PyObject* engine, PyObject* func, std::string name, std::uint64_t write_timeout_ms,
                    std::string_view isolation, PyObject* var);

}  // namespace norva::engine
