#include "frozen_dict.hpp"

#include "../access/zones.hpp"
#include "../paths/texts.hpp"
#include "../py/compat.hpp"
#include "../py/sync.hpp"
#include "../py/values.hpp"
#include "../tree/persistent_dict.hpp"
#include "texts.hpp"

#include <optional>

namespace norva::state {

bool dicts_equal(PyObject* a, PyObject* b) {
    if (a == b) return true;
    if (PyDict_GET_SIZE(a) != PyDict_GET_SIZE(b)) return false;
    py::RecursionGuard guard(texts::kWhileComparingFrozenDicts);
    py::CriticalSection section(a);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(a, &pos, &key, &value)) {
        // Hold our own references: comparing runs Python code that may change either dict.
        py::Ref k = py::Ref::borrow(key), v = py::Ref::borrow(value);
        PyObject* other = nullptr;
        if (py::dict_get_item_ref(b, k.get(), &other) <= 0) {
            PyErr_Clear();  // a failing lookup counts as unequal
            return false;
        }
        py::Ref o = py::Ref::steal(other);
        if (!py::values_equal(v.get(), o.get())) return false;
    }
    return true;
}

py::Ref deep_merge_cow(PyObject* base, PyObject* update) {
    if (!PyDict_Check(base)) return py::check(PyDict_Copy(update));
    py::RecursionGuard guard(paths::texts::kWhileMergingDicts);
    py::Ref result = py::check(PyDict_Copy(base));
    py::CriticalSection section(update);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(update, &pos, &key, &value)) {
        py::Ref k = py::Ref::borrow(key), v = py::Ref::borrow(value);
        py::Ref h = py::dict_get_ref(result.get(), k.get());
        if (h && PyDict_Check(h.get()) && PyDict_Check(v.get())) {
            py::Ref merged = deep_merge_cow(h.get(), v.get());
            py::check_status(PyDict_SetItem(result.get(), k.get(), merged.get()));
        } else {
            py::check_status(PyDict_SetItem(result.get(), k.get(), v.get()));
        }
    }
    return result;
}

std::optional<access::zones::ContextZone> zone_named(PyObject* key) {
    if (!PyUnicode_Check(key)) return std::nullopt;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &size);
    if (text == nullptr) {
        PyErr_Clear();  // no UTF-8 form: no zone's name
        return std::nullopt;
    }
    return access::zones::segment_zone({text, static_cast<std::size_t>(size)});
}

namespace {

// `claimed`: a key above has claimed a zone, and the first claim on a path decides. A value whose
// key claims the Heavy zone is handed to runs as it is, to be changed in place: it stays a plain
// dict, merged by copying as before.
py::Ref merge_persistent(PyObject* base, PyObject* update, std::uint64_t version, bool claimed) {
    if (!tree::is_dict_like(base)) return deep_merge_cow(base, update);
    py::RecursionGuard guard(paths::texts::kWhileMergingDicts);
    py::Ref result = tree::derive(base);
    py::CriticalSection section(update);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(update, &pos, &key, &value)) {
        py::Ref k = py::Ref::borrow(key), v = py::Ref::borrow(value);
        // Only a dict merges into what is there; anything else replaces it unseen.
        py::Ref held = PyDict_Check(v.get()) ? py::Ref::borrow(tree::find(result.get(), k.get())) : py::Ref();
        if (held && tree::is_dict_like(held.get())) {
            const auto zone = claimed ? std::nullopt : zone_named(k.get());
            py::Ref merged = zone == access::zones::ContextZone::Heavy && PyDict_Check(held.get())
                                 ? deep_merge_cow(held.get(), v.get())
                                 : merge_persistent(held.get(), v.get(), version, claimed || zone.has_value());
            tree::set(result.get(), k.get(), merged.get(), version);
        } else {
            tree::set(result.get(), k.get(), v.get(), version);
        }
    }
    return result;
}

}  // namespace

py::Ref deep_merge_persistent(PyObject* base, PyObject* update, std::uint64_t version) {
    return merge_persistent(base, update, version, false);
}

}  // namespace norva::state
