// The persistent dict: how a State holds a dict nested below a key of its data zone once a commit
// has written into it.
//
// A plain dict written into at one key would have to be copied whole for the new version, and
// a million-entry dict costs a million-entry copy per commit. A persistent dict is a hash trie
// (champ.hpp) whose versions share every node a write did not touch: writing one key copies one
// path of small nodes, at any size and any depth (each nested dict on a written path is a
// persistent dict of its own).
//
// Python code never meets a stored one: wherever a value leaves the state for Python (a FrozenDict of a
// zone, a read-only view, a schema's input) it is handed out as a plain dict, built on first use
// and kept with the persistent dict, so the unchanged dicts of two versions are the same objects
// there too. Its entries keep the order a dict would give them: insertion order, an overwritten
// key keeping its place.
#pragma once

#include "../py/compat.hpp"
#include "../py/object.hpp"
#include "champ.hpp"
#include "handle.hpp"
#include "inline_vector.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace norva::tree {

// Any hashable key, compared as a dict compares keys: the same object, or equal hashes and ==.
//
// Entries keep no hash: keys are mostly str, which cache their own, and the entry is a quarter
// smaller without it (a write copies a path of nodes full of entries). A key of another type is
// hashed again where a lookup meets it with a key of the same hash position.
struct AnyKeyTraits : InterpreterNodes {
    using Key = Handle;
    static constexpr bool keeps_hash = false;
    static std::uint64_t hash(const Handle& k) {
        PyObject* o = k.get();
        if (PyUnicode_CheckExact(o)) return static_cast<std::uint64_t>(py::str_hash(o));
        Py_hash_t h = PyObject_Hash(o);
        if (h == -1 && PyErr_Occurred()) throw py::error_already_set{};
        return static_cast<std::uint64_t>(h);
    }
    static bool equal(const Handle& a, const Handle& b) {
        if (a.get() == b.get()) return true;
        int r = PyObject_RichCompareBool(a.get(), b.get(), Py_EQ);
        if (r < 0) throw py::error_already_set{};
        return r == 1;
    }
    static bool matches(const Handle& stored, const Handle& k, std::uint64_t h) {
        return stored.get() == k.get() || (hash(stored) == h && equal(stored, k));
    }
};

// A value, its place in insertion order, and the State version that wrote it (0: not known, as
// for entries of a plain dict turned into a persistent one). For a dict held directly under a
// key of the data zone, the versions of its entries are the key version table's "key.subkey"
// records, kept where the write copies a path anyway.
struct Entry {
    Handle value;
    std::uint64_t seq;
    std::uint64_t version = 0;
};
struct EntryTraits : AnyKeyTraits {
    using Value = Entry;
    // A key set again keeps its place in insertion order, as in a dict.
    static Entry replacing(const Entry& old, const Entry& fresh) { return {fresh.value, old.seq, fresh.version}; }
};
using EntryMap = champ::Map<EntryTraits>;

struct PersistentDict {
    // Never handed to Python code (see above), and held once per written dict per version.
    static constexpr bool weakly_referenced = false;

    EntryMap map;
    std::uint64_t next_seq = 0;
    py::Ref view;  // the plain dict handed to Python, made on first use, under the dict's lock

    // Where a dict came from, kept apart: a chain of versions holds one persistent dict per
    // written dict per version, and most never need any of it.
    struct Touch {
        Handle key;
        bool removed;
    };
    struct Lineage {
        // A run's private copy (see private_copy) remembers what it was copied from, so that
        // comparing it with that origin costs what the run wrote; it alone may be changed through
        // its mapping methods, a stored dict never is.
        py::Ref origin;
        // A dict derived from another by a commit remembers the other's plain dict, if it had
        // one, so that its own is a copy of that one with the changes replayed, not a new build.
        py::Ref base_view;
        // What was written since the copy, in order, while there is an origin or a base view.
        InlineVector<Touch, 4> touched;
        // Made from a plain dict a State already held (see adopt): `view` is that dict, which
        // its owner may still change, so it is never the base of a derived dict's view.
        bool adopted = false;
    };
    std::unique_ptr<Lineage> lineage;  // null: a stored dict made by a commit, with no base view

    Lineage& lineage_made() {
        if (!lineage) lineage = std::make_unique<Lineage>();
        return *lineage;
    }
    PyObject* origin() const noexcept { return lineage ? lineage->origin.get() : nullptr; }
    bool writable() const noexcept { return origin() != nullptr; }
    PyObject* base_view() const noexcept { return lineage ? lineage->base_view.get() : nullptr; }
    bool adopted() const noexcept { return lineage && lineage->adopted; }

    int traverse(visitproc visit, void* arg);
    void clear();
};

// Is `o` a persistent dict?
inline bool is_persistent(PyObject* o) noexcept { return Py_TYPE(o) == py::Class<PersistentDict>::type; }
// Is `pd` (a persistent dict) a run's private copy?
bool is_writable(PyObject* pd) noexcept;
// The stored dict the private copy `pd` was made from, borrowed.
PyObject* origin_of(PyObject* pd) noexcept;
// A dict or a persistent dict: what a merge or a path treats as a dict.
inline bool is_dict_like(PyObject* o) noexcept { return PyDict_Check(o) || is_persistent(o); }

// A new persistent dict with the entries of the dict `dict`, in its order.
py::Ref from_dict(PyObject* dict);
// The persistent form of `dict`, a plain dict a State holds: its entries (nested dicts stay as
// they are until they are reached in turn), and `dict` itself as the plain dict Python is handed,
// so Python keeps meeting the object it stored.
py::Ref adopt(PyObject* dict);
// What a key's name claims for the dict under it: nothing (its own keys may claim), a zone whose
// dicts stay plain (handed to runs as they are, to be changed in place), or another zone.
enum class Claimed { None, Plain, Other };
using Claim = Claimed (*)(PyObject* key);
// adopt for `dict` and every plain dict nested in it (to a depth of 48; deeper ones are adopted
// when a run reaches them, as find_for_run does), each kept as the view of its
// persistent form, except below a key that `claim` says keeps its dict plain (`claimed`: a key
// above `dict` has claimed a zone already, so that no key below it decides): what a State takes
// at once, so that no run pays for it. A dict met twice (held in two places, or holding itself)
// gets one persistent form. Without `keep_views`, no dict is kept as a view: for dicts only the
// State is to hold (decoded from a store or a pickle), which are then freed with what held them
// rather than by the run that first replaces the State.
py::Ref adopt_deep(PyObject* dict, Claim claim, bool claimed, bool keep_views = true);
// If `slot` holds a plain dict, put its persistent form there in its place (an equivalent value:
// see Map::find_shared). What the slot then holds, borrowed.
PyObject* adopt_in_place(Handle& slot);
// A new, empty persistent dict.
py::Ref empty();
// A new persistent dict sharing every entry of `pd`: changing either never shows in the other.
py::Ref copy_of(PyObject* pd);
// The same, for a commit's next version of `pd`: its plain dict, when Python asks for it, is
// made from the one of `pd` (if made) and the changes written since. A plain dict `pd` gives
// from_dict(pd).
py::Ref derive(PyObject* pd);
// A run's private copy of `pd`: the same sharing, and writable through the Python mapping
// protocol (item assignment and deletion, pop, popitem, setdefault, update, clear), which a
// transaction's proxies use as they use a dict. Reads of whole content (keys(), values(),
// items(), iteration, repr, comparison) answer from the plain dict of for_python.
py::Ref private_copy(PyObject* pd);
// `value` as it may be stored in a State: a private copy becomes a stored (unwritable) one.
py::Ref settle(PyObject* value);

// The value under `key` in `pd`, borrowed, or null. Errors of the key's hash or == propagate.
PyObject* find(PyObject* pd, PyObject* key);
// The same, for a run reading through its private copy `pd` (any other is read as by find): a
// plain dict found there is adopted
// (see adopt) where it lies, in `pd` and in the dict `pd` was copied from, so that the run and
// every later one copy it by sharing instead of copying it whole. Without the GIL the dict `pd`
// was copied from is never changed (other threads read it meanwhile): only `pd` takes it.
// `take` false reads as find does: for values the run is handed as they are (heavy ones).
PyObject* find_for_run(PyObject* pd, PyObject* key, bool take = true);
// Store `value` under `key` in `pd`, which must be new (not yet reachable from a State): an
// existing key keeps its place, a new one goes last. `version` is the writing State version.
void set(PyObject* pd, PyObject* key, PyObject* value, std::uint64_t version = 0);
// The version recorded with `key` in `pd`, if it holds the key and a version is known.
std::optional<std::uint64_t> version_of(PyObject* pd, PyObject* key);
// Remove `key` from `pd` (new, as for set). False when it was not there.
bool erase(PyObject* pd, PyObject* key);
Py_ssize_t size(PyObject* pd);

// The keys of `pd` as a new list, in order.
py::Ref keys(PyObject* pd);

// Do the dict-likes `a` and `b` hold equal entries (values compared as the core compares them)?
// A private copy compared with its origin looks only at the keys written since.
bool equal(PyObject* a, PyObject* b);
// The keys that may differ between the private copy `view` and `base`, when `base` is the dict
// it was copied from (each once, in the order first written); empty when it is not.
std::optional<std::vector<Handle>> changed_keys(PyObject* view, PyObject* base);

// What Python is handed for a stored value: the plain dict of a persistent dict (nested ones
// within it likewise), anything else as it is.
py::Ref for_python(PyObject* value);

}  // namespace norva::tree
