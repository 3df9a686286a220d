// What shared native data needs on an interpreter without the GIL, and costs nothing with it.
//
// The concurrency model of the module, one for both kinds of build:
//  - An object's own native state is reached only through its methods, and a method that must
//    not run concurrently with another on the same object takes the object's borrow flag
//    (borrow.hpp) or its own lock.
//  - Immutable things (a State, a FrozenDict, a stored persistent dict and its trie nodes) are
//    shared freely: nothing changes them once another thread can reach them. Trie nodes are
//    counted atomically on builds without the GIL (tree/handle.hpp).
//  - Caches kept for the whole process, and values made lazily and then kept (a persistent dict's
//    plain view), are published once, under a Mutex or a CriticalSection on their owner.
//  - Dicts that other threads may change are read with strong references (dict_get_ref in
//    compat.hpp) and iterated inside a CriticalSection on the dict.
// With the GIL every one of these is a no-op: the interpreter lock already serialises them.
#pragma once

#include "ref.hpp"

#include <atomic>

namespace py {

#ifdef Py_GIL_DISABLED
inline constexpr bool kFreeThreaded = true;
#else
inline constexpr bool kFreeThreaded = false;
#endif

// A lock for short native sections on a build without the GIL (a no-op with it). While it waits it
// lets the interpreter stop the world (for a collection), so a waiter never deadlocks the
// interpreter; code run under it must not call back into code that takes it again.
class Mutex {
public:
#ifdef Py_GIL_DISABLED
    void lock() noexcept { PyMutex_Lock(&m_); }
    void unlock() noexcept { PyMutex_Unlock(&m_); }
    // In a forked child, where the thread that held it at the fork is gone.
    void reset_after_fork() noexcept { m_ = PyMutex{}; }

private:
    PyMutex m_{};
#else
    void lock() noexcept {}
    void unlock() noexcept {}
    void reset_after_fork() noexcept {}
#endif
};

class MutexLock {
public:
    explicit MutexLock(Mutex& m) noexcept : m_(m) { m_.lock(); }
    ~MutexLock() { m_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& m_;
};

// The object's own lock for a scope, as CPython's built-in types take it (a no-op with the GIL).
// Code inside may call into Python: the section is suspended while this thread blocks, and taken
// again after, so nothing deadlocks, but what was read before a call may have changed after it.
class CriticalSection {
public:
#ifdef Py_GIL_DISABLED
    explicit CriticalSection(PyObject* o) noexcept { PyCriticalSection_Begin(&cs_, o); }
    ~CriticalSection() { PyCriticalSection_End(&cs_); }
#else
    explicit CriticalSection(PyObject*) noexcept {}
#endif
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

#ifdef Py_GIL_DISABLED
private:
    PyCriticalSection cs_;
#endif
};

// The objects made once and kept for the life of the process, in one list that every module
// object holds in its state (module/module.cpp): the collector, and gc.get_referents of the
// module, see them from the module. Made by the module's first exec; `keep` adds one (a reference
// of its own: the list never drops what it was given). Only bookkeeping: when the list cannot
// grow, the object is still kept by its owner, and no error is raised.
PyObject* kept_objects();
void keep(PyObject* object) noexcept;

// An object made once, on first use, and kept for the life of the process (an imported module,
// a type looked up), and with kept_objects(). Threads that race to make it each make one; the
// first published wins and the others drop theirs, so `make` must give equivalent objects (an
// import does).
class OnceObject {
public:
    template <class Make>
    PyObject* get(Make&& make) {
        PyObject* p = p_.load(std::memory_order_acquire);
        if (p != nullptr) [[likely]]
            return p;
        Ref made = make();
        PyObject* expected = nullptr;
        if (!p_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel))
            return expected;              // another thread's, kept; ours is dropped with `made`
        PyObject* kept = made.release();  // published: owned by this slot from here on
        keep(kept);
        return kept;
    }

private:
    std::atomic<PyObject*> p_{nullptr};
};

}  // namespace py
