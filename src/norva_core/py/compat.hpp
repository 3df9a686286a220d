// Differences between the CPython versions the module supports, in one place.
#pragma once

#include "ref.hpp"

#include <cstdint>

namespace py {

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
// a check. Used under the interpreter lock.
#if PY_VERSION_HEX >= 0x030C0000
namespace detail {
// Bumped by the watcher on any change to any dict watched through DictChanges.
inline std::uint64_t dict_generation = 1;
inline int bump_dict_generation(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    ++dict_generation;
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
        const bool changed = seen_ != detail::dict_generation;
        seen_ = detail::dict_generation;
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
#define NORVA_ID(text)                                                   \
    ([]() -> PyObject* {                                                 \
        static PyObject* interned_ = PyUnicode_InternFromString(text);   \
        return interned_;                                                \
    }())
