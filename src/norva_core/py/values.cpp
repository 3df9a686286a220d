/*
 * Compares stored values and finds a proxy's target, turning failed truth tests and lookups into
 * plain results.
 */
#include "values.hpp"

#include "compat.hpp"

namespace py {

bool values_equal(PyObject* a, PyObject* b) {
    Ref result = check(PyObject_RichCompare(a, b, Py_EQ));
    int truth = PyObject_IsTrue(result.get());
    // Negative when the result refuses a truth value, as an element-wise array comparison does.
    if (truth >= 0) return truth == 1;
    PyErr_Clear();
    Ref all = Ref::steal(PyObject_CallMethodNoArgs(result.get(), NORVA_ID("all")));
    if (!all) {
        PyErr_Clear();
        return false;
    }
    return check_status(PyObject_IsTrue(all.get())) == 1;
}

bool values_equal_or_false(PyObject* a, PyObject* b) noexcept {
    try {
        return values_equal(a, b);
    } catch (const error_already_set&) {
        PyErr_Clear();
        return false;
    }
}

Ref proxy_target(PyObject* obj) {
    PyObject* target = nullptr;
    // found is 1 with a new reference in target, 0 when the attribute is absent, negative on
    // error.
    int found = optional_attr(obj, NORVA_ID("supervisor_target"), &target);
    if (found < 0) PyErr_Clear();
    return Ref::steal(found == 1 ? target : nullptr);
}

}  // namespace py
