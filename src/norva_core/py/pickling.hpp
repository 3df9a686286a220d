// What pickle needs of the module's value classes beyond their constructors.
//
// Pickle finds a class, or the function that rebuilds an instance, by its module and name. Some
// classes are bare (no `__module__`) and so cannot be found that way; `rebuild_by_name` pickles
// an instance as "call `module.name(*args)`", which pickle can always resolve: the module is
// imported by name when the pickle is loaded, and the class is looked up in it then.
#pragma once

#include "ref.hpp"

namespace py {

// The value of `__reduce__` that rebuilds an object as `module.name(*args)`: a
// methodcaller(name, *args) applied to an object that unpickles as the imported module. For
// pickling only: copy's shallow copies do not load that object, so the classes that use it give
// copy a way of their own (`__copy__`, or a value that needs none).
Ref rebuild_by_name(const char* module, const char* name, Ref args);

// The value of `__reduce__` that rebuilds an object as `getattr(owner, name)`: the constants that
// a class holds as its attributes.
Ref rebuild_as_attribute(PyObject* owner, const char* name);

}  // namespace py
