// What the core asks of any stored Python value, wherever it walks, compares or stores one: the
// interpreter's recursion guard, equality as the core understands it, and the way through a proxy
// to the value it stands for.
#pragma once

#include "ref.hpp"

namespace py {

// The interpreter's recursion guard around native recursion over Python containers: a too-deep
// nesting (or a container reached again through a cycle) becomes RecursionError instead of a
// native stack overflow. `where` completes the message ("maximum recursion depth exceeded...").
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where) {
        if (Py_EnterRecursiveCall(where)) throw error_already_set{};
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// Truth of `a == b` for two stored values. When the comparison result refuses a truth value (as
// element-wise array comparisons do), its `all()` decides. `all()` failing counts as unequal;
// errors of the comparison itself, or of the truth of `all()`'s result, propagate.
bool values_equal(PyObject* a, PyObject* b);

// The same, with every error counted as "not equal" and none raised.
bool values_equal_or_false(PyObject* a, PyObject* b) noexcept;

// Built-in values that cannot carry a `supervisor_target` attribute, so cannot be proxies: no
// lookup needed.
inline bool plain_value(PyObject* v) noexcept {
    return v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) ||
           PyUnicode_CheckExact(v) || PyBytes_CheckExact(v) || PyDict_CheckExact(v) || PyList_CheckExact(v) ||
           PyTuple_CheckExact(v);
}

// The object a proxy wraps (its `supervisor_target`), or empty for anything that is not a proxy.
// A failing lookup counts as "not a proxy" and leaves no exception set.
Ref proxy_target(PyObject* obj);

// `value.supervisor_target` when `value` is a proxy, else `value` itself.
inline Ref unwrap_proxy(PyObject* value) {
    if (plain_value(value)) return Ref::borrow(value);
    if (Ref target = proxy_target(value)) return target;
    return Ref::borrow(value);
}

}  // namespace py
