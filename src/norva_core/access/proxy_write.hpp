// The mutation members of SupervisorProxy, for its Python face.
#pragma once

#include "../py/object.hpp"

#include <vector>

namespace norva::access {

// tp_setattro and mp_ass_subscript: attribute and item assignment (deletion is refused).
int setattro_slot(PyObject* self, PyObject* name, PyObject* value);
int ass_subscript_slot(PyObject* self, PyObject* key, PyObject* value);

// clear, pop, popitem, setdefault, update, append, extend, insert, remove, sort, reverse.
std::vector<PyMethodDef> mutation_methods();

}  // namespace norva::access
