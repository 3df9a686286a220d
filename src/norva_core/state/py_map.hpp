// Persistent maps from exact-str keys to Python objects (or versions), the zones of a State.
#pragma once

#include "../py/ref.hpp"
#include "../tree/champ.hpp"
#include "../tree/handle.hpp"

#include <cstdint>
#include <new>

namespace norva::state {

using tree::Handle;
namespace champ = tree::champ;

// Keys are exact str objects; their hash is computed (and cached by the str) once per operation.
struct StrTraits : tree::InterpreterNodes {
    using Key = Handle;
    static std::uint64_t hash(const Handle& k) { return static_cast<std::uint64_t>(PyObject_Hash(k.get())); }
    static bool equal(const Handle& a, const Handle& b) {
        return a.get() == b.get() || PyUnicode_Compare(a.get(), b.get()) == 0;
    }
};

// A value of a State zone and the version that last wrote its key there. Keeping the version
// beside the value lets an update of a key copy one path instead of two.
struct Slot {
    Handle value;
    std::uint64_t version;
};

struct ObjectTraits : StrTraits {
    using Value = Handle;
};
struct SlotTraits : StrTraits {
    using Value = Slot;
};
// A key of the key version table below the zone keys: a zone key and a key of its dict value
// (the text "key.subkey" of the table, kept as the pair it is made of), or the zone key alone
// with no subkey (what a removal of the zone key leaves).
struct CompositeKey {
    Handle key;
    Handle sub;  // empty: the zone key alone
};
struct CompositeTraits : tree::InterpreterNodes {
    using Key = CompositeKey;
    using Value = std::uint64_t;
    static std::uint64_t hash(const CompositeKey& k) {
        std::uint64_t h = StrTraits::hash(k.key);
        return k.sub.get() == nullptr ? h : (h * 0x100000001b3ULL) ^ StrTraits::hash(k.sub);
    }
    static bool equal(const CompositeKey& a, const CompositeKey& b) {
        if (!StrTraits::equal(a.key, b.key)) return false;
        if (a.sub.get() == nullptr || b.sub.get() == nullptr) return a.sub.get() == b.sub.get();
        return StrTraits::equal(a.sub, b.sub);
    }
};

using ObjectMap = champ::Map<ObjectTraits>;
using ZoneMap = champ::Map<SlotTraits>;
using CompositeMap = champ::Map<CompositeTraits>;

// An exact str for `key`, which must be a str (subclasses are copied to a plain str, so their
// own hashing or equality never reaches a map). Raises the standard conversion error otherwise.
Handle str_key(PyObject* key);

// A new dict with every entry of the map.
py::Ref to_dict(const ObjectMap& map);
py::Ref to_dict(const ZoneMap& map);

}  // namespace norva::state
