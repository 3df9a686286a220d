#include "persistent_dict.hpp"

#include "../py/compat.hpp"
#include "../py/convert.hpp"
#include "../py/values.hpp"
#include "texts.hpp"

#include <algorithm>
#include <unordered_map>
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
    if (!lineage) return 0;
    Py_VISIT(lineage->origin.get());
    Py_VISIT(lineage->base_view.get());
    for (const Touch& t : lineage->touched) Py_VISIT(t.key.get());
    return 0;
}

void PersistentDict::clear() {
    // Taken out first: dropping the values may run code that reaches this dict.
    EntryMap dropped = std::move(map);
    py::Ref dropped_view = std::move(view);
    std::unique_ptr<Lineage> dropped_lineage = std::move(lineage);
}

namespace {

PyTypeObject* type();

PersistentDict& of(PyObject* pd) { return py::native<PersistentDict>(pd); }

// A key written or removed, kept for a dict that will replay or diff its writes.
void note_touch(PersistentDict& d, Handle&& key, bool removed) {
    if (!d.origin() && !d.base_view()) return;
    d.lineage->touched.push_back({std::move(key), removed});
}

// The plain dict of `pd` if it has been made, read under the lock that publishes it (see for_python).
py::Ref view_of(PyObject* pd) {
    py::CriticalSection section(pd);
    return of(pd).view.copy();
}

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
    if (py::Class<PersistentDict>::type == nullptr) type();  // made on first use
    return py::wrap(PersistentDict{});
}

py::Ref from_dict(PyObject* dict) {
    py::Ref out = empty();
    PersistentDict& d = of(out.get());
    py::CriticalSection section(dict);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        py::Ref hold_key = py::Ref::borrow(key), hold_value = py::Ref::borrow(value);
        d.map.set_in_place(Handle(key), Entry{Handle(value), d.next_seq++, 0});
    }
    return out;
}

bool is_writable(PyObject* pd) noexcept { return of(pd).writable(); }
PyObject* origin_of(PyObject* pd) noexcept { return of(pd).origin(); }

py::Ref adopt(PyObject* dict) {
    py::Ref out = from_dict(dict);
    PersistentDict& d = of(out.get());
    d.view = py::Ref::borrow(dict);
    d.lineage_made().adopted = true;
    return out;
}

py::Ref adopt_deep(PyObject* dict, Claim claim, bool claimed, bool keep_views) {
    // Without recursion, so that nesting of any depth is taken: a stack of the dicts being read,
    // each with its place in the dict, its persistent form being filled, and whether a key above
    // it claimed a zone (the first claim on a path decides).
    struct Frame {
        PyObject* dict;
        Py_ssize_t pos;
        py::Ref pd;
        bool claimed;
    };
    // Deeper dicts stay plain until a run reaches them: a chain of persistent dicts is released
    // by native destructors calling each other, one level of the native stack per level.
    constexpr std::size_t kDepth = 48;
    std::unordered_map<PyObject*, py::Ref> made;  // a dict met again (shared, or holding itself)
    std::vector<Frame> stack;
    auto open = [&](PyObject* plain, bool under_claim) {
        py::Ref pd = empty();
        if (keep_views) {
            PersistentDict& d = of(pd.get());
            d.view = py::Ref::borrow(plain);
            d.lineage_made().adopted = true;
        }
        made.emplace(plain, pd.copy());
        stack.push_back({plain, 0, pd.copy(), under_claim});
        return pd;
    };
    py::Ref root = open(dict, claimed);
    while (!stack.empty()) {
        PyObject *key, *value;
        py::Ref hold_key, hold_value;
        {
            // Each step under the dict's lock (a no-op with the GIL), and what it yields held.
            py::CriticalSection section(stack.back().dict);
            if (PyDict_Next(stack.back().dict, &stack.back().pos, &key, &value)) {
                hold_key = py::Ref::borrow(key);
                hold_value = py::Ref::borrow(value);
            }
        }
        if (!hold_key) {
            stack.pop_back();
            continue;
        }
        py::Ref parent = stack.back().pd.copy();
        py::Ref nested;
        if (PyDict_CheckExact(value) && stack.size() < kDepth) {
            const Claimed c = stack.back().claimed ? Claimed::Other : claim(key);
            if (c != Claimed::Plain) {
                auto found = made.find(value);
                nested = found != made.end() ? found->second.copy() : open(value, c == Claimed::Other);
            }
        }
        PersistentDict& d = of(parent.get());
        d.map.set_in_place(Handle(key), Entry{Handle(nested ? nested.get() : value), d.next_seq++, 0});
    }
    return root;
}

PyObject* adopt_in_place(Handle& slot) {
    if (PyDict_CheckExact(slot.get())) {
        py::Ref pd = adopt(slot.get());  // the dict lives on as its view
        slot = Handle(pd.get());
    }
    return slot.get();
}

py::Ref copy_of(PyObject* pd) {
    const PersistentDict& src = of(pd);
    py::Ref out = empty();
    PersistentDict& d = of(out.get());
    d.map = src.map;
    d.next_seq = src.next_seq;
    return out;
}

py::Ref derive(PyObject* pd) {
    // A plain dict is the caller's own object, which it may still change: only the plain dicts
    // made here are a safe base.
    if (!is_persistent(pd)) return from_dict(pd);
    py::Ref out = copy_of(pd);
    if (!of(pd).adopted()) {
        if (py::Ref view = view_of(pd)) of(out.get()).lineage_made().base_view = std::move(view);
    }
    return out;
}

py::Ref private_copy(PyObject* pd) {
    py::Ref out = copy_of(pd);
    of(out.get()).lineage_made().origin = py::Ref::borrow(pd);
    return out;
}

py::Ref settle(PyObject* value) {
    if (!is_persistent(value) || !of(value).writable()) return py::Ref::borrow(value);
    return copy_of(value);
}

PyObject* find(PyObject* pd, PyObject* key) {
    const Entry* e = of(pd).map.find(Handle(key));
    return e != nullptr ? e->value.get() : nullptr;
}

PyObject* find_for_run(PyObject* pd, PyObject* key, bool take) {
    PersistentDict& d = of(pd);
    if (!d.writable() || !take) return find(pd, key);
    const Handle k(key);
    const Entry* e = d.map.find(k);
    if (e == nullptr || !PyDict_CheckExact(e->value.get())) return e != nullptr ? e->value.get() : nullptr;
    py::Ref plain = py::Ref::borrow(e->value.get());
    // The dict the copy was made from holds the same dict unless the run replaced it; a stored
    // dict is never changed in place otherwise, so its entry stays where it is. Without the GIL
    // other threads read that stored dict meanwhile, and nothing may change under them: there the
    // run adopts the dict for itself alone.
    Entry* stored = !py::kFreeThreaded && d.origin() ? of(d.origin()).map.find_shared(k) : nullptr;
    Handle adopted;
    if (stored != nullptr && stored->value.get() == plain.get()) {
        adopt_in_place(stored->value);
        adopted = stored->value;
    } else {
        adopted = Handle(adopt(plain.get()).get());
    }
    // Adopting hashed the keys, which may have run code that changed this copy.
    Entry* mine = d.map.find_shared(k);
    if (mine != nullptr && mine->value.get() == plain.get()) mine->value = adopted;
    return mine != nullptr ? mine->value.get() : nullptr;
}

void set(PyObject* pd, PyObject* key, PyObject* value, std::uint64_t version) {
    PersistentDict& d = of(pd);
    Handle k(key);
    const std::uint64_t h = EntryTraits::hash(k);
    // A new key takes the next place in order; an existing one keeps its own (EntryTraits).
    const std::size_t before = d.map.size();
    d.map.set_in_place(k, Entry{Handle(value), d.next_seq, version}, h);
    if (d.map.size() != before) ++d.next_seq;
    note_touch(d, std::move(k), false);
    d.view.reset();
}

std::optional<std::uint64_t> version_of(PyObject* pd, PyObject* key) {
    const Entry* e = of(pd).map.find(Handle(key));
    if (e == nullptr || e->version == 0) return std::nullopt;
    return e->version;
}

bool erase(PyObject* pd, PyObject* key) {
    PersistentDict& d = of(pd);
    Handle k(key);
    const std::uint64_t h = EntryTraits::hash(k);
    if (d.map.find(k, h) == nullptr) return false;
    d.map = d.map.erase(k, h);
    note_touch(d, std::move(k), true);
    d.view.reset();
    return true;
}

std::optional<std::vector<Handle>> changed_keys(PyObject* view, PyObject* base) {
    if (!is_persistent(view) || of(view).origin() != base) return std::nullopt;
    std::vector<Handle> out;
    py::Ref seen = py::check(PyDict_New());  // keys compared as a dict compares them
    for (const PersistentDict::Touch& t : of(view).lineage->touched) {
        const Py_ssize_t before = PyDict_GET_SIZE(seen.get());
        if (PyDict_SetDefault(seen.get(), t.key.get(), Py_None) == nullptr) throw py::error_already_set{};
        if (PyDict_GET_SIZE(seen.get()) > before) out.push_back(t.key);
    }
    return out;
}

bool equal(PyObject* a, PyObject* b) {
    if (a == b) return true;
    if (is_persistent(a) && is_persistent(b)) {
        if (of(a).map.size() != of(b).map.size()) return false;
        std::optional<std::vector<Handle>> keys = changed_keys(a, b);
        if (!keys) keys = changed_keys(b, a);
        if (keys) {
            for (const Handle& k : *keys) {
                PyObject* x = find(a, k.get());
                PyObject* y = find(b, k.get());
                if ((x == nullptr) != (y == nullptr)) return false;
                if (x != nullptr && !py::values_equal(x, y)) return false;
            }
            return true;
        }
    }
    py::Ref x = for_python(a), y = for_python(b);
    int r = PyObject_RichCompareBool(x.get(), y.get(), Py_EQ);
    if (r < 0) throw py::error_already_set{};
    return r == 1;
}

Py_ssize_t size(PyObject* pd) { return static_cast<Py_ssize_t>(of(pd).map.size()); }

py::Ref keys(PyObject* pd) {
    return py::list_of(ordered(of(pd)), [](const auto* e) { return py::Ref::borrow(e->key.get()); });
}

py::Ref for_python(PyObject* value) {
    if (!is_persistent(value)) return py::Ref::borrow(value);
    PersistentDict& d = of(value);
    // A stored dict is shared by every thread that reads its State: its plain dict is made once
    // and published, under the dict's own lock where there is no GIL.
    py::CriticalSection section(value);
    if (d.view) return d.view.copy();
    py::RecursionGuard guard(texts::kWhileHandingToPython);
    py::Ref hold = py::Ref::borrow(value);
    py::Ref base = d.base_view() ? py::Ref::borrow(d.base_view()) : d.origin() ? view_of(d.origin()) : py::Ref();
    py::Ref dict;
    if (base) {
        // The plain dict it was derived from, with what was written since replayed in order:
        // the same entries in the same order as a new build, at the cost of a dict copy.
        dict = py::check(PyDict_Copy(base.get()));
        const auto touched = d.lineage->touched;  // replaying may run code
        for (const PersistentDict::Touch& t : touched) {
            if (t.removed) {
                if (PyDict_DelItem(dict.get(), t.key.get()) < 0) {
                    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set{};
                    PyErr_Clear();
                }
                continue;
            }
            PyObject* now = find(value, t.key.get());  // null: removed again later
            py::Ref v = now != nullptr ? for_python(now) : py::none();
            py::check_status(PyDict_SetItem(dict.get(), t.key.get(), v.get()));
        }
    } else {
        dict = py::check(PyDict_New());
        for (const auto* e : ordered(d)) {
            py::Ref v = for_python(e->value.value.get());
            py::check_status(PyDict_SetItem(dict.get(), e->key.get(), v.get()));
        }
    }
    if (d.view) return d.view.copy();  // made meanwhile by code the build ran
    d.view = dict.copy();
    // A derived dict needs its history no more; a private copy keeps it for the commit's diff.
    if (d.lineage) {
        d.lineage->base_view.reset();
        if (!d.origin()) d.lineage->touched.clear();
    }
    return d.view.copy();
}

// ---- the Python face: what a transaction's proxies use of a dict ------------------------------

namespace {

using Self = py::Instance<PersistentDict>;

void require_writable(const PersistentDict& d) {
    if (!d.writable()) throw py::error(PyExc_TypeError, texts::kStoredDictUnchangeable);
}

[[noreturn]] void missing(PyObject* key) {
    // Wrapped, as a dict does it: a tuple key must not become the exception's arguments.
    py::Ref args = py::check(PyTuple_Pack(1, key));
    PyErr_SetObject(PyExc_KeyError, args.get());
    throw py::error_already_set{};
}

py::Ref subscript(Self self, PyObject* key) {
    PyObject* v = find(self.obj, key);
    if (v == nullptr) missing(key);
    return py::Ref::borrow(v);
}

void assign(Self self, PyObject* key, PyObject* value) {
    require_writable(*self);
    if (value != nullptr) return set(self.obj, key, value);
    if (!erase(self.obj, key)) missing(key);
}

Py_ssize_t length(Self self) { return size(self.obj); }
bool contains(Self self, PyObject* key) { return find(self.obj, key) != nullptr; }
py::Ref iter(Self self) { return py::check(PyObject_GetIter(keys(self.obj).get())); }

py::Ref richcompare(Self self, PyObject* other, int op) {
    if ((op != Py_EQ && op != Py_NE) || !is_dict_like(other)) return py::Ref::borrow(Py_NotImplemented);
    return py::boolean(equal(self.obj, other) == (op == Py_EQ));
}

py::Ref repr(Self self) { return py::check(PyObject_Repr(for_python(self.obj).get())); }

py::Ref get(Self self, PyObject* key, PyObject* def) {
    PyObject* v = find(self.obj, key);
    return py::Ref::borrow(v != nullptr ? v : def);
}

py::Ref view_method(Self self, const char* name) {
    py::Ref plain = for_python(self.obj);
    return py::check(PyObject_CallMethod(plain.get(), name, nullptr));
}
py::Ref keys_method(Self self) { return view_method(self, "keys"); }
py::Ref copy_method(Self self) { return view_method(self, "copy"); }

// values() and items() hand the stored values themselves, in order, nested persistent dicts
// included: a proxy wraps each, and a private copy of a nested one is what its writes must reach.
py::Ref values_method(Self self) {
    return py::list_of(ordered(*self), [](const auto* e) { return py::Ref::borrow(e->value.value.get()); });
}

py::Ref items_method(Self self) {
    return py::list_of(ordered(*self),
                       [](const auto* e) { return py::check(PyTuple_Pack(2, e->key.get(), e->value.value.get())); });
}

py::Ref pop(Self self, PyObject* key, PyObject* def) {
    require_writable(*self);
    py::Ref v = py::Ref::borrow(find(self.obj, key));
    if (!v) return py::Ref::borrow(def);
    erase(self.obj, key);
    return for_python(v.get());  // handed to the process as a dict
}

py::Ref popitem(Self self) {
    require_writable(*self);
    const EntryMap::Entry* last = nullptr;
    for (const auto& e : self->map)
        if (last == nullptr || e.value.seq > last->value.seq) last = &e;
    if (last == nullptr) throw py::error(PyExc_KeyError, texts::kPopitemEmpty);
    py::Ref key = py::Ref::borrow(last->key.get());
    py::Ref value = for_python(last->value.value.get());  // handed to the process as a dict
    erase(self.obj, key.get());
    return py::check(PyTuple_Pack(2, key.get(), value.get()));
}

py::Ref setdefault(Self self, PyObject* key, PyObject* def) {
    if (PyObject* v = find(self.obj, key)) return py::Ref::borrow(v);
    require_writable(*self);
    set(self.obj, key, def);
    return py::Ref::borrow(def);
}

void update(Self self, py::Dict other) {
    require_writable(*self);
    py::Ref items = py::check(PyDict_Items(other.obj));  // a snapshot: hashing may run code
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.get()); i < n; ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        set(self.obj, PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1));
    }
}

void clear_method(Self self) {
    require_writable(*self);
    py::Ref all = keys(self.obj);
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(all.get()); i < n; ++i) erase(self.obj, PyList_GET_ITEM(all.get(), i));
}

PyTypeObject* type() {
    return py::define_class<PersistentDict>({
        .name = "norva_core.PersistentDict",
        .methods =
            {
                py::method<get>("get($self, key, default=None)"),
                py::method<keys_method>("keys($self)"),
                py::method<values_method>("values($self)"),
                py::method<items_method>("items($self)"),
                py::method<copy_method>("copy($self)"),
                py::method<pop>("pop($self, key, default=None)"),
                py::method<popitem>("popitem($self)"),
                py::method<setdefault>("setdefault($self, key, default=None)"),
                py::method<update>("update($self, other)"),
                py::method<clear_method>("clear($self)"),
            },
        .slots =
            {
                py::slot<Py_mp_subscript, subscript>(),
                py::slot<Py_mp_ass_subscript, assign>(),
                py::slot<Py_mp_length, length>(),
                py::slot<Py_sq_contains, contains>(),
                py::slot<Py_tp_iter, iter>(),
                py::slot<Py_tp_richcompare, richcompare>(),
                py::slot<Py_tp_repr, repr>(),
                py::unhashable(),
            },
    });
}

}  // namespace

}  // namespace norva::tree
