// State: the application state as one immutable, versioned snapshot.
//
// A State never changes after construction. `update` makes a successor that shares every
// untouched node of the persistent maps with its predecessor, the meta log and the signal hub
// with the whole chain of versions.
#pragma once

#include "../paths/paths.hpp"
#include "../signals/channel.hpp"
#include "../tree/inline_vector.hpp"
#include "py_map.hpp"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace norva::state {

struct MetaLogEntry {
    static constexpr bool holds_no_objects = true;
    double timestamp;
    std::string key;
    std::string message;
    // Set for the entry of an update, whose message ("State updated to version N") is written out
    // only when the log is read: a commit does not format text nobody may read.
    std::uint64_t updated_to = 0;

    std::string repr() const;
};

// Bounded log shared by every version of one chain.
class MetaLog {
public:
    explicit MetaLog(std::size_t capacity) : capacity_(capacity) {}
    void append(MetaLogEntry entry);
    std::vector<MetaLogEntry> entries();

private:
    std::mutex mutex_;
    std::deque<MetaLogEntry> entries_;
    std::size_t capacity_;
};

// What every version of one chain shares, held once: its meta log, the hub its signals go out
// on, and the version every key counts as written at, at least: a state rebuilt by `restore`
// (from a store, a pickle) does not know which version last wrote each of its nested keys, and
// compare-and-swap must not take it for never written.
struct Chain {
    std::shared_ptr<MetaLog> meta_log;
    std::size_t meta_capacity = 1000;
    std::shared_ptr<signals::Sender> hub;
    std::uint64_t written_floor = 0;
};

// A version's hold on its chain's shared part: one pointer, where a shared_ptr takes two, since a
// chain of versions pays for every byte of a State once per version. Beside the Chain it keeps
// whether every version of the chain so far has held nothing but numbers, text and None: such a
// version can be in no cycle and is left out of the collector's lists. The mark only ever goes
// from true to false, and is cleared before a version holding a container is handed out; a
// version of atoms made after a sibling cleared it is tracked without need, never the reverse.
class ChainRef {
public:
    ChainRef() = default;
    ChainRef(Chain chain, bool atoms_only) : held_(new Held{std::move(chain), {1}, {atoms_only}}) {}
    ChainRef(const ChainRef& o) noexcept : held_(o.held_) {
        if (held_ != nullptr) held_->holders.fetch_add(1, std::memory_order_relaxed);
    }
    ChainRef(ChainRef&& o) noexcept : held_(std::exchange(o.held_, nullptr)) {}
    ChainRef& operator=(ChainRef o) noexcept {
        std::swap(held_, o.held_);
        return *this;
    }
    ~ChainRef() {
        if (held_ != nullptr && held_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete held_;
    }
    const Chain* operator->() const noexcept { return &held_->chain; }
    const Chain& operator*() const noexcept { return held_->chain; }

    bool atoms_only() const noexcept { return held_->atoms_only.load(std::memory_order_acquire); }
    void holds_container() const noexcept {
        if (held_->atoms_only.load(std::memory_order_relaxed))
            held_->atoms_only.store(false, std::memory_order_release);
    }

private:
    struct Held {
        const Chain chain;
        std::atomic<std::size_t> holders;
        std::atomic<bool> atoms_only;
    };
    Held* held_ = nullptr;
};

// One precise change of a zone: the value at `steps` (steps[0] is the zone key, a str) becomes
// `value`, or the entry there is removed when `value` is empty.
struct Write {
    bool heavy = false;
    paths::Steps steps;
    py::Ref value;
};
// A commit's writes: a run mostly writes a few paths, kept inline.
using Writes = tree::InlineVector<Write, 4>;

// The key version table maps a key of `data` or `heavy`, or a composite "key.subkey" made of a
// key and a key of its dict value, to the version that last wrote it. Top-level keys keep their
// versions in the zones' slots; composite keys have a map of their own. Versions only grow along
// a chain, so where one text has several records the greatest is the last write.
struct State {
    std::uint64_t version = 1;
    ZoneMap data;
    ZoneMap heavy;
    // The signals of the update that produced this version: a dict of str to str, never changed
    // once the version is made, or empty when there were none (as for most versions).
    Handle signals;
    CompositeMap composite_versions;
    ChainRef chain;

    // Never changed once made (the meta log and the hub it reaches are shared and locked): its
    // Python object needs no borrow flag.
    static constexpr bool immutable = true;

    // `data` and `heavy` are dicts or null; each key must be a str.
    static State create(PyObject* data, PyObject* heavy, std::uint64_t version, std::size_t meta_capacity);
    // A state rebuilt from what a pickle or a store keeps of one: `create`, with `signals` (a
    // dict of str, or null) as its signals, published to no one, and every key counted as written
    // at `version` (written_floor). It heads a chain of its own.
    static State restore(PyObject* data, PyObject* heavy, PyObject* signals, std::uint64_t version,
                         std::size_t meta_capacity);
    // `create` heading a chain whose keys count as written at `written_floor` at least; without
    // `keep_views`, the dicts given are not handed back to Python as the nested dicts' views
    // (see tree::adopt_deep).
    static State create(PyObject* data, PyObject* heavy, std::uint64_t version, std::size_t meta_capacity,
                        std::uint64_t written_floor, bool keep_views = true);

    // `deferred`, when given, receives the signal lines instead of the hub: a commit publishes
    // them only once its successor is installed.
    State update(PyObject* data, PyObject* heavy, PyObject* signal, std::vector<std::string>* deferred = nullptr) const;

    // The pieces of `update`, for commits that build a successor from precise writes: the next
    // version (its meta log entry written), then writes, merges and signals applied to it. A
    // version installed from elsewhere gives its own number.
    State successor(std::optional<std::uint64_t> number = std::nullopt) const;
    void apply(const Writes& writes);
    void merge(PyObject* data, PyObject* heavy);
    void apply_signal(PyObject* signal, std::vector<std::string>* deferred);
    void publish(const std::vector<std::string>& lines) const;
    // The key version table's entry for the zone key `key` (an exact str), if it has one.
    std::optional<std::uint64_t> key_version(const Handle& key) const;
    // Its entry for "key.subkey": `sub` (an exact str) below the zone key `key`.
    std::optional<std::uint64_t> key_version(const Handle& key, const Handle& sub) const;
    void log_meta(std::string key, std::string message) const;
    State restrict_view() const;

    // For the garbage collector: the values of `data` and `heavy` that this State holds alone
    // (see Map::for_each_owned for why nothing shared is reported). Versions of a chain share
    // every node a commit did not touch, so a cycle through a value in a shared node is
    // collected only once the sharing ends: when the other versions holding that node are gone
    // (an engine keeps only its current state, and drops the previous one at the next commit),
    // and never when every version sharing the node is itself part of the cycle. Closing that
    // gap would take a Python object per node, a header and collector bookkeeping on every node
    // of every path copy. Signals are str and the meta log is text: neither can be in a cycle.
    int traverse(visitproc visit, void* arg) const;
    // Empties both zones; only the collector calls it, on a State it found unreachable.
    void clear();
    bool acyclic() const { return chain.atoms_only(); }
};

// Does `state` (a State) answer update() with the native one? A Python subclass may override it,
// and commits then call its override.
bool native_update(PyObject* state);

// Seconds since the epoch as a float (0.0 before it).
double now_seconds();

}  // namespace norva::state
