// Python face of FrozenDict.
#include "frozen_dict_py.hpp"

#include "../errors/exceptions.hpp"
#include "../py/pickling.hpp"
#include "frozen_dict.hpp"
#include "texts.hpp"

namespace norva::state {

namespace {

// The dict is held as given, not copied, so code that still holds it can change what this
// FrozenDict shows.
FrozenDict make(py::Dict data) { return {py::Ref::borrow(data.obj)}; }

// A missing key gives `def`, which is None by default, but a lookup that raised, such as one with
// an unhashable key, propagates instead of falling back to the default.
py::Ref get(FrozenDict& self, PyObject* key, PyObject* def) {
    PyObject* v = PyDict_GetItemWithError(self.inner.get(), key);
    if (v == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set{};
        return py::Ref::borrow(def);
    }
    return py::Ref::borrow(v);
}
// keys, values and items return new lists, which are snapshots rather than live views of the dict.
py::Ref keys(FrozenDict& self) { return py::check(PyDict_Keys(self.inner.get())); }
py::Ref values(FrozenDict& self) { return py::check(PyDict_Values(self.inner.get())); }
py::Ref items(FrozenDict& self) { return py::check(PyDict_Items(self.inner.get())); }
py::Ref to_dict(FrozenDict& self) { return self.inner.copy(); }

// copy.deepcopy receives the caller's memo, so objects shared elsewhere in the copied structure
// stay shared; the result is always a plain FrozenDict, even for a subclass.
py::Ref deepcopy(FrozenDict& self, PyObject* memo) {
    py::Ref copy_module = py::check(PyImport_ImportModule("copy"));
    py::Ref copied = py::check(PyObject_CallMethod(copy_module.get(), "deepcopy", "OO", self.inner.get(), memo));
    return py::wrap(FrozenDict{py::Ref::borrow(py::from_python<py::Dict>(copied.get()).obj)});
}

// Pickled as FrozenDict(inner dict): through norva_core.FrozenDict, or a subclass by its own name.
// A shallow copy is a new FrozenDict around the same dict; __deepcopy__ copies the dict too.
py::Ref reduce(py::Instance<FrozenDict> self) {
    py::Ref args = py::check(PyTuple_Pack(1, self->inner.get()));
    // Unpickling calls a subclass with the inner dict as its only argument, so a subclass whose
    // constructor takes other arguments cannot be unpickled this way.
    if (Py_TYPE(self.obj) == py::Class<FrozenDict>::type)
        return py::rebuild_by_name("norva_core", "FrozenDict", std::move(args));
    return py::check(PyTuple_Pack(2, reinterpret_cast<PyObject*>(Py_TYPE(self.obj)), args.get()));
}

// Calling the object's own type runs a subclass's constructor, and the new object wraps the same
// dict.
py::Ref copy(py::Instance<FrozenDict> self) {
    PyTypeObject* tp = Py_TYPE(self.obj);
    py::Ref args = py::check(PyTuple_Pack(1, self->inner.get()));
    return py::check(PyObject_Call(reinterpret_cast<PyObject*>(tp), args.get(), nullptr));
}

Py_ssize_t length(FrozenDict& self) { return PyDict_Size(self.inner.get()); }

bool contains(FrozenDict& self, PyObject* key) {
    py::Ref inner = self.inner.copy();  // comparing keys runs their code
    return py::check_status(PyDict_Contains(inner.get(), key)) == 1;
}

py::Ref subscript(FrozenDict& self, PyObject* key) {
    // The extra reference keeps the dict alive while key comparison runs Python code.
    py::Ref inner = self.inner.copy();
    PyObject* v = PyDict_GetItemWithError(inner.get(), key);
    if (v == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set{};
        // A missing key raises KeyError with fixed text rather than the key itself.
        throw py::error(PyExc_KeyError, texts::kKeyNotFound);
    }
    return py::Ref::borrow(v);
}

// Item assignment and deletion both arrive here, and each raises ContextError.
void assign_subscript(FrozenDict&, PyObject*, PyObject*) {
    throw py::error(errors::ContextError, texts::kContextImmutable);
}

// For FrozenDict({"a": 1}), fd.a gives 1, while a key named "keys" is hidden by the method and can
// only be reached as fd["keys"].
py::Ref getattro(py::Instance<FrozenDict> self, PyObject* name) {
    // Methods first; otherwise the inner dict's value under the attribute name.
    if (py::Ref found = py::Ref::steal(PyObject_GenericGetAttr(self.obj, name))) return found;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set{};
    PyErr_Clear();
    py::Ref inner = self->inner.copy();
    PyObject* v = PyDict_GetItemWithError(inner.get(), name);
    if (v != nullptr) return py::Ref::borrow(v);
    // An error raised by the lookup is discarded too, so it always surfaces as AttributeError.
    PyErr_Clear();
    throw py::error(PyExc_AttributeError, texts::kAttributeNotFound);
}

// Render is PyObject_Str or PyObject_Repr, and the inner dict's text is filled into
// texts::kFrozenDictText.
template <PyObject* (*Render)(PyObject*)>
py::Ref as_text(FrozenDict& self) {
    py::Ref inner = self.inner.copy();
    py::Ref text = py::check(Render(inner.get()));
    return py::check(PyUnicode_FromFormat(texts::kFrozenDictText, text.get()));
}

py::Ref richcompare(FrozenDict& self, PyObject* other, int op) {
    // Ordering returns NotImplemented, leaving it to the other operand or to Python's TypeError.
    if (op != Py_EQ && op != Py_NE) return py::Ref::borrow(Py_NotImplemented);
    // Comparing values runs their code: both dicts are held for the whole comparison.
    py::Ref inner = self.inner.copy();
    bool equal = false;
    if (py::is_instance<FrozenDict>(other)) {
        py::Ref theirs = py::native<FrozenDict>(other).inner.copy();
        equal = dicts_equal(inner.get(), theirs.get());
    } else if (PyDict_Check(other)) {
        equal = dicts_equal(inner.get(), other);
    }
    // Any other operand leaves `equal` false, so FrozenDict({}) == [] is False and != is True.
    return py::boolean(op == Py_EQ ? equal : !equal);
}

}  // namespace

// It is registered as unhashable because equality follows the contents of the inner dict, and
// other holders of that dict can still change it.
PyTypeObject* frozen_dict_type() {
    return py::define_class<FrozenDict, make>({
        .name = "FrozenDict",
        .signature = "(data)",
        .subclassable = true,
        .methods =
            {
                py::method<get>("get($self, key, default=None)"),
                py::method<keys>("keys($self)"),
                py::method<values>("values($self)"),
                py::method<items>("items($self)"),
                py::method<to_dict>("to_dict($self)"),
                py::method<deepcopy>("__deepcopy__($self, memo)"),
                py::method<copy>("__copy__($self)"),
                py::method<reduce>("__reduce__($self)"),
            },
        .slots =
            {
                py::slot<Py_mp_length, length>(),
                py::slot<Py_sq_contains, contains>(),
                py::slot<Py_mp_subscript, subscript>(),
                py::assign_slot<Py_mp_ass_subscript, assign_subscript, py::Access::None>(),
                py::slot<Py_tp_getattro, getattro>(),
                py::slot<Py_tp_str, as_text<PyObject_Str>>(),
                py::slot<Py_tp_repr, as_text<PyObject_Repr>>(),
                py::slot<Py_tp_richcompare, richcompare>(),
                py::unhashable(),
            },
    });
}

}  // namespace norva::state
