// Letting the interpreter lock go, and taking it back, in native code.
//
// Taking it back can end the thread: while the interpreter finalizes, CPython (3.11 to 3.13)
// ends a thread that asks for the lock with pthread_exit, which unwinds the thread's stack as a
// forced unwinding. C++ frames on the way would run their clean-ups without the interpreter lock,
// a `catch (...)` that does not rethrow aborts the process, and a noexcept frame terminates it.
// So native code takes the lock back through `restore_thread`, which parks the thread instead:
// it never runs again, holds nothing of the interpreter's, and ends with the process, as newer
// interpreters treat such threads themselves. A forced unwinding that starts inside Python code
// called from native code is parked at the boundary (boundary.hpp).
#pragma once

#include "compat.hpp"

#include <cxxabi.h>

namespace py {

// Block this thread for good: the process is ending and the thread must not run again.
[[noreturn]] void park_forever() noexcept;

// PyEval_RestoreThread, or park_forever when the interpreter ends the thread instead; a thread
// about to be parked first calls `before_parking(arg)`, to let go of a native lock it holds.
void restore_thread(PyThreadState* state, void (*before_parking)(void*) = nullptr, void* arg = nullptr) noexcept;

// Run `call`, a call out to code of the user's (a process, a worker, a schema, a journal), which
// runs Python code and so may be ended by the finalizing interpreter: the thread is then parked
// right here, before a native clean-up could run without the interpreter lock. (The boundary
// parks what begins elsewhere, after the clean-ups of the frames on the way.)
template <class F>
decltype(auto) call_out(F&& call) {
    try {
        return call();
    } catch (abi::__forced_unwind&) {
        park_forever();
    }
}

// Release the interpreter lock for a scope of pure native work (no Python objects touched).
class AllowThreads {
public:
    AllowThreads() noexcept : state_(PyEval_SaveThread()) {}
    ~AllowThreads() { restore_thread(state_); }

    // Run `f` with the interpreter lock taken back for the moment, through this thread's own
    // state (parked like on leaving the scope, when the interpreter ends the thread instead).
    template <class F>
    decltype(auto) holding_gil(F&& f) {
        restore_thread(state_);
        struct Release {
            PyThreadState*& state;
            ~Release() { state = PyEval_SaveThread(); }
        } release{state_};
        return f();
    }
    AllowThreads(const AllowThreads&) = delete;
    AllowThreads& operator=(const AllowThreads&) = delete;

private:
    PyThreadState* state_;
};

}  // namespace py
