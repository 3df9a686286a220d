// Python face of SupervisorProxy: construction, reads, representation and pickling. The mutation
// members live in proxy_write.cpp.
#include "proxy_py.hpp"

#include "../py/compat.hpp"
#include "../tree/persistent_dict.hpp"
#include "proxy.hpp"
#include "proxy_write.hpp"
#include "texts.hpp"
#include "zones.hpp"

#include <atomic>

namespace norva::access {

namespace {

SupervisorProxy make(PyObject* target, std::string path, bool read_only, PyObject* transaction, bool is_shadow,
                     std::uint8_t capabilities) {
    bool has_tx = transaction != Py_None;
    if (has_tx) set_thread_tx(transaction);
    const zones::ContextZone zone = zones::resolve_zone(path);
    return {std::move(path), py::Ref::borrow(target), read_only, has_tx, is_shadow, capabilities, zone};
}

// ---- properties and methods ---------------------------------------------------------------

std::uint8_t get_capabilities(SupervisorProxy& self) { return self.capabilities; }
void set_capabilities(SupervisorProxy& self, std::uint8_t caps) { self.capabilities = caps; }
bool read_only(SupervisorProxy& self) { return self.read_only; }
// Python is handed a plain dict for a persistent one (see tree/persistent_dict.hpp).
py::Ref supervisor_target(SupervisorProxy& self) { return tree::for_python(self.target.get()); }
std::string path(SupervisorProxy& self) { return self.path; }
bool is_proxy(SupervisorProxy&) { return true; }

// Reads that answer from a container's whole content (its keys, its size, its values) observe all
// of it; a read of one value observes that value; reaching a container to go further or to write
// into it observes nothing.
py::Ref get(SupervisorProxy& self, PyObject* key, PyObject* def) {
    py::Ref v = py::check(PyObject_CallMethodObjArgs(self.target.get(), NORVA_ID("get"), key, def, nullptr));
    std::string child = dotted_child(self.path, key_text(key));
    if (observing(self) && (!is_container(v.get()) || PyList_Check(v.get()))) observe(self, child);
    return wrap_result(self, v.get(), child);
}

py::Ref keys(SupervisorProxy& self) {
    observe(self, self.path);
    return py::check(PyObject_CallMethodNoArgs(self.target.get(), NORVA_ID("keys")));
}

py::Ref values(SupervisorProxy& self) {
    observe(self, self.path);
    py::Ref raw = py::check(PyObject_CallMethodNoArgs(self.target.get(), NORVA_ID("values")));
    py::Ref list = py::check(PySequence_List(raw.get()));
    std::string child = dotted_child(self.path, "?");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
        py::Ref wrapped = wrap_result(self, PyList_GET_ITEM(list.get(), i), child);
        PyList_SetItem(list.get(), i, wrapped.release());
    }
    return list;
}

py::Ref items(SupervisorProxy& self) {
    observe(self, self.path);
    py::Ref raw = py::check(PyObject_CallMethodNoArgs(self.target.get(), NORVA_ID("items")));
    py::Ref list = py::check(PySequence_List(raw.get()));
    py::Ref out = py::check(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(list.get(), i);
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) continue;
        PyObject* k = PyTuple_GET_ITEM(item, 0);
        py::Ref v = wrap_result(self, PyTuple_GET_ITEM(item, 1), dotted_child(self.path, key_text(k)));
        py::Ref pair = py::check(PyTuple_Pack(2, k, v.get()));
        py::check_status(PyList_Append(out.get(), pair.get()));
    }
    return out;
}

py::Ref to_dict(SupervisorProxy& self) {
    observe(self, self.path);
    PyObject* target = self.target.get();
    for (const char* name : {"model_dump", "dict", "to_dict"}) {
        if (py::has_attr(target, name)) return py::check(PyObject_CallMethod(target, name, nullptr));
    }
    if (tree::is_dict_like(target)) return py::check(PyObject_CallMethod(target, "copy", nullptr));
    throw py::error(PyExc_AttributeError, texts::kNoToDict);
}

py::Ref wrap_result_method(SupervisorProxy& self, std::string_view key_or_path, PyObject* val) {
    return wrap_result(self, val, dotted_child(self.path, key_or_path));
}

py::Ref getnewargs(SupervisorProxy&) {
    return py::check(Py_BuildValue("(OsOOOi)", Py_None, "", Py_True, Py_None, Py_False, 15));
}

py::Ref getstate(SupervisorProxy& self) {
    py::Ref p = py::str(self.path);
    py::Ref target = tree::for_python(self.target.get());
    return py::check(Py_BuildValue("(OOOOi)", target.get(), p.get(), self.read_only ? Py_True : Py_False,
                                   self.is_shadow ? Py_True : Py_False, int(self.capabilities)));
}

// `(SupervisorProxy, __getnewargs__(), __getstate__())`: what the default reduction gives, with
// the class called directly instead of through copyreg.__newobj__, which pickle accepts only for
// an object whose __class__ is the class itself (a proxy over a dict or a list reports another;
// see proxy_class).
py::Ref reduce_ex(py::Instance<SupervisorProxy> self, PyObject*) {
    py::Ref args = getnewargs(*self);
    py::Ref state = getstate(*self);
    return py::check(PyTuple_Pack(3, reinterpret_cast<PyObject*>(Py_TYPE(self.obj)), args.get(), state.get()));
}

void setstate(SupervisorProxy& self, py::Tuple state) {
    Py_ssize_t n = PyTuple_GET_SIZE(state.obj);
    auto item = [&](Py_ssize_t i) -> PyObject* {
        if (i >= n) throw py::error(PyExc_TypeError, py::fmt(texts::kStateTupleTooShort, n));
        return PyTuple_GET_ITEM(state.obj, i);
    };
    // Applied in order: a bad element leaves the earlier ones applied.
    self.target = py::Ref::borrow(item(0));
    self.set_path(py::from_python<std::string>(item(1)));
    self.read_only = py::from_python<bool>(item(2));
    self.is_shadow = n > 3 ? py::from_python<bool>(PyTuple_GET_ITEM(state.obj, 3)) : false;
    self.capabilities = n > 4 ? py::from_python<std::uint8_t>(PyTuple_GET_ITEM(state.obj, 4)) : 15;
    self.has_transaction = false;
}

py::Ref dict_property(SupervisorProxy& self) { return to_dict(self); }

// ---- slots ---------------------------------------------------------------------------------
// Each runs under the proxy's shared borrow, taken before any of the target's code can run: code
// that calls __setstate__ on this proxy then fails instead of freeing the target in use. The
// target is held for the call all the same.

py::Ref getattro(py::Instance<SupervisorProxy> self, PyObject* name) {
    const SupervisorProxy& p = *self;
    std::string_view n = py::from_python<std::string_view>(name);
    if (n == "__dict__") return py::check(PyDict_New());
    // The proxy's own members win; the lookup of a miss creates no exception object.
    if (py::type_defines(Py_TYPE(self.obj), name)) return py::check(PyObject_GenericGetAttr(self.obj, name));
    if (!n.empty() && n[0] == '_') throw py::error(PyExc_AttributeError, py::fmt(texts::kProxyNoAttribute, n));
    std::string child = dotted_child(p.path, n);
    if (!may_read(p.capabilities, child, child_zone(p, child))) return py::none();
    py::Ref held = p.target.copy();
    PyObject* target = held.get();
    py::Ref value;
    if (PyDict_CheckExact(target)) {
        // A plain dict has no attributes of its own beyond its type's: go to the item.
        if (py::type_defines(&PyDict_Type, name))
            value = py::check(PyObject_GetAttr(target, name));
        else
            value = py::dict_get_ref(target, name);  // a plain dict may be another thread's too
    } else if (tree::is_persistent(target)) {
        // The same for a persistent dict: a method of dict answers from its plain dict.
        if (py::type_defines(&PyDict_Type, name)) {
            py::Ref plain = tree::for_python(target);
            value = py::check(PyObject_GetAttr(plain.get(), name));
        } else {
            value = py::Ref::borrow(run_child(target, name, child));
        }
    } else {
        PyObject* out = nullptr;
        int found = py::optional_attr(target, name, &out);
        if (found < 0) PyErr_Clear();
        value = py::Ref::steal(out);
        if (!value && PyDict_Check(target)) {
            value = py::Ref::steal(PyObject_GetItem(target, name));
            if (!value) PyErr_Clear();
        }
    }
    if (!value) {
        observe(p, child);  // a process that goes on without the entry relies on its absence
        if (tree::is_dict_like(target))
            throw py::error(PyExc_AttributeError, py::fmt(texts::kProxyDictNoAttribute, n, n, p.path));
        throw py::error(PyExc_AttributeError, py::fmt(texts::kProxyTypeNoAttribute, py::type_name(target), n, p.path));
    }
    if (observing(p) && !is_container(value.get())) observe(p, child);
    return wrap_read(p, value.get(), child, false);
}

py::Ref subscript(SupervisorProxy& p, PyObject* key) {
    std::string child = bracket_child(p.path, key_text(key));
    if (!may_read(p.capabilities, child, child_zone(p, child))) return py::none();
    py::Ref target = p.target.copy();
    if (PySlice_Check(key)) {
        // A slice is a new list, as slicing a list is: nothing written to it reaches the state,
        // and it is not a place in the state that a write could name.
        observe(p, p.path);
        return py::check(PyObject_GetItem(target.get(), key));
    }
    py::Ref value = run_item(target.get(), key, child);
    if (observing(p) && (!value || !is_container(value.get()))) observe(p, child);  // a value, or its absence
    if (!value) throw py::error_already_set{};
    return wrap_read(p, value.get(), child, true);
}

// Length, membership, iteration and comparison answer from the whole content: the observation is
// recorded before the target runs any code of its own.
Py_ssize_t length(SupervisorProxy& p) {
    observe(p, p.path);
    py::Ref target = p.target.copy();
    const Py_ssize_t n = PyObject_Size(target.get());
    if (n < 0) throw py::error_already_set{};
    return n;
}

bool contains(SupervisorProxy& p, PyObject* key) {
    observe(p, p.path);
    py::Ref target = p.target.copy();
    return py::check_status(PySequence_Contains(target.get(), key)) == 1;
}

py::Ref iter(SupervisorProxy& p) {
    observe(p, p.path);
    py::Ref target = p.target.copy();
    return py::check(PyObject_GetIter(target.get()));
}

py::Ref richcompare(SupervisorProxy& p, PyObject* other, int op) {
    if (op != Py_EQ && op != Py_NE) return py::Ref::borrow(Py_NotImplemented);
    observe(p, p.path);
    // The target's own answer, NotImplemented included, so Python's usual fallbacks apply.
    py::Ref target = p.target.copy();
    return py::check(
        PyObject_CallMethodOneArg(target.get(), op == Py_EQ ? NORVA_ID("__eq__") : NORVA_ID("__ne__"), other));
}

// `proxy | other` and `proxy + other` (the proxy on either side): a new plain container made as the
// target's own operator makes it (`dict | other`, `list + other`), like a slice. Neither side
// changes; the proxy's whole content is observed.
py::Ref operand(PyObject* o) {
    if (!py::is_instance<SupervisorProxy>(o)) return py::Ref::borrow(o);
    const SupervisorProxy& p = py::native<SupervisorProxy>(o);
    observe(p, p.path);
    return tree::for_python(p.target.get());
}

template <PyObject* (*Op)(PyObject*, PyObject*)>
py::Ref binary(PyObject* left, PyObject* right) {
    py::Ref a = operand(left), b = operand(right);
    return py::check(Op(a.get(), b.get()));
}

// `reversed(proxy)`, which the sequence interface promises: like iteration, from the whole content.
py::Ref reversed(SupervisorProxy& p) {
    observe(p, p.path);
    py::Ref target = tree::is_persistent(p.target.get()) ? tree::for_python(p.target.get()) : p.target.copy();
    return py::check(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyReversed_Type), target.get()));
}

// The classes a proxy reports as its __class__ according to what it wraps (see proxy_faces):
// ABCMeta.__instancecheck__ consults __class__ before type(), so a proxy over a dict is a
// MutableMapping and one over a list a MutableSequence, while type(proxy) stays SupervisorProxy.
PyTypeObject* mapping_face = nullptr;
PyTypeObject* sequence_face = nullptr;

// Whether the faces are registered with the ABCs of `_collections_abc` (which collections.abc
// re-exports). Importing norva_core imports no module, so registration waits for the first read
// of a proxy's __class__ that finds that module loaded. Nothing can ask isinstance(proxy,
// Mapping) before it is: the check holds the ABC, and itself reads __class__ before it looks at
// the registry. ABCMeta.register is idempotent, so two threads that both register do no harm.
std::atomic<bool> faces_registered{false};

void register_faces() {
    py::Ref abc = py::Ref::steal(PyImport_GetModule(py::str("_collections_abc").get()));
    if (!abc || abc.get() == Py_None) {  // None: a module the interpreter is tearing down
        if (PyErr_Occurred()) throw py::error_already_set{};
        return;  // not loaded: nothing holds the ABCs yet
    }
    const auto add = [&](PyTypeObject* face, const char* abc_name) {
        py::Ref registry = py::check(PyObject_GetAttrString(abc.get(), abc_name));
        py::check(PyObject_CallMethod(registry.get(), "register", "O", reinterpret_cast<PyObject*>(face)));
    };
    add(mapping_face, "MutableMapping");
    add(sequence_face, "MutableSequence");
    faces_registered.store(true, std::memory_order_release);
}

py::Ref proxy_class(py::Instance<SupervisorProxy> self) {
    // Reads only the target's type: no borrow is taken and no code of the target runs.
    PyObject* target = self->target.get();
    PyTypeObject* face = Py_TYPE(self.obj);
    if (target != nullptr && mapping_face != nullptr) {
        if (tree::is_dict_like(target))
            face = mapping_face;
        else if (PyList_Check(target))
            face = sequence_face;
        if (face != Py_TYPE(self.obj) && !faces_registered.load(std::memory_order_acquire)) register_faces();
    }
    return py::Ref::borrow(reinterpret_cast<PyObject*>(face));
}

// Two subclasses of SupervisorProxy that nothing instantiates, named like it (so that texts built
// from `obj.__class__.__name__` read the same), registered with collections.abc (see
// register_faces): MutableMapping for proxies over a dict, MutableSequence for proxies over a
// list. Registration is about the interface, so a read-only proxy over a dict is a
// MutableMapping too; its writes raise as ever.
void make_faces(PyTypeObject* base) {
    const auto make_face = [&](const char* doc) {
        PyType_Slot slots[] = {{Py_tp_doc, const_cast<char*>(doc)}, {0, nullptr}};
        // The collector's flag and functions come from the base.
        unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;
        PyType_Spec spec = {"norva_core.SupervisorProxy", 0, 0, flags, slots};
        // SupervisorProxy stays closed to subclasses from Python: open only while these are made.
        base->tp_flags |= Py_TPFLAGS_BASETYPE;
        PyObject* face = PyType_FromSpecWithBases(&spec, reinterpret_cast<PyObject*>(base));
        base->tp_flags &= ~Py_TPFLAGS_BASETYPE;
        if (face == nullptr) throw py::error_already_set{};
        return reinterpret_cast<PyTypeObject*>(face);  // kept for the life of the process
    };
    mapping_face = make_face(texts::kMappingFaceDoc);
    sequence_face = make_face(texts::kSequenceFaceDoc);
}

py::Ref repr(SupervisorProxy& p) {
    // A persistent dict stands for the dict it holds.
    const std::string type = tree::is_persistent(p.target.get()) ? std::string("dict") : py::type_name(p.target.get());
    return py::str(py::fmt(texts::kProxyRepr, type, p.path, py::format_mask(p.capabilities)));
}

}  // namespace

py::Ref make_proxy(std::string path, PyObject* target, bool read_only, PyObject* tx, bool is_shadow,
                   std::uint8_t capabilities, std::optional<zones::ContextZone> zone) {
    if (tx != nullptr) set_thread_tx(tx);
    const zones::ContextZone z = zone ? *zone : zones::resolve_zone(path);
    return py::wrap(SupervisorProxy{std::move(path), py::Ref::borrow(target), read_only, tx != nullptr, is_shadow,
                                    capabilities, z});
}

std::vector<PyMethodDef> with_mutations(std::vector<PyMethodDef> reads) {
    std::vector<PyMethodDef> all = mutation_methods();
    all.insert(all.begin(), reads.begin(), reads.end());
    return all;
}

PyTypeObject* supervisor_proxy_type() {
    using py::Access;
    if (py::Class<SupervisorProxy>::type != nullptr) return py::Class<SupervisorProxy>::type;
    PyTypeObject* type =
        py::define_class<SupervisorProxy, make>(
            {
                .name = "norva_core.SupervisorProxy",
                .signature = "(target, path=..., read_only=False, transaction=None, is_shadow=False, capabilities=15)",
                .doc = texts::kSupervisorProxyDoc,
                .methods = with_mutations({
                    py::method<get>("get($self, key, default=None)"),
                    py::method<keys>("keys($self)"),
                    py::method<values>("values($self)"),
                    py::method<items>("items($self)"),
                    py::method<to_dict>("to_dict($self)"),
                    py::method<path>("path($self)"),
                    py::method<is_proxy>("is_proxy($self)"),
                    py::method<wrap_result_method>("_wrap_result($self, key_or_path, val)"),
                    py::method<set_capabilities, Access::Exclusive>("_set_capabilities($self, caps)"),
                    py::method<reversed>("__reversed__($self)"),
                    py::method<getnewargs>("__getnewargs__($self)"),
                    py::method<getstate>("__getstate__($self)"),
                    py::method<reduce_ex>("__reduce_ex__($self, protocol)"),
                    py::method<setstate, Access::Exclusive>("__setstate__($self, state)"),
                }),
                .properties =
                    {
                        py::property<get_capabilities, set_capabilities>("capabilities", texts::kCapabilitiesDoc),
                        py::property<read_only>("read_only"),
                        py::property<supervisor_target>("supervisor_target", texts::kSupervisorTargetDoc),
                        py::property<dict_property>("__dict__", texts::kDictDoc),
                        // No borrow: an isinstance() check answers even while the proxy is being restored.
                        {"__class__", &py::detail::getter_entry<proxy_class, Access::None>, nullptr, nullptr, nullptr},
                    },
                .slots =
                    {
                        py::slot<Py_tp_getattro, getattro>(),
                        py::assign_slot<Py_tp_setattro, assign_attribute>(),
                        py::slot<Py_mp_subscript, subscript>(),
                        py::assign_slot<Py_mp_ass_subscript, assign_item>(),
                        py::slot<Py_mp_length, length>(),
                        py::slot<Py_sq_contains, contains>(),
                        py::slot<Py_tp_iter, iter>(),
                        py::slot<Py_tp_richcompare, richcompare>(),
                        py::slot<Py_tp_repr, repr>(),
                        py::operator_slot<Py_nb_or, binary<PyNumber_Or>>(),
                        py::operator_slot<Py_nb_add, binary<PyNumber_Add>>(),
                        py::slot<Py_nb_inplace_or, inplace_or>(),
                        py::slot<Py_nb_inplace_add, inplace_add>(),
                        py::unhashable(),
                    },
            });
    make_faces(type);
    return type;
}

}  // namespace norva::access
