// Paths such as domain.items[0].name, and the writers that store a value at a path inside live
// Python containers (dicts, lists and objects with attributes), creating missing dicts on the way.
//
// The writers mutate what they are given; the transaction machinery applies them to its own
// working copies. They run under the interpreter lock and report failures by throwing
// `py::error` (a new Python exception) or `py::error_already_set` (a failed Python operation,
// whose exception propagates unchanged). There is no rollback: steps taken before a failure stay.
#pragma once

#include "../py/ref.hpp"
#include "../tree/inline_vector.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace norva::paths {

// One step of a parsed path: a dict key (or attribute name on other objects), or a list position.
struct PathSegment {
    enum class Kind { Key, Index } kind;
    std::string key;  // UTF-8; meaningful for Key, may be empty
    std::uint64_t index = 0;
};

// Split a path into segments. Dots separate keys (empty keys between dots vanish); a bracket holds
// an unsigned decimal index (an optional '+' and leading zeros allowed) or else a key, with its
// surrounding quotes of either kind stripped. An unclosed bracket runs to the end of the text and
// ends the path. Never fails.
std::vector<PathSegment> parse_path_segments(std::string_view path);

// Store `value` at `path` under `root`, creating empty dicts for missing keys on the way. Keys on
// a non-dict object are attributes; the last key on a proxy (an object with `supervisor_target`)
// is written into its target. Values written under a key of a dict are unwrapped. A path with no
// segment does nothing.
void set_nested_value(PyObject* root, std::string_view path, PyObject* value);

// Like `set_nested_value`, except that a dict value written over an existing dict is merged into
// it with `deep_update_inplace`, values under dict keys are stored as given, and a key on a
// non-dict object falls back to the attribute of its `supervisor_target`.
void deep_update_at_path(PyObject* root, std::string_view path, PyObject* value);

// Merge the dict `source` into the dict `target` in place: nested dicts merge recursively, other
// values replace, and str keys containing a dot are paths written with `deep_update_at_path`.
void deep_update_inplace(PyObject* target, PyObject* source);

// One step of a precise write into shared containers: a dict key (any hashable object; on an
// object that is not a dict or list, an attribute name) or a list position.
struct Step {
    py::Ref key;  // empty for a list position
    std::uint64_t index = 0;

    Step(py::Ref k, std::uint64_t i) : key(std::move(k)), index(i) {}
    Step(const Step& o) : key(o.key.copy()), index(o.index) {}
    Step(Step&&) noexcept = default;
    Step& operator=(Step o) noexcept {
        key = std::move(o.key);
        index = o.index;
        return *this;
    }

    bool is_index() const { return !key; }
    // The step as path text: the key's str(), or the position in decimal.
    std::string text() const;
};

// The steps of one path. A state's paths are mostly a few steps long: kept in the object itself up
// to four, so that making, copying and extending a path (a commit does several for each write)
// allocates nothing.
using Steps = tree::InlineVector<Step, 4>;

// The steps of a path text: keys become str objects, bracketed numbers list positions.
Steps steps_of(std::string_view path);

// The value reached from `root` by `steps` (dict keys, list positions, attributes), or empty when
// any step is missing. Never raises for a missing step; errors of the containers' own code do.
py::Ref value_at(PyObject* root, std::span<const Step> steps);

// Writes into containers that others share (a State's values) by copying each container on the
// way the first time it is written, so no object another holder can see is ever changed. Copies
// made by one writer are changed in place by its later writes: a commit copies a container once,
// however many of its keys it writes.
class CowWriter {
public:
    // A persistent writer keeps every dict it writes into as a persistent dict (see
    // tree/persistent_dict.hpp): a plain dict on the way is turned into one, a missing one is
    // created as one, and writing into one copies a path of it instead of all of it.
    // Entries it sets in persistent dicts record `version`, the State version being written.
    explicit CowWriter(bool persistent = false, std::uint64_t version = 0)
        : persistent_(persistent), version_(version) {}

    // The new version of `root` (may be null: missing) with `value` stored at `steps`, or the
    // entry removed there when `value` is null. Missing dicts on the way are created. A position
    // on a dict is its decimal text as key, as in set_nested_value.
    py::Ref write(PyObject* root, std::span<const Step> steps, PyObject* value);

private:
    py::Ref writable(PyObject* container, const Step& step, bool last);
    std::vector<py::Ref> fresh_;  // keeps every copy alive, so their addresses stay unique
    std::unordered_set<PyObject*> fresh_ids_;
    bool persistent_;
    std::uint64_t version_;
};

}  // namespace norva::paths
