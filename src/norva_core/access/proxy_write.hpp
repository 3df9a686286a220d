// The mutation members of SupervisorProxy, for its Python face.
#pragma once

#include "../py/object.hpp"

#include <vector>

namespace norva::access {

struct SupervisorProxy;

// The bodies of tp_setattro and mp_ass_subscript: attribute and item assignment (deletion is
// refused by their slot declarations). Both run under the proxy's shared borrow: they change the target,
// never the proxy.
void assign_attribute(SupervisorProxy& p, PyObject* name, PyObject* value);
void assign_item(SupervisorProxy& p, PyObject* key, PyObject* value);

// The in-place operators: `|=` updates a dict target, `+=` extends a list target, each exactly as
// update() and extend() do; other targets answer NotImplemented.
py::Ref inplace_or(py::Instance<SupervisorProxy> self, PyObject* other);
py::Ref inplace_add(py::Instance<SupervisorProxy> self, PyObject* other);

// clear, pop, popitem, setdefault, update, append, extend, insert, remove, sort, reverse.
std::vector<PyMethodDef> mutation_methods();

}  // namespace norva::access
