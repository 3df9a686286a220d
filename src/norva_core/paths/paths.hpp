// Paths such as domain.items[0].name, and the writers that store a value at a path inside live
// Python containers (dicts, lists and objects with attributes), creating missing dicts on the way.
//
// The writers mutate what they are given; the transaction machinery applies them to its own
// working copies. They run under the interpreter lock and report failures by throwing
// `py::error` (a new Python exception) or `py::error_already_set` (a failed Python operation,
// whose exception propagates unchanged). There is no rollback: steps taken before a failure stay.
#pragma once

#include "../py/ref.hpp"

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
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

// The steps of one path. A state's paths are mostly a few steps long: the first kInline are kept
// in the object itself, so that making, copying and extending a path (a commit does several for
// each write) allocates nothing; a longer path moves to the heap as a vector would.
class Steps {
public:
    static constexpr std::size_t kInline = 4;

    Steps() noexcept = default;
    Steps(const Steps& other) {
        reserve(other.size_);
        for (const Step& s : other) push_back(s);
    }
    Steps(Steps&& other) noexcept { take(other); }
    Steps& operator=(const Steps& other) {
        if (this != &other) {
            clear();
            reserve(other.size_);
            for (const Step& s : other) push_back(s);
        }
        return *this;
    }
    Steps& operator=(Steps&& other) noexcept {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }
    ~Steps() { release(); }

    Step* begin() noexcept { return data_; }
    Step* end() noexcept { return data_ + size_; }
    const Step* begin() const noexcept { return data_; }
    const Step* end() const noexcept { return data_ + size_; }
    Step* data() noexcept { return data_; }
    const Step* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    Step& operator[](std::size_t i) noexcept { return data_[i]; }
    const Step& operator[](std::size_t i) const noexcept { return data_[i]; }
    Step& front() noexcept { return data_[0]; }
    const Step& front() const noexcept { return data_[0]; }
    Step& back() noexcept { return data_[size_ - 1]; }
    const Step& back() const noexcept { return data_[size_ - 1]; }

    void reserve(std::size_t wanted) {
        if (wanted <= capacity_) return;
        Step* bigger = static_cast<Step*>(::operator new(wanted * sizeof(Step)));
        for (std::size_t i = 0; i < size_; ++i) {
            new (bigger + i) Step(std::move(data_[i]));
            data_[i].~Step();
        }
        if (data_ != inline_data()) ::operator delete(data_);
        data_ = bigger;
        capacity_ = wanted;
    }
    template <class... Args>
    Step& emplace_back(Args&&... args) {
        if (size_ == capacity_) {
            Step made(std::forward<Args>(args)...);  // before growing: the arguments may be steps of this path
            reserve(2 * capacity_);
            return *new (data_ + size_++) Step(std::move(made));
        }
        return *new (data_ + size_++) Step(std::forward<Args>(args)...);
    }
    void push_back(const Step& s) { emplace_back(s); }
    void push_back(Step&& s) { emplace_back(std::move(s)); }
    void pop_back() noexcept { data_[--size_].~Step(); }
    // Removes the first step, moving the others down.
    void pop_front() noexcept {
        for (std::size_t i = 1; i < size_; ++i) data_[i - 1] = std::move(data_[i]);
        pop_back();
    }
    void clear() noexcept {
        while (size_ > 0) pop_back();
    }

private:
    Step* inline_data() noexcept { return reinterpret_cast<Step*>(inline_); }
    void release() noexcept {
        clear();
        if (data_ != inline_data()) ::operator delete(data_);
        data_ = inline_data();
        capacity_ = kInline;
    }
    // Takes `other`'s steps (this one empty and inline): its heap block, or its inline steps moved.
    void take(Steps& other) noexcept {
        if (other.data_ != other.inline_data()) {
            data_ = std::exchange(other.data_, other.inline_data());
            capacity_ = std::exchange(other.capacity_, kInline);
            size_ = std::exchange(other.size_, 0);
            return;
        }
        for (std::size_t i = 0; i < other.size_; ++i) new (data_ + i) Step(std::move(other.data_[i]));
        size_ = other.size_;
        other.clear();
    }

    alignas(Step) unsigned char inline_[kInline * sizeof(Step)];
    Step* data_ = inline_data();
    std::size_t size_ = 0;
    std::size_t capacity_ = kInline;
};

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
