// FrozenDict, the read-only mapping through which a State hands out its zones, and the
// copy-on-write merge that State.update uses when a dict is written over a dict.
#pragma once

#include "../access/zones.hpp"
#include "../py/ref.hpp"

#include <cstdint>
#include <optional>

namespace norva::state {

struct FrozenDict {
    py::Ref inner;  // a dict, never mutated through this object

    int traverse(visitproc visit, void* arg) {
        Py_VISIT(inner.get());
        return 0;
    }
    void clear() { inner.reset(); }
};

// The zone a key of a nested dict claims by its name (`heavy_cache`: Heavy), if any.
std::optional<access::zones::ContextZone> zone_named(PyObject* key);

// Equality of two dicts: same length and every key of `a`, in order, in `b` with an equal value.
bool dicts_equal(PyObject* a, PyObject* b);

// Merge `update` (a dict) into a shallow copy of `base`, descending only where both sides hold
// dicts; every other branch is shared, not copied. Neither argument is modified.
py::Ref deep_merge_cow(PyObject* base, PyObject* update);

// deep_merge_cow's result, held as persistent dicts (tree/persistent_dict.hpp): the base and
// every dict merged into is copied by path, not whole; the entries it sets record `version`. A
// base that is not a dict gives deep_merge_cow's plain copy of `update`.
py::Ref deep_merge_persistent(PyObject* base, PyObject* update, std::uint64_t version);

}  // namespace norva::state
