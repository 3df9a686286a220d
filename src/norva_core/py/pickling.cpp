/*
 * Builds the tuples that `__reduce__` returns so pickle can rebuild an object either by calling a
 * function found on a module or by reading an attribute of an owner. `ModuleByName` is a hidden
 * class whose own `__reduce__` imports the named module when the pickle is loaded.
 * `rebuild_by_name` pairs one of these with an `operator.methodcaller`, so loading calls
 * `module.name(*args)`. `rebuild_as_attribute` needs no such helper, because
 * `builtins.getattr(owner, name)` is enough.
 */
#include "pickling.hpp"

#include "object.hpp"

#include <string>

namespace py {

namespace {

// Unpickles as the module named `name`: its `__reduce__` is (importlib.import_module, (name,)).
struct ModuleByName {
    static constexpr bool holds_no_objects = true;
    std::string name;
};

Ref reduce_module(ModuleByName& self) {
    Ref importlib = check(PyImport_ImportModule("importlib"));
    Ref import_module = check(PyObject_GetAttrString(importlib.get(), "import_module"));
    // "(O(s))" gives (import_module, (name,)), so loading this object calls
    // importlib.import_module(name).
    return check(Py_BuildValue("(O(s))", import_module.get(), self.name.c_str()));
}

PyTypeObject* module_by_name_type() {
    return define_class<ModuleByName>({
        .name = "norva_core._ModuleByName",
        .methods = {method<reduce_module, Access::None>("__reduce__($self)")},
    });
}

}  // namespace

Ref rebuild_by_name(const char* module, const char* name, Ref args) {
    // Called only for its effect of defining the class; its result is not used here.
    module_by_name_type();
    Ref operator_module = check(PyImport_ImportModule("operator"));
    Ref methodcaller = check(PyObject_GetAttrString(operator_module.get(), "methodcaller"));
    Ref name_obj = str(name);
    Ref head = check(PyTuple_Pack(1, name_obj.get()));
    // `args` must be a tuple for the concatenation. For example, name "f" with args (1, 2) gives
    // ("f", 1, 2).
    Ref call_args = check(PySequence_Concat(head.get(), args.get()));
    Ref caller = check(PyObject_Call(methodcaller.get(), call_args.get(), nullptr));
    Ref target = wrap(ModuleByName{module});
    // Gives (caller, (target,)). Pickle calls caller(target), and target has already been loaded
    // as the module, so the result is module.f(1, 2).
    return check(Py_BuildValue("(O(O))", caller.get(), target.get()));
}

Ref rebuild_as_attribute(PyObject* owner, const char* name) {
    Ref builtins = check(PyImport_ImportModule("builtins"));
    Ref getattr_fn = check(PyObject_GetAttrString(builtins.get(), "getattr"));
    return check(Py_BuildValue("(O(Os))", getattr_fn.get(), owner, name));
}

}  // namespace py
