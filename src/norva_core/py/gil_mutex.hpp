// A mutex for locks that stay held while Python code runs (a schema's validation, a deep copy, a
// worker call).
//
// Two hazards come with such locks. Another thread that blocks on the lock while holding the
// interpreter lock would stop the holder from ever getting the interpreter lock back: so a waiter
// releases the interpreter lock for as long as it waits. And the Python code running under the
// lock may call back into the same operation on the same thread: so re-entry raises RuntimeError
// instead of deadlocking on itself.
#pragma once

#include "fork.hpp"
#include "nogil.hpp"
#include "ref.hpp"

namespace py {

class GilMutex {
public:
    // Acquire; the caller holds the interpreter lock. `reentry_message` is the RuntimeError text
    // raised when this thread already holds the mutex.
    void lock(const char* reentry_message) {
        if (m_.held_by_this_thread()) throw error(PyExc_RuntimeError, reentry_message);
        if (!m_.try_lock()) {
            PyThreadState* state = PyEval_SaveThread();
            m_.lock();
            // A thread parked for good on its way back must not keep the lock from the others.
            restore_thread(
                state, [](void* m) { static_cast<fork::Mutex*>(m)->unlock(); }, &m_);
        }
    }
    void unlock() noexcept { m_.unlock(); }
    bool held_by_this_thread() const noexcept { return m_.held_by_this_thread(); }

private:
    fork::Mutex m_;  // a forked child can take it even if another thread held it at the fork
};

class GilLock {
public:
    GilLock(GilMutex& m, const char* reentry_message) : m_(m) { m_.lock(reentry_message); }
    ~GilLock() { m_.unlock(); }
    GilLock(const GilLock&) = delete;
    GilLock& operator=(const GilLock&) = delete;

private:
    GilMutex& m_;
};

}  // namespace py
