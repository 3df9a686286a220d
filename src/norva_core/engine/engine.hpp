// NorvaEngine: the current state and everything a commit needs besides the changes themselves.
#pragma once

#include "../paths/paths.hpp"
#include "../py/gil_mutex.hpp"
#include "conflict.hpp"
#include "history.hpp"
#include "outbox.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace norva::engine {

// A slot holding a Python object (absent until first set), with a lock that may stay held while
// Python code runs: the schema's validation, the worker's dispatch.
struct ObjectSlot {
    py::GilMutex mutex;
    py::Ref value;
    bool present = false;
};

// A path a commit wrote, for the journal: the zone (`heavy` or data) and the steps from its key.
struct JournalPath {
    bool heavy = false;
    paths::Steps steps;
};

// A transaction's successor on its way to commit_state, with what it wrote: the engine's own
// commit_state records those paths when it installs that very state.
struct PreparedCommit {
    py::Ref successor;
    std::optional<std::vector<std::string>> written;  // nullopt: not worked out (no one watched)
    std::size_t own_watches = 0;                      // 1 when the committing run watches the history itself
    // Worked out only while a journal is set: the paths written (nullopt: unknown, the whole
    // state), the name of the process that committed, the messages it queued.
    std::optional<std::vector<JournalPath>> journal_paths;
    std::optional<std::string> process;
    SharedOutbox messages;
    std::vector<std::string> published;  // the signal lines the commit publishes, in order
};

// What became of a commit handed to commit_installing.
enum class Commit {
    Installed,  // installed, no journal set
    Journaled,  // written by the journal (its messages with it), then installed
    Behind,     // not installed: the journal's store had newer versions, now installed instead
};

struct NorvaEngine {
    // The current State object. Any thread reads it while another installs: it is replaced, with
    // the history's head, only under state_mutex (a no-op with the GIL), and read through
    // current() or snapshot() wherever a commit may be installed meanwhile.
    py::Ref state;
    mutable py::Mutex state_mutex;
    // The current state, as a reference of the caller's own.
    py::Ref current() const {
        py::MutexLock lock(state_mutex);
        return state.copy();
    }
    // The current state and the number of commits recorded up to it, read as one: a run's
    // snapshot, against whose later commits it is validated.
    std::pair<py::Ref, std::uint64_t> snapshot() const;
    SharedOutbox outbox = std::make_shared<OutboxList>();
    // Messages whose delivery failed kDeliveryAttempts times, in the order they gave up.
    SharedOutbox dead_letters = std::make_shared<OutboxList>();
    std::shared_ptr<ObjectSlot> worker = std::make_shared<ObjectSlot>();
    std::shared_ptr<ObjectSlot> schema = std::make_shared<ObjectSlot>();
    std::shared_ptr<ObjectSlot> audit = std::make_shared<ObjectSlot>();
    std::shared_ptr<std::atomic<bool>> strict_guards = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> strict_cas = std::make_shared<std::atomic<bool>>(false);
    ConflictManager conflicts{5, 2};
    // Serializes commits (transaction exits, compare-and-swap): held from reading the current
    // state until the successor is installed and its messages are moved.
    std::shared_ptr<py::GilMutex> commit_lock = std::make_shared<py::GilMutex>();
    // What every install wrote, for the validation of serializable runs.
    std::shared_ptr<CommitHistory> history = std::make_shared<CommitHistory>();
    PreparedCommit prepared;  // set and cleared under the commit lock
    // Called with every commit before it is installed (see write_journal); set under the commit
    // lock, read by committers holding it. Empty: commits go straight to install.
    py::Ref journal;
    bool journaling = false;  // the journal is running: a commit it starts is refused

    // Install `next` as the current state and record what it wrote.
    void install(PyObject* next);
    // Hand the commit of `next` to the journal, if one is set: journal(successor, base, changed,
    // removed, process, messages), where `base` is the state it replaces, `changed` a list of
    // (path, value) and `removed` a list of paths (tuples: "data" or "heavy", then the keys,
    // list positions as ints), both None when what changed is not known (a State handed to
    // commit_state), `process` the committing process's name or None and `messages` the
    // outbox messages committed with it, `published` the signal lines it publishes. What the
    // journal raises fails the commit: the caller installs nothing. It returns None once the
    // commit is written, or, when its store already holds versions after `base` that another
    // writer committed, those versions (see install_versions) for the engine to install instead.
    // Called under the commit lock, without a borrow of the engine held.
    py::Ref write_journal(PyObject* next);
    // Install versions another writer committed to the engine's store, oldest first, each a
    // tuple (version, changed, removed, signals, published) as a journal records them: the
    // current state with those paths written or removed becomes that version, its writes are
    // recorded for the validation of serializable runs, and its signal lines are published.
    // Versions the engine has are skipped. Needs the commit lock and an
    // exclusive borrow of the engine.
    void install_versions(PyObject* rows);

    int traverse(visitproc visit, void* arg);
    void clear();
};

// The leaves of an update() dict (what a deep merge writes: a value that is not a non-empty
// dict) as journal paths of the zone `heavy` or data, each behind `prefix`.
void merged_journal_paths(PyObject* dict, bool heavy, paths::Steps& prefix, std::vector<JournalPath>& out);

// The one way a successor becomes the engine's state (`engine_obj` a NorvaEngine): under the
// commit lock (taken here unless this thread holds it, and only when a journal is set), the
// journal first, then the install under an exclusive borrow. When the journal reports that its
// store moved on, the versions it hands back are installed and `next` is not: the caller builds
// its commit again on the new state (Commit::Behind).
Commit commit_installing(PyObject* engine_obj, PyObject* next);

// The canonical text of a written path for the commit history: the steps joined by the path
// separator, behind "heavy" for a write to the heavy zone whose first key does not name it.
std::string written_text(bool heavy, const paths::Steps& steps);

// Validate `successor` against the engine's schema, if one is stored: successor.data.to_dict()
// handed to schema.model_validate. `prefix` starts the SchemaViolationError text.
void validate_schema(NorvaEngine& engine, PyObject* successor, const char* prefix);

// A message is handed to the worker this many times at most.
inline constexpr std::uint32_t kDeliveryAttempts = 3;

// Dispatch the engine outbox through the worker, in order, each message at least once. When a
// delivery raises, the message stays in front of the undelivered rest and the error propagates;
// at its last attempt it moves to the dead letters instead, and the next call goes on behind it.
void process_outbox(NorvaEngine& engine);

// The pieces of an asynchronous dispatch (the host's process_outbox_async): the worker and every
// message of the outbox, taken in order (none without a worker: they wait for one); and the
// undelivered rest given back in front, the first one counted as a failed delivery when `failed`
// (at its last attempt it becomes a dead letter instead).
std::pair<py::Ref, std::vector<py::Ref>> take_for_dispatch(NorvaEngine& engine);
void give_back(NorvaEngine& engine, std::vector<py::Ref> rest, bool failed);

// Commit `data`, `heavy` and `signal` (Python None: absent) on the current state when nobody got
// in the way since `expected_version`: in strict mode any newer version does, in key-based mode
// only a later write of a key being written. Raises ContextError on refusal.
void compare_and_swap(PyObject* engine, std::uint64_t expected_version, PyObject* data, PyObject* heavy,
                      PyObject* signal, std::optional<std::string_view> requester);

}  // namespace norva::engine
