#include "persistent_dict.hpp"

#include "../py/compat.hpp"
#include "../py/values.hpp"

#include <algorithm>
#include <vector>

namespace norva::tree {

int PersistentDict::traverse(visitproc visit, void* arg) {
    // Only the entries this dict holds alone: versions share nodes (see Map::for_each_owned).
    int r = map.for_each_owned([&](const Handle& k, const Entry& e) -> int {
        Py_VISIT(k.get());
        Py_VISIT(e.value.get());
        return 0;
    });
    if (r != 0) return r;
    Py_VISIT(view.get());
    return 0;
}

void PersistentDict::clear() {
    // Taken out first: dropping the values may run code that reaches this dict.
    EntryMap dropped = std::move(map);
    py::Ref dropped_view = std::move(view);
}

namespace {

PyTypeObject* type() {
    return py::define_class<PersistentDict>({.name = "norva_core.PersistentDict"});
}

PersistentDict& of(PyObject* pd) { return py::native<PersistentDict>(pd); }

// The entries in insertion order.
std::vector<const EntryMap::Entry*> ordered(const PersistentDict& d) {
    std::vector<const EntryMap::Entry*> out;
    out.reserve(d.map.size());
    for (const auto& e : d.map) out.push_back(&e);
    std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->value.seq < b->value.seq; });
    return out;
}

}  // namespace

py::Ref empty() {
    type();
    return py::wrap(PersistentDict{});
}

py::Ref from_dict(PyObject* dict) {
    py::Ref out = empty();
    PersistentDict& d = of(out.get());
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        py::Ref hold_key = py::Ref::borrow(key), hold_value = py::Ref::borrow(value);
        d.map.set_in_place(Handle(key), Entry{Handle(value), d.next_seq++});
    }
    return out;
}

py::Ref copy_of(PyObject* pd) {
    const PersistentDict& src = of(pd);
    py::Ref out = empty();
    PersistentDict& d = of(out.get());
    d.map = src.map;
    d.next_seq = src.next_seq;
    return out;
}

PyObject* find(PyObject* pd, PyObject* key) {
    const Entry* e = of(pd).map.find(Handle(key));
    return e != nullptr ? e->value.get() : nullptr;
}

void set(PyObject* pd, PyObject* key, PyObject* value) {
    PersistentDict& d = of(pd);
    Handle k(key);
    const std::uint64_t h = EntryTraits::hash(k);
    const Entry* existing = d.map.find(k, h);
    const std::uint64_t seq = existing != nullptr ? existing->seq : d.next_seq;
    d.map.set_in_place(k, Entry{Handle(value), seq}, h);
    if (existing == nullptr) ++d.next_seq;
    d.view.reset();
}

bool erase(PyObject* pd, PyObject* key) {
    PersistentDict& d = of(pd);
    Handle k(key);
    const std::uint64_t h = EntryTraits::hash(k);
    if (d.map.find(k, h) == nullptr) return false;
    d.map = d.map.erase(k, h);
    d.view.reset();
    return true;
}

Py_ssize_t size(PyObject* pd) { return static_cast<Py_ssize_t>(of(pd).map.size()); }

py::Ref keys(PyObject* pd) {
    const auto entries = ordered(of(pd));
    py::Ref list = py::check(PyList_New(static_cast<Py_ssize_t>(entries.size())));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        PyObject* k = entries[i]->key.get();
        Py_INCREF(k);
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), k);
    }
    return list;
}

py::Ref for_python(PyObject* value) {
    if (!is_persistent(value)) return py::Ref::borrow(value);
    PersistentDict& d = of(value);
    if (d.view) return d.view.copy();
    py::RecursionGuard guard(" while handing a stored dict to Python");
    py::Ref hold = py::Ref::borrow(value);
    py::Ref dict = py::check(PyDict_New());
    for (const auto* e : ordered(d)) {
        py::Ref v = for_python(e->value.value.get());
        py::check_status(PyDict_SetItem(dict.get(), e->key.get(), v.get()));
    }
    if (!d.view) d.view = dict.copy();
    return d.view.copy();
}

}  // namespace norva::tree
