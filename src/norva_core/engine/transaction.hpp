// Transaction: the unit of work in which one process changes application state, with its change
// tracker (the delta log and the shadows it compares at commit).
#pragma once

#include "../access/proxy.hpp"
#include "../py/gil_mutex.hpp"
#include "../state/state.hpp"
#include "../tree/inline_vector.hpp"
#include "history.hpp"
#include "outbox.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace norva::engine {

using access::Change;

struct DeltaEntry {
    std::string path;
    py::Ref new_value;  // empty: absent (a removal, or a delta logged without a value)
    py::Ref old_value;  // empty: not given
    Change kind = Change::Set;
    py::Ref container;  // the object changed, when a proxy reported it
    py::Ref key;        // its key there; empty for a change of the whole container
};

// A run's changes, in the order they were made: mostly a few, kept inline.
using DeltaLog = tree::InlineVector<DeltaEntry, 4>;

// What the transaction learns about changes. Every structure has its own lock; the locks may stay
// held while Python code runs (a deep copy, a replay into containers with Python-level
// __setitem__), so each is a GilMutex: a waiter does not hold the interpreter lock, and re-entry
// from the same thread raises RuntimeError instead of deadlocking.
class ChangeTracker {
public:
    void log_delta(std::string path, py::Ref old_value, py::Ref new_value);
    void log_change(DeltaEntry entry);
    // The run's private copy of `value` (the same object for every later request): for a
    // persistent dict a private persistent copy, shared until written; for anything else a deep
    // copy.
    py::Ref get_shadow(PyObject* value, const std::optional<std::string>& path);
    bool is_known_shadow(PyObject* obj);
    // Compares every shadowed pair and logs the changed ones. May run any number of times: a pair
    // already logged with the same shadow object is not logged again (its entry holds the shadow
    // itself, so a replay sees every later change to it).
    void infer_shadow_deltas();
    // Delta values replayed by path into a new dict, in log order, with `pending_data` (a dict, or
    // null for none) merged over them.
    py::Ref build_pending_from_deltas(PyObject* pending_data);
    py::Ref get_shadow_updates(PyObject* pending_data);
    std::vector<std::string> delta_paths();
    // Replays the entries with a new value into `data` and `heavy` (by zone), shortest path first.
    void replay_by_length(PyObject* data, PyObject* heavy);
    // The private shallow copy of a root value of the state (`domain`, `global`) that process
    // contexts of this transaction write their root-level keys into: made on first use, then
    // the same object for every later read in the transaction. It is not a shadow: its nested
    // containers are shadowed one by one under their own paths, and its root-level changes
    // reach the commit only as the deltas the proxies log.
    py::Ref root_copy(std::string_view key, PyObject* stored);

    // What the commit writes: every change the run made, as precise writes against `snapshot`
    // (the state the run read). A container the run changed (a shadow, the root copy, one a
    // container delta names) contributes only its entries that differ from the snapshot's, at
    // any depth, removals included; a list is written whole. Deltas logged by path alone are
    // written at their path. Lists written whole are added to `observed`: their new content was
    // computed from all of the old.
    state::Writes writes(const state::State& snapshot, std::vector<std::string>& observed);

    // What the run observed through its proxies and guards, recorded only while `validating`.
    void observe(std::string_view path);
    std::vector<std::string> observed();
    std::atomic<bool> validating{false};

    int traverse(visitproc visit, void* arg);
    void clear();

private:
    struct Shadow {
        py::Ref shadow;
        py::Ref source;
    };
    py::GilMutex log_mutex_;
    DeltaLog log_;
    std::set<std::pair<std::string, PyObject*>> inferred_;  // (path, shadow) pairs already logged
    py::GilMutex cache_mutex_;
    std::unordered_map<PyObject*, Shadow> cache_;
    py::GilMutex roots_mutex_;
    std::map<std::string, py::Ref, std::less<>> roots_;
    py::GilMutex sources_mutex_;
    std::map<std::string, py::Ref, std::less<>> sources_;
    // The root copies, one per root value of the state a run reads (a handful at most): looked up
    // by key or by the copy. Added to under their mutex, which is never held while Python code
    // runs; without the GIL a deque, so that what a lookup found stays in place while another
    // thread adds one. Read without it by the commit, once the run is over. With the GIL an
    // inline vector, as every run makes a transaction and a deque allocates even when empty.
    struct RootCopy {
        std::string key;
        py::Ref copy;
    };
    py::Mutex root_copies_mutex_;
#ifdef Py_GIL_DISABLED
    std::deque<RootCopy> root_copies_;
#else
    tree::InlineVector<RootCopy, 2> root_copies_;
#endif
    const RootCopy* root_copy_named(std::string_view key) const;
    const RootCopy* root_copy_of(PyObject* copy) const;
    // Every shadow made for a path: the path, the value it copies and the copy, taken under the
    // maps' locks so that comparing them afterwards may run code.
    struct Shadowed {
        std::string path;
        py::Ref source;
        py::Ref shadow;
    };
    std::vector<Shadowed> shadowed();
    // Is the shadow of `source` made for `path` still what the run holds there?
    bool attached(std::string_view path, PyObject* source, PyObject* shadow);
    std::unordered_map<PyObject*, std::string> shadow_paths_;  // shadow -> the first path it was made for
    std::mutex observed_mutex_;  // held for an append or a copy, never while Python code runs
    std::vector<std::string> observed_;
};

struct Transaction {
    std::uint64_t write_timeout_ms = 5000;
    py::Ref engine;  // a NorvaEngine object
    // Made on first use, since most runs write through proxies alone: absent, each is empty.
    py::Ref pending_data;    // dict: what update() was given for the data zone, merged
    py::Ref pending_heavy;   // dict (heavy_buffer() makes it)
    py::Ref pending_signal;  // list (signal_buffer() makes it)
    // The data zone of the next commit, built by commit(): the replayed deltas with the pending
    // data merged over them. A new dict each time; absent before the first commit().
    py::Ref committed_data;
    SharedOutbox outbox = std::make_shared<OutboxList>();
    std::shared_ptr<ChangeTracker> tracker = std::make_shared<ChangeTracker>();
    std::optional<std::chrono::steady_clock::time_point> start;
    bool exited = false;  // __exit__ ran and no __enter__ came since
    // What update() was given for the heavy zone (absent until then). pending_heavy also receives the heavy deltas
    // that commit() replays, which the exit writes precisely instead.
    py::Ref update_heavy;
    // The state the run reads and the engine's commit count when it was read: bound on entry and
    // by the process context the run is given.
    py::Ref snapshot;
    std::uint64_t snapshot_seq = 0;
    // Serializable isolation: what the run observed is validated at commit, and a run whose
    // observations were written since its snapshot is refused with ConflictError.
    bool serializable = false;
    std::optional<std::string> requester;  // the name the conflict manager knows the run by
    // Held while a serializable transaction may validate (from set_isolation or entry to its
    // exit), so that the commits it may be asked about are kept.
    HistoryWatch watch;

    static Transaction create(py::Ref engine, std::uint64_t write_timeout_ms);
    // What update() merged into the data zone, or null when it merged nothing (borrowed).
    PyObject* update_data() const;
    // pending_heavy and pending_signal, made when absent (borrowed).
    PyObject* heavy_buffer();
    PyObject* signal_buffer();

    // `with tx:`: the run starts now, on the engine's current state.
    void enter();
    // The end of `with tx:`: the run is over whatever the outcome (it stops watching the history
    // and lets go of the state it read); a clean end (`clean`) commits, through finish().
    void exit(bool clean);

    void update(PyObject* data, PyObject* heavy, PyObject* signal);
    // Bind the run's snapshot to `state` (a State) and the engine's present commit count.
    void bind_snapshot(PyObject* state);
    // The same, with the commit count read together with `state` (NorvaEngine::snapshot).
    void bind_snapshot(PyObject* state, std::uint64_t seq);
    // Serializable or last-writer-wins; a serializable transaction watches its engine's history.
    void set_serializable(bool on);
    // set_isolation(mode, requester): `mode` is "serializable" or "last_writer_wins" (else
    // ValueError); `requester` is the name the conflict manager knows the run by.
    void set_isolation(std::string_view mode, std::optional<std::string> name);
    void commit();
    // Exit steps after the exception check: time-out, then under the engine's commit lock read
    // the state, infer, replay, build the successor, validate, install and move the messages.
    void finish();
    void flush_outbox();

    int traverse(visitproc visit, void* arg);
    void clear();
};

}  // namespace norva::engine
