// SupervisorProxy mutations: every change a process makes through a proxy.
//
// Each member decides whether the change is allowed (read-only flag, capability bit, and for
// assignments the zone of the child path and the transaction flag), performs it on the target
// (inside a transaction normally a private shadow) and reports it to the active transaction as a
// delta. Reporting never stops a change: a missing transaction or a failing log_delta is silent,
// except for attribute assignment, which says so on standard error.
//
// Assignments and update() report their deltas only once the change has succeeded: a write that
// raised (and that the process may have caught) must not be replayed into the next state.
#include "proxy_write.hpp"

#include "../py/borrow.hpp"
#include "../py/boundary.hpp"
#include "../py/compat.hpp"
#include "../tree/persistent_dict.hpp"
#include "proxy.hpp"
#include "proxy_py.hpp"
#include "zones.hpp"
#include "texts.hpp"

#include <optional>

namespace norva::access {

namespace {

using zones::ADMIN;
using zones::APPEND;
using zones::DELETE;
using zones::UPDATE;

void refuse_read_only(const SupervisorProxy& p) {
    if (p.read_only) throw py::error(PyExc_PermissionError, py::fmt(texts::kPureCannotWriteTo, p.path));
}

// `pattern` holds the proxy's path and, where the member shows it, its mask.
void require(const SupervisorProxy& p, std::uint8_t bit, const char* pattern) {
    if ((p.capabilities & bit) == 0)
        throw py::error(PyExc_PermissionError, py::fmt(pattern, p.path, py::format_mask(p.capabilities)));
}

PyObject* or_none(const py::Ref& r) { return r ? r.get() : Py_None; }

// One reported change: the delta (path, old, new) a transaction's log_delta receives, and what
// the engine's own transactions are told besides.
struct Delta {
    std::string_view path;
    PyObject* old_value;
    PyObject* new_value;
    Change kind;
    PyObject* container;  // the object changed (the proxy's target)
    PyObject* key;        // its key, or null for a change of the whole container
};

// Call the transaction's log_delta(path, old, new): directly for the engine's own transactions,
// through Python attribute lookup for anything else. Returns false with the exception set when
// the lookup (`*missing` then true) or the call fails.
bool call_log_delta(PyObject* tx, const Delta& d, bool* missing) {
    *missing = false;
    if (int r = native_tx::log_change(tx, d.path, d.old_value, d.new_value, d.kind, d.container, d.key); r != 0)
        return r > 0;
    PyObject* log = nullptr;
    int found = py::optional_attr(tx, NORVA_ID("log_delta"), &log);
    py::Ref hold = py::Ref::steal(log);
    if (found <= 0) {
        *missing = true;
        if (found == 0) PyErr_Format(PyExc_AttributeError, texts::kNoLogDelta, Py_TYPE(tx)->tp_name);
        return false;
    }
    py::Ref p =
        py::Ref::steal(PyUnicode_DecodeUTF8(d.path.data(), static_cast<Py_ssize_t>(d.path.size()), "surrogateescape"));
    if (!p) return false;
    PyObject* args[] = {p.get(), d.old_value, d.new_value};
    py::Ref r = py::Ref::steal(PyObject_Vectorcall(log, args, 3, nullptr));
    return static_cast<bool>(r);
}

// Is the old value of a change worth reading for `tx` (see native_tx)?
bool wants_old_value(PyObject* tx) {
    if (tx == nullptr) return false;
    return native_tx::wants_old_values(tx);
}

// Report one delta; every failure is swallowed.
void report(PyObject* tx, const Delta& d) {
    if (tx == nullptr) return;
    bool missing;
    if (!call_log_delta(tx, d, &missing)) PyErr_Clear();
}

// The container delta most list members report: (path, None, the target itself). The new content
// of a container written whole follows from all of it, so the process observed all of it.
void report_container(const SupervisorProxy& p, PyObject* tx) {
    if (tx == nullptr) return;
    report(tx, {p.path, Py_None, p.target.get(), Change::Container, p.target.get(), nullptr});
    observe(p, p.path);
}

// target.get(key), or empty when that fails (a list has no get).
py::Ref old_item(PyObject* target, PyObject* key) {
    if (PyDict_CheckExact(target)) {
        PyObject* v = nullptr;
        if (py::dict_get_item_ref(target, key, &v) < 0) PyErr_Clear();
        return py::Ref::steal(v);
    }
    if (PyList_CheckExact(target)) return {};
    if (tree::is_persistent(target)) {
        // What its get() answers, without the method call: under the same shared borrow, with
        // a failure (an unhashable key, a borrow refused) read as no old value.
        py::Ref v;
        if (py::Ref failed = py::capture_exception([&] {
                py::SharedBorrow reading(py::as_object<tree::PersistentDict>(target)->borrow);
                v = py::Ref::borrow(tree::find(target, key));
            }))
            return {};
        return v ? std::move(v) : py::none();
    }
    py::Ref v = py::Ref::steal(PyObject_CallMethodOneArg(target, NORVA_ID("get"), key));
    if (!v) PyErr_Clear();
    return v;
}

bool contains(PyObject* target, PyObject* key) {
    py::Ref r = py::check(PyObject_CallMethodOneArg(target, NORVA_ID("__contains__"), key));
    return py::from_python<bool>(r.get());
}

// target.name(*args), for the members' one or two arguments.
py::Ref call_method(PyObject* target, PyObject* name, std::initializer_list<PyObject*> args) {
    PyObject* all[3] = {target};
    std::size_t n = 1;
    for (PyObject* a : args) all[n++] = a;
    return py::check(PyObject_VectorcallMethod(name, all, n, nullptr));
}

// ---- assignments ------------------------------------------------------------------------------

// `x.k += v` and `x[k] |= v` end by assigning the proxy that the in-place operator returned back
// where it was read from. When that entry still is the proxy's target, the operator has already
// made and reported the change: the assignment has nothing left to do, and is not checked as a
// write of its own (a Signal-zone list appended to in place stays appended to, not refused).
bool writes_back_itself(const SupervisorProxy& p, PyObject* key, PyObject* value, bool attribute) {
    if (!py::is_instance<SupervisorProxy>(value)) return false;
    PyObject* target = p.target.get();
    py::Ref current = py::Ref::steal(attribute && !tree::is_dict_like(target) ? PyObject_GetAttr(target, key)
                                                                              : PyObject_GetItem(target, key));
    if (!current) {
        PyErr_Clear();
        return false;
    }
    return current.get() == py::native<SupervisorProxy>(value).target.get();
}

void store_item(SupervisorProxy& p, PyObject* key, PyObject* value) {
    if (!p.read_only && writes_back_itself(p, key, value, false)) return;
    if (p.read_only) throw py::error(PyExc_PermissionError, texts::kPureCannotWrite);
    std::string child = bracket_child(p.path, key_text(key));
    std::uint8_t l = zones::lens(p.capabilities, child, child_zone(p, child));
    if ((l & UPDATE) == 0)
        throw py::error(PyExc_PermissionError, py::fmt(texts::kItemUpdateDenied, child, py::format_mask(l)));
    if (!p.has_transaction) throw py::error(PyExc_PermissionError, py::fmt(texts::kItemNoTransaction, p.path));
    py::Ref target = p.target.copy();  // the change may run code that replaces the proxy's target
    py::Ref tx = get_current_tx();
    py::Ref old = wants_old_value(tx.get()) ? old_item(target.get(), key) : py::Ref();
    py::check_status(PyObject_SetItem(target.get(), key, value));
    report(tx.get(), {child, or_none(old), value, Change::Set, target.get(), key});
}

// Attribute assignment reports a missing or failing log_delta on standard error, with the
// traceback, and goes on with the change.
void report_loudly(PyObject* tx, const Delta& d) {
    bool missing;
    if (call_log_delta(tx, d, &missing)) return;
    py::Ref exc = py::take_exception();
    py::write_stderr(missing ? texts::kLogDeltaMissingLine : texts::kLogDeltaFailedLine);
    py::print_exception(exc.get());
}

// `proxy.items = value` on a dict stores the key "items", while reading `proxy.items` gives the
// proxy's method (and `proxy._x`, a name no read takes from the target, raises): the attribute
// rules stay, and the write says so where it happens, with the item syntax that reads the key.
// A warning, not an error: writing the key so and reading it by item is correct code. Made an
// error by a warnings filter, it stops the write before anything changed.
void warn_if_unreadable(const SupervisorProxy& p, PyObject* name, const std::string& n, const std::string& child) {
    const bool underscore = !n.empty() && n[0] == '_';
    if (!underscore && !py::type_defines(supervisor_proxy_type(), name) && !py::type_defines(&PyDict_Type, name))
        return;
    const std::string text = underscore ? py::fmt(texts::kUnderscoreKeyWarning, p.path, n, n, child, p.path, n)
                                        : py::fmt(texts::kShadowedKeyWarning, p.path, n, n, child, n, p.path, n);
    py::check_status(PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1));
}

void store_attribute(SupervisorProxy& p, PyObject* name, PyObject* value) {
    std::string n = py::from_python<std::string>(name);
    if (!p.read_only && writes_back_itself(p, name, value, true)) return;
    if (p.read_only) throw py::error(PyExc_PermissionError, py::fmt(texts::kPureCannotWriteAttribute, p.path, n));
    std::string child = dotted_child(p.path, n);
    std::uint8_t l = zones::lens(p.capabilities, child, child_zone(p, child));
    if ((l & UPDATE) == 0)
        throw py::error(PyExc_PermissionError, py::fmt(texts::kAttributeUpdateDenied, child, py::format_mask(l)));
    if (!p.has_transaction) throw py::error(PyExc_PermissionError, py::fmt(texts::kAttributeNoTransaction, p.path, n));
    py::Ref target = p.target.copy();
    const bool is_dict = tree::is_dict_like(target.get());
    if (is_dict) warn_if_unreadable(p, name, n, child);
    py::Ref tx = get_current_tx();
    py::Ref old;
    if (tx && wants_old_value(tx.get())) {
        old = is_dict ? old_item(target.get(), name) : py::Ref::steal(PyObject_GetAttr(target.get(), name));
        if (!old) PyErr_Clear();
    }
    py::check_status(is_dict ? PyObject_SetItem(target.get(), name, value)
                             : PyObject_SetAttr(target.get(), name, value));
    if (tx) report_loudly(tx.get(), {child, or_none(old), value, Change::Set, target.get(), name});
}

// ---- the other members -----------------------------------------------------------------------

void clear(SupervisorProxy& p) {
    refuse_read_only(p);
    require(p, DELETE, texts::kClearDenied);
    call_method(p.target.get(), NORVA_ID("clear"), {});
    py::Ref tx = get_current_tx();
    report_container(p, tx.get());  // every entry the process saw goes
}

py::Ref pop(SupervisorProxy& p, PyObject* key_or_index, PyObject* def) {
    refuse_read_only(p);
    require(p, DELETE, texts::kPopDenied);
    py::Ref target = p.target.copy();
    if (PyList_Check(target.get())) {
        // The container delta holds the live list, so logging first still replays the result.
        py::Ref tx = get_current_tx();
        report_container(p, tx.get());
        py::Ref index = key_or_index == Py_None ? py::check(PyLong_FromLong(-1)) : py::Ref::borrow(key_or_index);
        return call_method(target.get(), NORVA_ID("pop"), {index.get()});
    }
    if (key_or_index == Py_None) throw py::error(PyExc_TypeError, texts::kPopWithoutKey);
    if (py::Ref tx = get_current_tx()) {
        std::string child = dotted_child(p.path, key_text(key_or_index));
        observe(p, child);  // the removed value is handed back
        if (contains(target.get(), key_or_index)) {
            py::Ref old = old_item(target.get(), key_or_index);
            report(tx.get(), {child, or_none(old), Py_None, Change::Remove, target.get(), key_or_index});
        }
    }
    return call_method(target.get(), NORVA_ID("pop"), {key_or_index, def});
}

py::Ref popitem(SupervisorProxy& p) {
    refuse_read_only(p);
    require(p, DELETE, texts::kPopitemDenied);
    py::Ref item = call_method(p.target.get(), NORVA_ID("popitem"), {});
    py::Ref tx = get_current_tx();
    if (tx && PyTuple_Check(item.get()) && PyTuple_GET_SIZE(item.get()) == 2) {
        PyObject* k = PyTuple_GET_ITEM(item.get(), 0);
        std::string child = dotted_child(p.path, key_text(k));
        observe(p, p.path);  // which entry goes depends on all of them
        report(tx.get(), {child, PyTuple_GET_ITEM(item.get(), 1), Py_None, Change::Remove, p.target.get(), k});
    }
    return item;
}

py::Ref setdefault(SupervisorProxy& p, PyObject* key, PyObject* def) {
    refuse_read_only(p);
    require(p, UPDATE, texts::kSetdefaultDenied);
    py::Ref target = p.target.copy();
    std::string child = dotted_child(p.path, key_text(key));
    observe(p, child);  // the value handed back is the one there, if any
    if (!contains(target.get(), key)) {
        py::Ref tx = get_current_tx();
        report(tx.get(), {child, Py_None, def, Change::Set, target.get(), key});
    }
    py::Ref value = call_method(target.get(), NORVA_ID("setdefault"), {key, def});
    return wrap_result(p, value.get(), child);
}

// update(other, kwargs) as it always was, and besides the keywords of dict.update (`kw`), which
// win over both.
void update(SupervisorProxy& p, PyObject* other, PyObject* kwargs, std::optional<py::Dict> kw) {
    refuse_read_only(p);
    std::optional<py::Dict> extra = py::from_python<std::optional<py::Dict>>(kwargs);
    py::Ref args = other == Py_None ? py::check(PyTuple_New(0)) : py::check(PyTuple_Pack(1, other));
    py::Ref merged =
        py::check(PyObject_Call(reinterpret_cast<PyObject*>(&PyDict_Type), args.get(), extra ? extra->obj : nullptr));
    if (kw) py::check_status(PyDict_Update(merged.get(), kw->obj));
    require(p, UPDATE, texts::kUpdateDenied);
    py::Ref target = p.target.copy();
    py::Ref tx = get_current_tx();
    // Old values are read before the change and reported after it.
    struct Pending {
        std::string path;
        py::Ref old_value;
        py::Ref key;
        py::Ref new_value;
    };
    std::vector<Pending> deltas;
    if (tx) {
        py::Ref entries = py::check(PyDict_Items(merged.get()));  // a snapshot: str(k) may run code
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()); ++i) {
            PyObject* k = PyTuple_GET_ITEM(PyList_GET_ITEM(entries.get(), i), 0);
            PyObject* v = PyTuple_GET_ITEM(PyList_GET_ITEM(entries.get(), i), 1);
            deltas.push_back(
                {dotted_child(p.path, key_text(k)), old_item(target.get(), k), py::Ref::borrow(k), py::Ref::borrow(v)});
        }
    }
    call_method(target.get(), NORVA_ID("update"), {merged.get()});
    for (Pending& d : deltas)
        report(tx.get(), {d.path, or_none(d.old_value), d.new_value.get(), Change::Set, target.get(), d.key.get()});
}

// append, extend, insert, remove, reverse: the target's method of the same name, then the
// container delta.
template <class... Args>
void list_change(SupervisorProxy& p, std::uint8_t bit, const char* refusal, PyObject* name, Args... args) {
    refuse_read_only(p);
    require(p, bit, refusal);
    call_method(p.target.get(), name, {args...});
    py::Ref tx = get_current_tx();
    report_container(p, tx.get());
}

void append(SupervisorProxy& p, PyObject* item) {
    list_change(p, APPEND, texts::kAppendDenied, NORVA_ID("append"), item);
}
void extend(SupervisorProxy& p, PyObject* iterable) {
    list_change(p, APPEND, texts::kExtendDenied, NORVA_ID("extend"), iterable);
}
void insert(SupervisorProxy& p, PyObject* index, PyObject* item) {
    list_change(p, APPEND, texts::kInsertDenied, NORVA_ID("insert"), index, item);
}
void remove(SupervisorProxy& p, PyObject* value) {
    list_change(p, DELETE, texts::kRemoveDenied, NORVA_ID("remove"), value);
}
void reverse(SupervisorProxy& p) { list_change(p, UPDATE, texts::kReverseDenied, NORVA_ID("reverse")); }

// sort(kwargs) with the keywords of list.sort in a dict, as it always was, or sort(key=...,
// reverse=...) as for a list; both together when they name different keywords. A key of None and
// reverse=False are not passed on: they are what the target's sort does without them.
void sort(SupervisorProxy& p, std::optional<py::Dict> kwargs, PyObject* key, PyObject* reverse) {
    refuse_read_only(p);
    require(p, UPDATE, texts::kSortDenied);
    py::Ref options = kwargs ? py::check(PyDict_Copy(kwargs->obj)) : py::Ref{};
    auto add = [&](const char* name, PyObject* value) {
        if (!options) options = py::check(PyDict_New());
        if (PyDict_GetItemString(options.get(), name) != nullptr)
            throw py::error(PyExc_TypeError, py::fmt(texts::kSortKeywordTwice, name));
        py::check_status(PyDict_SetItemString(options.get(), name, value));
    };
    if (key != Py_None) add("key", key);
    if (reverse != Py_False) add("reverse", reverse);
    py::Ref method = py::check(PyObject_GetAttr(p.target.get(), NORVA_ID("sort")));
    py::Ref no_args = py::check(PyTuple_New(0));
    py::check(PyObject_Call(method.get(), no_args.get(), options.get()));
    py::Ref tx = get_current_tx();
    report_container(p, tx.get());
}

}  // namespace

py::Ref inplace_or(py::Instance<SupervisorProxy> self, PyObject* other) {
    if (!tree::is_dict_like(self->target.get())) return py::Ref::borrow(Py_NotImplemented);
    update(*self, other, Py_None, std::nullopt);
    return py::Ref::borrow(self.obj);
}

py::Ref inplace_add(py::Instance<SupervisorProxy> self, PyObject* other) {
    if (!PyList_Check(self->target.get())) return py::Ref::borrow(Py_NotImplemented);
    extend(*self, other);
    return py::Ref::borrow(self.obj);
}

void assign_attribute(SupervisorProxy& p, PyObject* name, PyObject* value) { store_attribute(p, name, value); }

void assign_item(SupervisorProxy& p, PyObject* key, PyObject* value) { store_item(p, key, value); }

std::vector<PyMethodDef> mutation_methods() {
    return {
        py::method<clear>("clear($self)"),
        py::method<pop>("pop($self, key_or_index=None, default=None)"),
        py::method<popitem>("popitem($self)"),
        py::method<setdefault>("setdefault($self, key, default=None)"),
        py::method<update>("update($self, other=None, kwargs=None, **kw)"),
        py::method<append>("append($self, item)"),
        py::method<extend>("extend($self, iterable)"),
        py::method<insert>("insert($self, index, item)"),
        py::method<remove>("remove($self, value)"),
        py::method<sort>("sort($self, kwargs=None, *, key=None, reverse=False)"),
        py::method<reverse>("reverse($self)"),
    };
}

}  // namespace norva::access
