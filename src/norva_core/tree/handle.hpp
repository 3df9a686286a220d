// A shared reference to a Python object, for the persistent structures that hold them.
#pragma once

#include "../py/ref.hpp"
#include "../py/sync.hpp"

#include <cstddef>
#include <new>
#include <utility>

namespace norva::tree {

// A shared reference to a Python object: copying shares it. Maps copy and drop these only while
// the thread is attached to the interpreter (every State operation is); the object's own count is
// atomic where the build needs it to be.
class Handle {
public:
    Handle() noexcept = default;
    explicit Handle(PyObject* p) noexcept : p_(p) { Py_XINCREF(p_); }
    static Handle steal(py::Ref r) noexcept {
        Handle h;
        h.p_ = r.release();
        return h;
    }
    Handle(const Handle& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
    Handle(Handle&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Handle& operator=(Handle o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Handle() { Py_XDECREF(p_); }
    PyObject* get() const noexcept { return p_; }

private:
    PyObject* p_ = nullptr;
};

// Node memory and counting for maps of Python objects. With the GIL every copy and drop of such a
// map happens under the interpreter lock, so nodes count without atomics (a path copy retains up
// to 31 siblings per level, and locked increments would be most of its cost). Without it, threads
// copy and drop the maps of one State in parallel, so the counts are atomic: a policy fixed when
// the module is compiled, so that the build with the GIL pays nothing for it. Nodes come from the
// interpreter's small-object allocator (most are small, and a path copy allocates one per level),
// which is thread-safe on either build.
struct InterpreterNodes {
    static constexpr bool atomic_refs = py::kFreeThreaded;
    static void* allocate(std::size_t bytes, std::size_t align) {
        if (align > 16) throw std::bad_alloc();
        void* p = PyObject_Malloc(bytes);
        if (p == nullptr) throw std::bad_alloc();
        return p;
    }
    static void deallocate(void* p, std::size_t, std::size_t) noexcept { PyObject_Free(p); }
};

}  // namespace norva::tree
