// Differences between the CPython versions the module supports, in one place.
#pragma once

#include "ref.hpp"
#include "sync.hpp"

#include <cstdint>

namespace py {

// The object a weak reference refers to, as a new reference, or empty once it is gone.
inline Ref weakref_target(PyObject* ref) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* out = nullptr;
    if (PyWeakref_GetRef(ref, &out) < 0) throw error_already_set{};
    return Ref::steal(out);
#else
    PyObject* target = PyWeakref_GetObject(ref);  // borrowed; None once gone
    if (target == nullptr) throw error_already_set{};
    return target == Py_None ? Ref() : Ref::borrow(target);
#endif
}

// PyDict_GetItemRef on every supported version: 1 with `*out` a new reference, 0 when missing,
// -1 with an exception set. Safe when another thread may replace or remove the entry meanwhile.
inline int dict_get_item_ref(PyObject* dict, PyObject* key, PyObject** out) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyDict_GetItemRef(dict, key, out);
#else
    PyObject* found = PyDict_GetItemWithError(dict, key);  // borrowed, kept by the GIL
    *out = Py_XNewRef(found);
    return found != nullptr ? 1 : PyErr_Occurred() ? -1 : 0;
#endif
}

// dict[key] as a new reference: empty when missing; throws on errors.
inline Ref dict_get_ref(PyObject* dict, PyObject* key) {
    PyObject* out = nullptr;
    if (dict_get_item_ref(dict, key, &out) < 0) throw error_already_set{};
    return Ref::steal(out);
}

// Look an attribute up without creating an exception object when it is missing: returns 1 and
// sets `*out` when found, 0 when missing, -1 with an exception set on other errors.
inline int optional_attr(PyObject* obj, PyObject* name, PyObject** out) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(obj, name, out);
#else
    return _PyObject_LookupAttr(obj, name, out);
#endif
}

inline int optional_attr(PyObject* obj, const char* name, PyObject** out) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttrString(obj, name, out);
#else
    Ref n = check(PyUnicode_InternFromString(name));
    return _PyObject_LookupAttr(obj, n.get(), out);
#endif
}

// The attribute `name` as the type's MRO defines it (no descriptor is called, no exception is
// set), or empty. A new reference on every version.
inline Ref type_lookup(PyTypeObject* type, PyObject* name) {
#if PY_VERSION_HEX >= 0x030D0000
    return Ref::steal(_PyType_LookupRef(type, name));
#else
    return Ref::borrow(_PyType_Lookup(type, name));
#endif
}

// Whether the type's MRO defines `name`; for the checks on hot paths, which need no reference.
inline bool type_defines(PyTypeObject* type, PyObject* name) {
#if PY_VERSION_HEX >= 0x030D0000
    return static_cast<bool>(type_lookup(type, name));
#else
    return _PyType_Lookup(type, name) != nullptr;
#endif
}

// The pending exception, taken off the error indicator (empty when none is set), and the way to
// set it again. Before 3.12 the indicator holds a (type, value, traceback) triple, which is
// normalized here into one exception object carrying its traceback.
inline PyObject* get_raised_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (type == nullptr) return nullptr;
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
#endif
}

// Steals `exc` (may be null, which clears the indicator).
inline void set_raised_exception(PyObject* exc) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    if (exc == nullptr) {
        PyErr_Clear();
        return;
    }
    PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc)));
    PyObject* traceback = PyException_GetTraceback(exc);
    PyErr_Restore(type, exc, traceback);
#endif
}

// Sets the pending exception, if any, aside for the length of a scope (code that must run on an
// error path and may clear errors of its own), and puts it back at the end of the scope.
class KeepPendingError {
public:
    KeepPendingError() noexcept : exc_(get_raised_exception()) {}
    ~KeepPendingError() { set_raised_exception(exc_); }
    KeepPendingError(const KeepPendingError&) = delete;
    KeepPendingError& operator=(const KeepPendingError&) = delete;

private:
    PyObject* exc_;
};

// Print `exc` with its traceback to sys.stderr, as an uncaught exception would be.
inline void display_exception(PyObject* exc) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_DisplayException(exc);
#else
    PyObject* trace = PyException_GetTraceback(exc);
    PyErr_Display(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc, trace);
    Py_XDECREF(trace);
#endif
}

// The hash of a str, from the cache the str keeps once hashed. Every supported version keeps that
// cache in the ASCII header; the call is made only for a str never hashed before. Without the GIL
// another thread may be filling that cache as it is read, so the str is asked (it reads its cache
// atomically).
inline Py_hash_t str_hash(PyObject* s) {
#if PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)
    const Py_hash_t cached = reinterpret_cast<PyASCIIObject*>(s)->hash;
    if (cached != -1) return cached;
#endif
    const Py_hash_t h = PyObject_Hash(s);
    if (h == -1) throw error_already_set{};
    return h;
}

// True when `obj` has the attribute; lookup errors count as absence.
inline bool has_attr(PyObject* obj, const char* name) {
    PyObject* out = nullptr;
    int r = optional_attr(obj, name, &out);
    Py_XDECREF(out);
    if (r < 0) PyErr_Clear();
    return r == 1;
}

// Tells cheaply whether a dict may have changed since the last look, for caches derived from a
// dict that seldom changes (the builtins module's). `changed()` is true on its first call and
// whenever the dict may have changed since the previous call; a false alarm only costs the cache
// a check. One DictChanges is used by one thread at a time (its owner's lock); the count it reads
// is bumped by whichever thread changes a watched dict, so it is atomic (relaxed: a change is
// seen at the latest by the next look after it, and the dict itself is read under its own lock).
#if PY_VERSION_HEX >= 0x030C0000
namespace detail {
// Bumped by the watcher on any change to any dict watched through DictChanges.
inline std::atomic<std::uint64_t> dict_generation{1};
inline int bump_dict_generation(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    dict_generation.fetch_add(1, std::memory_order_relaxed);
    return 0;
}
}  // namespace detail

class DictChanges {
public:
    explicit DictChanges(PyObject* dict) {
        static const int watcher = PyDict_AddWatcher(detail::bump_dict_generation);
        // Without a free watcher slot every look reports a change, which is merely slower.
        watching_ = watcher >= 0 && PyDict_Watch(watcher, dict) == 0;
        if (!watching_) PyErr_Clear();
    }
    bool changed() noexcept {
        if (!watching_) return true;
        const std::uint64_t now = detail::dict_generation.load(std::memory_order_relaxed);
        const bool changed = seen_ != now;
        seen_ = now;
        return changed;
    }

private:
    bool watching_ = false;
    std::uint64_t seen_ = 0;
};
#else
class DictChanges {
public:
    explicit DictChanges(PyObject* dict) : dict_(dict) {}
    bool changed() noexcept {
        // Every modification gives a dict a new, never zero, version tag.
        const std::uint64_t version = reinterpret_cast<PyDictObject*>(dict_)->ma_version_tag;
        const bool changed = seen_ != version;
        seen_ = version;
        return changed;
    }

private:
    PyObject* dict_;
    std::uint64_t seen_ = 0;
};
#endif

}  // namespace py

// An interned str for a fixed name, created once per process (names used on hot paths).
#define NORVA_ID(text)                                                 \
    ([]() -> PyObject* {                                               \
        static PyObject* interned_ = PyUnicode_InternFromString(text); \
        return interned_;                                              \
    }())
