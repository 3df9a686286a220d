// ContextGuard: what a guarded process receives in place of its context.
//
// A process reads only what it declared as inputs or outputs and writes only its outputs. Values
// read through the guard come back as the transaction's shadows, wrapped in a SupervisorProxy whose
// mask follows the zone and the writability of the path, or in a child guard that goes on checking
// at the next level. A path that a declaration covers only as the way down to it (reading `domain`
// when `domain.counter` is declared) always comes back as a child guard: a proxy there would open
// every undeclared key below it.
#include "context_guard_py.hpp"

#include "../py/compat.hpp"
#include "../tree/persistent_dict.hpp"
#include "context_guard.hpp"
#include "policy.hpp"
#include "proxy.hpp"
#include "zones.hpp"
#include "texts.hpp"

#include <cstdint>

namespace norva::access {

namespace {

struct ContextGuard {
    static constexpr bool instance_dict = true;  // processes may set attributes of their own on it
    std::string path_prefix;
    py::Ref target;
    PolicyRef policy;
    py::Ref tx;   // empty: none
    py::Ref log;  // filled by assigning `log`; nothing reads it
    bool is_admin = false;

    int traverse(visitproc visit, void* arg) {
        Py_VISIT(target.get());
        Py_VISIT(tx.get());
        Py_VISIT(log.get());
        return 0;
    }
    void clear() {
        tx.reset();
        log.reset();
    }

    std::string full_path(std::string_view name) const { return guard_path(path_prefix, name); }
    std::string item_path(PyObject* key, bool dot_when_unprefixed) const {
        if (PyLong_Check(key)) return path_prefix + "[" + key_text(key) + "]";
        if (path_prefix.empty() && !dot_when_unprefixed) return key_text(key);
        return path_prefix + "." + key_text(key);
    }
    void check(std::string_view path, bool write) const {
        if (is_admin || may_access(*policy, path, write)) return;
        throw py::error(PyExc_PermissionError,
                        py::fmt(texts::kIllegalAccess, write ? texts::kWriteAccess : texts::kReadAccess, path));
    }
};

// ---- construction ------------------------------------------------------------------------------

// The declared paths as a list or tuple of str, in order (a list or tuple given is used as it is).
py::Ref declared_paths(PyObject* iterable) {
    py::Ref seq;
    if (PyList_CheckExact(iterable) || PyTuple_CheckExact(iterable)) {
        seq = py::Ref::borrow(iterable);
    } else {
        py::Ref it = py::Ref::steal(PyObject_GetIter(iterable));
        if (!it) {
            PyErr_Clear();
            throw py::error(PyExc_TypeError, texts::kExpectedIterable);
        }
        seq = py::check(PySequence_List(it.get()));
    }
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
        if (!PyUnicode_Check(item)) py::conversion_error(item, "PyString");
    }
    return seq;
}

// Interned without building a policy when an equal one is registered: the hash comes from the
// texts' own cached hashes, and the comparison reads the texts in place.
struct Declared {
    PyObject* lists[2];  // inputs, outputs: lists or tuples of str
    bool strict;

    static bool same(const std::vector<std::string>& declared, PyObject* seq) {
        if (declared.size() != static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq))) return false;
        for (std::size_t i = 0; i < declared.size(); ++i) {
            PyObject* item = PySequence_Fast_GET_ITEM(seq, static_cast<Py_ssize_t>(i));
            std::string_view text;
            try {
                text = text_of(item);
            } catch (const py::error_already_set&) {  // no UTF-8 form (a lone surrogate)
                PyErr_Clear();
                return false;
            }
            if (declared[i] != text) return false;
        }
        return true;
    }
    static bool matches(const SharedPolicy& p, const void* self) {
        auto& d = *static_cast<const Declared*>(self);
        return p.strict_guards == d.strict && same(p.inputs, d.lists[0]) && same(p.outputs, d.lists[1]);
    }
    static SharedPolicy make(const void* self) {
        auto& d = *static_cast<const Declared*>(self);
        SharedPolicy p;
        p.strict_guards = d.strict;
        for (int which = 0; which < 2; ++which) {
            auto& out = which == 0 ? p.inputs : p.outputs;
            for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(d.lists[which]); ++i)
                out.emplace_back(text_of(PySequence_Fast_GET_ITEM(d.lists[which], i)));
        }
        return p;
    }
    static std::string_view text_of(PyObject* s) { return py::from_python<std::string_view>(s); }
};

PolicyRef policy_for(PyObject* inputs, PyObject* outputs, bool strict) {
    Declared d{{inputs, outputs}, strict};
    std::size_t h = strict ? 0x9e3779b97f4a7c15u : 0;
    for (PyObject* seq : d.lists) {
        h = h * 1000003u ^ static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq));
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
            PyObject* item = PySequence_Fast_GET_ITEM(seq, i);
            h = h * 1000003u ^ static_cast<std::size_t>(py::str_hash(item));
        }
    }
    return intern_policy({h, &Declared::matches, &Declared::make, &d});
}

ContextGuard make(PyObject* target, PyObject* inputs, PyObject* outputs, std::optional<std::string> path_prefix,
                  PyObject* tx, bool is_admin, bool strict_guards) {
    py::Ref in = declared_paths(inputs);
    py::Ref out = declared_paths(outputs);
    PolicyRef policy = policy_for(in.get(), out.get(), strict_guards);
    if (strict_guards) {
        if (const std::string* input = restricted_input(*policy))
            throw py::error(PyExc_PermissionError,
                            py::fmt(texts::kRestrictedInput, *input, zones::zone_name(zones::resolve_zone(*input))));
    }
    return {path_prefix.value_or(""),
            py::Ref::borrow(target),
            policy,
            tx == Py_None ? py::Ref() : py::Ref::borrow(tx),
            {},
            is_admin};
}

// ---- the transaction -----------------------------------------------------------------------------
// A shadow or logging call needs the transaction to itself for its duration: one that comes while
// an operation of the same transaction is running (from Python code that operation called) fails
// with the borrow error instead of working on a transaction in the middle of a change.

py::Ref shadow_of(const ContextGuard& g, PyObject* value, std::string_view path) {
    PyObject* tx = g.tx.get();
    if (py::Ref shadow; native_tx::get_shadow(tx, value, path, shadow)) return shadow;
    py::Ref p = py::str(path);
    return py::check(PyObject_CallMethodObjArgs(tx, NORVA_ID("get_shadow"), value, p.get(), nullptr));
}

void log_write(const ContextGuard& g, std::string_view path, const char* op, PyObject* value, PyObject* old_value,
               std::string_view key) {
    PyObject* tx = g.tx.get();
    // The engine's transactions record nothing in their internal log; they are asked all the same,
    // so that a transaction busy with an operation of its own refuses the write.
    if (native_tx::check_idle(tx)) return;
    py::Ref p = py::str(path), o = py::str(op), k = py::str(key);
    py::check(PyObject_CallMethodObjArgs(tx, NORVA_ID("log_internal"), p.get(), o.get(), value,
                                         old_value ? old_value : Py_None, g.target.get(), k.get(), nullptr));
}

// ---- reads ---------------------------------------------------------------------------------------

// Types whose values are handed back as they are, by the name of the type alone.
bool primitive(PyObject* value) {
    if (value == Py_None || PyLong_CheckExact(value) || PyUnicode_CheckExact(value) || PyFloat_CheckExact(value) ||
        PyBool_Check(value))
        return true;
    return primitive_type_name(Py_TYPE(value)->tp_name);
}

bool named_dict_or_list(PyObject* value) {
    return PyDict_CheckExact(value) || PyList_CheckExact(value) || tree::is_persistent(value) ||
           dict_or_list_type_name(Py_TYPE(value)->tp_name);
}

py::Ref child_guard(const ContextGuard& g, std::string_view path, py::Ref target) {
    return py::wrap(ContextGuard{std::string(path), std::move(target), g.policy, g.tx.copy(), {}, g.is_admin});
}

py::Ref apply_guard(const ContextGuard& g, PyObject* value, std::string_view path) {
    // A value handed back as it is: the process has read it.
    if (primitive(value) && g.tx) native_tx::observe(g.tx.get(), path);
    if (primitive(value) || PyCallable_Check(value) || !g.tx) return py::Ref::borrow(value);
    const ReadRule rule = read_rule(*g.policy, path, g.is_admin);
    if (rule.hidden) return py::none();

    bool proxy = named_dict_or_list(value);
    py::Ref source = py::Ref::borrow(value);
    if (!proxy && py::is_instance<SupervisorProxy>(value)) {
        // The live target, which may be a run's private copy that its supervisor_target hands
        // Python only as a plain dict.
        source = py::native<SupervisorProxy>(value).target.copy();
        proxy = true;
    } else if (!proxy) {
        PyObject* wrapped = nullptr;
        int found = py::optional_attr(value, NORVA_ID("supervisor_target"), &wrapped);
        if (found < 0) throw py::error_already_set{};
        if (found == 1) {
            source = py::Ref::steal(wrapped);
            proxy = true;
        }
    }
    py::Ref shadow = shadow_of(g, source.get(), path);
    // The way down to a declared path is open, the rest of the level is not.
    if (proxy && (g.is_admin || !only_an_ancestor(*g.policy, path)))
        return make_proxy(std::string(path), shadow.get(), !rule.writable, rule.writable ? g.tx.get() : nullptr, true,
                          rule.mask);
    return child_guard(g, path, std::move(shadow));
}

// The target's attribute; a dict target answers with its item, as a proxy over a dict does.
py::Ref read_attribute(PyObject* target, PyObject* name, std::string_view path) {
    if (tree::is_persistent(target) && !py::type_defines(&PyDict_Type, name)) {
        if (PyObject* v = run_child(target, name, path)) return py::Ref::borrow(v);
        PyErr_SetObject(PyExc_KeyError, name);
        throw py::error_already_set{};
    }
    if (PyDict_CheckExact(target) && !py::type_defines(&PyDict_Type, name)) {
        if (py::Ref v = py::dict_get_ref(target, name)) return v;
        PyErr_SetObject(PyExc_KeyError, name);
        throw py::error_already_set{};
    }
    py::Ref v = py::Ref::steal(PyObject_GetAttr(target, name));
    if (v) return v;
    if (!tree::is_dict_like(target) || !PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set{};
    PyErr_Clear();
    return py::check(PyObject_GetItem(target, name));
}

// Attribute read once the guard's own members missed.
py::Ref read_name(const ContextGuard& g, PyObject* name) {
    std::string_view n = py::from_python<std::string_view>(name);
    if (!n.empty() && n[0] == '_') {
        if (!g.policy->strict_guards) return py::check(PyObject_GetAttr(g.target.get(), name));
        if (n.size() >= 2 && n.starts_with("__") && n.ends_with("__"))
            throw py::error(PyExc_AttributeError, py::fmt(texts::kGuardNoAttribute, n));
        throw py::error(PyExc_PermissionError, py::fmt(texts::kPrivateDenied, n));
    }
    if (n == "outbox" || n == "policy_id") return py::check(PyObject_GetAttr(g.target.get(), name));
    std::string path = g.full_path(n);
    g.check(path, false);
    py::Ref value = read_attribute(g.target.get(), name, path);
    return apply_guard(g, value.get(), path);
}

// Both reads run under the guard's shared borrow (see the slot table).
py::Ref getattro(py::Instance<ContextGuard> self, PyObject* name) {
    // The guard's own members (and a subclass's, and the instance dict) come first.
    if (!PyUnicode_Check(name) || py::type_defines(Py_TYPE(self.obj), name))
        return py::check(PyObject_GenericGetAttr(self.obj, name));
    if (PyObject* dict = py::as_object<ContextGuard>(self.obj)->dict) {
        if (py::Ref v = py::dict_get_ref(dict, name)) return v;
    }
    return read_name(*self, name);
}

py::Ref subscript(ContextGuard& g, PyObject* key) {
    std::string path = g.item_path(key, false);
    py::Ref value = run_item(g.target.get(), key, path);
    if (!value) {
        if (!PyUnicode_Check(key)) throw py::error_already_set{};
        PyErr_Clear();
        return read_name(g, key);
    }
    g.check(path, false);
    return apply_guard(g, value.get(), path);
}

// ---- writes --------------------------------------------------------------------------------------

// Proxies are stored as what they wrap.
py::Ref to_store(PyObject* value) {
    for (PyObject* attr : {NORVA_ID("supervisor_target"), NORVA_ID("_data")}) {
        PyObject* inner = nullptr;
        int found = py::optional_attr(value, attr, &inner);
        if (found < 0) throw py::error_already_set{};
        if (found == 1) return py::Ref::steal(inner);
    }
    return py::Ref::borrow(value);
}

// Refuses, or logs (when the zone wants it), then lets `apply` make the change.
template <class Apply>
void write(const ContextGuard& g, std::string_view path, const char* op, PyObject* stored, PyObject* old_value,
           std::string_view key, Apply&& apply) {
    const WriteKind kind = write_kind(path, g.is_admin);
    if (kind == WriteKind::Refused) throw py::error(PyExc_PermissionError, py::fmt(texts::kGuardZoneDenied, path));
    if (kind == WriteKind::Logged) {
        if (!g.tx) throw py::error(PyExc_PermissionError, py::fmt(texts::kGuardNoTransaction, path));
        log_write(g, path, op, stored, old_value, key);
    }
    apply();
}

void assign_name(ContextGuard& g, PyObject* name, PyObject* value) {
    std::string_view n = py::from_python<std::string_view>(name);
    if (n == "log") {
        py::Ref old = std::exchange(g.log, py::Ref::borrow(value));
        return;
    }
    std::string path = g.full_path(n);
    g.check(path, true);
    PyObject* target = g.target.get();
    py::Ref old = py::Ref::steal(PyObject_GetAttr(target, name));
    if (!old) {
        PyErr_Clear();
        if (tree::is_dict_like(target)) {
            old = py::Ref::steal(PyObject_CallMethodOneArg(target, NORVA_ID("get"), name));
            if (!old) PyErr_Clear();
        }
    }
    py::Ref stored = to_store(value);
    write(g, path, "SET", stored.get(), old.get(), n, [&] {
        py::check_status(tree::is_dict_like(target) ? PyObject_SetItem(target, name, stored.get())
                                                    : PyObject_SetAttr(target, name, stored.get()));
    });
}

// Both writes run under the guard's exclusive borrow: assigning `log` replaces a field.
void setattro(ContextGuard& g, PyObject* name, PyObject* value) { assign_name(g, name, value); }

void ass_subscript(ContextGuard& g, PyObject* key, PyObject* value) {
    if (PyUnicode_Check(key)) return assign_name(g, key, value);
    std::string path = g.item_path(key, true);
    g.check(path, true);
    py::Ref stored = to_store(value);
    py::Ref old = py::Ref::steal(PyObject_GetItem(g.target.get(), key));
    if (!old) PyErr_Clear();
    write(g, path, "SET_ITEM", stored.get(), old.get(), key_text(key),
          [&] { py::check_status(PyObject_SetItem(g.target.get(), key, stored.get())); });
}

// ---- members -------------------------------------------------------------------------------------

void log(ContextGuard&, std::string_view message) {
    std::string line = texts::kCtxLogPrefix;
    line.append(message).push_back('\n');
    py::write_stdout_fd(line);
}

void elevate(ContextGuard& self, bool enabled) { self.is_admin = enabled; }

py::Ref outbox(ContextGuard& self) {
    PyObject* target = self.target.get();
    if (py::Ref list = native_tx::context_outbox(target)) return list;
    return py::check(PyObject_GetAttr(target, NORVA_ID("outbox")));
}

std::uintptr_t policy_id(ContextGuard& self) { return reinterpret_cast<std::uintptr_t>(self.policy); }
py::Ref target(ContextGuard& self) { return tree::for_python(self.target.get()); }

// "<ContextGuard at path='domain' inputs=['domain.price'] outputs=['domain.total']>". No
// borrow: the fields it reads are set when the guard is made (the admin flag is a bool), and a
// repr must answer inside the guard's own calls too.
py::Ref guard_repr(ContextGuard& g) {
    auto strs = [](const std::vector<std::string>& paths) {
        return py::list_of(paths, [](const std::string& p) { return py::str(p); });
    };
    py::Ref path = py::str(g.path_prefix);
    py::Ref inputs = strs(g.policy->inputs);
    py::Ref outputs = strs(g.policy->outputs);
    return py::check(PyUnicode_FromFormat(texts::kGuardRepr, path.get(), inputs.get(), outputs.get(),
                                          g.policy->strict_guards ? texts::kGuardStrict : "",
                                          g.is_admin ? texts::kGuardElevated : ""));
}

py::Ref iter(ContextGuard& g) { return py::check(PyObject_GetIter(g.target.get())); }
bool contains(ContextGuard& g, PyObject* key) {
    return py::check_status(PySequence_Contains(g.target.get(), key)) == 1;
}

}  // namespace

PyTypeObject* context_guard_type() {
    return py::define_class<ContextGuard, make>({
        .name = "ContextGuard",
        .signature = "(target, inputs, outputs, path_prefix=None, tx=None, is_admin=False, strict_guards=False)",
        .subclassable = true,
        .methods =
            {
                py::method<log>("log($self, message)"),
                py::method<elevate, py::Access::Exclusive>("_elevate($self, enabled)"),
            },
        .properties =
            {
                py::property<outbox>("outbox"),
                py::property<policy_id>("policy_id"),
                py::property<target>("_target"),
            },
        .slots =
            {
                py::slot<Py_tp_getattro, getattro>(),
                py::assign_slot<Py_tp_setattro, setattro, py::Access::Exclusive>(),
                py::slot<Py_mp_subscript, subscript>(),
                py::assign_slot<Py_mp_ass_subscript, ass_subscript, py::Access::Exclusive>(),
                py::slot<Py_tp_iter, iter>(),
                py::slot<Py_sq_contains, contains>(),
                py::slot<Py_tp_repr, guard_repr, py::Access::None>(),
            },
    });
}

}  // namespace norva::access
