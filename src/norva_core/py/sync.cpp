#include "sync.hpp"

namespace py {

PyObject* kept_objects() {
    static PyObject* list = check(PyList_New(0)).release();  // for the life of the process
    return list;
}

void keep(PyObject* object) noexcept {
    if (PyList_Append(kept_objects(), object) < 0) PyErr_Clear();
}

}  // namespace py
