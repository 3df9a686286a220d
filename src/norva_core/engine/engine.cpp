#include "engine.hpp"

#include "../errors/exceptions.hpp"
#include "../py/compat.hpp"
#include "../py/object.hpp"
#include "../py/text.hpp"
#include "../py/values.hpp"
#include "../access/proxy.hpp"
#include "../access/zones.hpp"
#include "../state/state.hpp"
#include "../tree/persistent_dict.hpp"
#include "texts.hpp"

namespace norva::engine {

void NorvaEngine::install(PyObject* next) {
    // What is replaced is dropped after the lock: dropping it may run code.
    PreparedCommit done;
    py::Ref old;
    py::MutexLock lock(state_mutex);
    if (prepared.successor.get() == next) {
        done = std::exchange(prepared, {});
        history->record(std::move(done.written), done.own_watches);
    } else {
        history->record(std::nullopt);  // a state from elsewhere: what changed is unknown
    }
    old = std::exchange(state, py::Ref::borrow(next));
}

std::pair<py::Ref, std::uint64_t> NorvaEngine::snapshot() const {
    py::MutexLock lock(state_mutex);
    return {state.copy(), history->head()};
}

namespace {

// A journal path as Python sees it: ("data" | "heavy", key, ..., position, ...).
py::Ref path_tuple(const JournalPath& p) {
    py::Ref t = py::check(PyTuple_New(static_cast<Py_ssize_t>(p.steps.size()) + 1));
    PyTuple_SET_ITEM(t.get(), 0, py::str(p.heavy ? "heavy" : "data").release());
    for (std::size_t i = 0; i < p.steps.size(); ++i) {
        const paths::Step& s = p.steps[i];
        PyObject* item =
            s.is_index() ? py::check(PyLong_FromUnsignedLongLong(s.index)).release() : s.key.copy().release();
        PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i) + 1, item);
    }
    return t;
}

// The value `p` names in `s`, as Python is handed it; empty when nothing is there.
py::Ref value_in(const state::State& s, const JournalPath& p) {
    if (p.steps.empty() || p.steps.front().is_index()) return {};
    const paths::Step& first = p.steps.front();
    if (!PyUnicode_Check(first.key.get())) return {};
    state::Handle key = state::str_key(first.key.get());
    const state::Slot* slot = (p.heavy ? s.heavy : s.data).find(key);
    if (slot == nullptr) return {};
    py::Ref v = paths::value_at(slot->value.get(), std::span<const paths::Step>(p.steps).subspan(1));
    if (!v) return {};
    return tree::for_python(v.get());
}

}  // namespace

py::Ref NorvaEngine::write_journal(PyObject* next) {
    if (journaling) throw py::error(PyExc_RuntimeError, texts::kJournalReentry);
    struct Running {
        bool& flag;
        explicit Running(bool& f) : flag(f) { flag = true; }
        ~Running() { flag = false; }
    } running{journaling};
    py::Ref call = journal.copy();
    py::Ref base = state.copy();
    py::Ref changed = py::none();
    py::Ref removed = py::none();
    py::Ref process = py::none();
    py::Ref messages = py::check(PyList_New(0));
    py::Ref published = py::check(PyList_New(0));
    if (prepared.successor.get() == next) {
        if (prepared.journal_paths) {
            const state::State& s = py::native<state::State>(next);
            changed = py::check(PyList_New(0));
            removed = py::check(PyList_New(0));
            for (const JournalPath& p : *prepared.journal_paths) {
                py::Ref path = path_tuple(p);
                py::Ref value = value_in(s, p);
                if (value) {
                    py::Ref pair = py::check(PyTuple_Pack(2, path.get(), value.get()));
                    py::check_status(PyList_Append(changed.get(), pair.get()));
                } else {
                    py::check_status(PyList_Append(removed.get(), path.get()));
                }
            }
        }
        if (prepared.process) process = py::str(*prepared.process);
        if (prepared.messages) {
            for (py::Ref& m : prepared.messages->snapshot()) py::check_status(PyList_Append(messages.get(), m.get()));
        }
        for (const std::string& line : prepared.published) {
            py::Ref text = py::str(line);
            py::check_status(PyList_Append(published.get(), text.get()));
        }
    }
    PyObject* args[] = {next, base.get(), changed.get(), removed.get(), process.get(), messages.get(), published.get()};
    return py::check(py::call_out([&] { return PyObject_Vectorcall(call.get(), args, 7, nullptr); }));
}

namespace {

// A path tuple of a journal, ("data" | "heavy", key or position, ...), as a write's zone and steps.
state::Write journal_write(PyObject* path, PyObject* value) {
    if (!PyTuple_Check(path) || PyTuple_GET_SIZE(path) < 2) throw py::error(PyExc_TypeError, texts::kBadVersionRow);
    PyObject* zone = PyTuple_GET_ITEM(path, 0);
    state::Write w;
    w.heavy = PyUnicode_Check(zone) && PyUnicode_CompareWithASCIIString(zone, "heavy") == 0;
    if (!w.heavy && !(PyUnicode_Check(zone) && PyUnicode_CompareWithASCIIString(zone, "data") == 0))
        throw py::error(PyExc_TypeError, texts::kBadVersionRow);
    for (Py_ssize_t i = 1; i < PyTuple_GET_SIZE(path); ++i) {
        PyObject* step = PyTuple_GET_ITEM(path, i);
        if (PyLong_CheckExact(step)) {
            w.steps.emplace_back(py::Ref(), py::from_python<std::uint64_t>(step));
        } else if (PyUnicode_Check(step) || i > 1) {
            w.steps.emplace_back(py::Ref::borrow(step), 0);
        } else {
            throw py::error(PyExc_TypeError, texts::kBadVersionRow);
        }
    }
    if (value != nullptr) w.value = py::Ref::borrow(value);
    return w;
}

}  // namespace

std::string written_text(bool heavy, const paths::Steps& steps) {
    std::string c;
    if (heavy && !steps.empty() &&
        access::zones::resolve_zone(steps.front().text()) != access::zones::ContextZone::Heavy)
        c = "heavy";
    for (const paths::Step& s : steps) {
        if (!c.empty()) c.push_back(kPathSeparator);
        c += s.text();
    }
    return c;
}

void NorvaEngine::install_versions(PyObject* rows) {
    py::Ref items = py::check(PySequence_List(rows));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* row = PyList_GET_ITEM(items.get(), i);
        if (!PyTuple_Check(row) || PyTuple_GET_SIZE(row) != 5) throw py::error(PyExc_TypeError, texts::kBadVersionRow);
        const std::uint64_t version = py::from_python<std::uint64_t>(PyTuple_GET_ITEM(row, 0));
        const state::State& current = py::native<state::State>(state.get());
        // Versions the engine has are skipped. An engine that never installed a state holds the
        // empty one it starts with, numbered 0 like a chain's possible first version: that one
        // it takes.
        if (version < current.version || (version == current.version && history->head() > 0)) continue;
        state::Writes writes;
        py::Ref changed = py::check(PySequence_List(PyTuple_GET_ITEM(row, 1)));
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(changed.get()); ++j) {
            PyObject* pair = PyList_GET_ITEM(changed.get(), j);
            if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2)
                throw py::error(PyExc_TypeError, texts::kBadVersionRow);
            writes.push_back(journal_write(PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1)));
        }
        py::Ref removed = py::check(PySequence_List(PyTuple_GET_ITEM(row, 2)));
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(removed.get()); ++j)
            writes.push_back(journal_write(PyList_GET_ITEM(removed.get(), j), nullptr));
        PyObject* signals = PyTuple_GET_ITEM(row, 3);
        py::Ref lines = py::check(PySequence_List(PyTuple_GET_ITEM(row, 4)));

        // A chain may skip numbers (a State of any version handed to commit_state).
        state::State next = current.successor(version);
        next.apply(writes);
        std::vector<std::string> recorded_lines;  // the lines as recorded are published instead
        next.apply_signal(signals, &recorded_lines);
        std::vector<std::string> written;
        written.reserve(writes.size());
        for (const state::Write& w : writes) written.push_back(written_text(w.heavy, w.steps));
        py::Ref successor = py::wrap(std::move(next));
        py::Ref old;
        {
            py::MutexLock lock(state_mutex);
            history->record(std::move(written));
            old = std::exchange(state, successor.copy());
        }
        std::vector<std::string> publish;
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(lines.get()); ++j)
            publish.push_back(py::from_python<std::string>(PyList_GET_ITEM(lines.get(), j)));
        py::native<state::State>(successor.get()).publish(publish);
    }
}

void merged_journal_paths(PyObject* dict, bool heavy, paths::Steps& prefix, std::vector<JournalPath>& out) {
    py::RecursionGuard guard(texts::kWhileListingJournalPaths);
    py::CriticalSection section(dict);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        prefix.emplace_back(py::Ref::borrow(key), 0);
        if (PyDict_Check(value) && PyDict_GET_SIZE(value) > 0)
            merged_journal_paths(value, heavy, prefix, out);
        else
            out.push_back({heavy, prefix});
        prefix.pop_back();
    }
}

Commit commit_installing(PyObject* engine_obj, PyObject* next) {
    NorvaEngine& eng = py::native<NorvaEngine>(engine_obj);
    if (eng.journal) {
        std::shared_ptr<py::GilMutex> commit_lock = eng.commit_lock;
        std::optional<py::GilLock> committing;
        if (!commit_lock->held_by_this_thread()) committing.emplace(*commit_lock, texts::kCommitReentry);
        // The engine is taken before the journal writes: once the commit is durable, its install
        // must not fail on a borrow held elsewhere. Its state stays readable meanwhile (reading
        // it takes no borrow).
        if (eng.journaling) throw py::error(PyExc_RuntimeError, texts::kJournalReentry);
        py::ExclusiveBorrow access(py::as_object<NorvaEngine>(engine_obj)->borrow);
        // Taken again under the lock: the journal may have been set or cleared meanwhile.
        if (eng.journal) {
            py::Ref newer = eng.write_journal(next);
            if (newer.get() != Py_None) {
                // The prepared commit stays for the caller, who builds it again.
                eng.install_versions(newer.get());
                return Commit::Behind;
            }
            eng.install(next);
            return Commit::Journaled;
        }
        eng.install(next);
        return Commit::Installed;
    }
    py::ExclusiveBorrow access(py::as_object<NorvaEngine>(engine_obj)->borrow);
    eng.install(next);
    return Commit::Installed;
}

int NorvaEngine::traverse(visitproc visit, void* arg) {
    Py_VISIT(state.get());
    Py_VISIT(journal.get());
    Py_VISIT(prepared.successor.get());
    for (const auto* slot : {&worker, &schema, &audit}) {
        if (*slot && slot->use_count() == 1) Py_VISIT((*slot)->value.get());
    }
    if (int r = OutboxList::traverse(outbox, visit, arg)) return r;
    return OutboxList::traverse(dead_letters, visit, arg);
}

void NorvaEngine::clear() {
    // The state stays: every read of the engine expects one. Slots are emptied of what can form
    // a cycle back to the engine.
    py::Ref dropped = std::move(journal);
    for (auto* slot : {&worker, &schema, &audit}) {
        if (*slot && slot->use_count() == 1) {
            py::Ref old = std::move((*slot)->value);
            (*slot)->value = py::none();
        }
    }
    for (SharedOutbox* list : {&outbox, &dead_letters}) {
        if (*list && list->use_count() == 1) (*list)->take_all();
    }
}

void validate_schema(NorvaEngine& engine, PyObject* successor, const char* pattern) {
    std::shared_ptr<ObjectSlot> slot = engine.schema;
    // Set only under the interpreter lock, which the caller holds: no schema, no lock to take.
    if (!slot->present) return;
    py::GilLock lock(slot->mutex, texts::kSchemaReentry);
    if (!slot->present) return;
    py::Ref schema = slot->value.copy();
    py::Ref data = py::check(PyObject_GetAttr(successor, NORVA_ID("data")));
    py::Ref dict = py::check(PyObject_CallMethodNoArgs(data.get(), NORVA_ID("to_dict")));
    py::Ref validated = py::Ref::steal(
        py::call_out([&] { return PyObject_CallMethodOneArg(schema.get(), NORVA_ID("model_validate"), dict.get()); }));
    if (!validated) {
        py::Ref error = py::take_exception();
        throw py::error(errors::SchemaViolationError, py::fmt(pattern, py::exception_text(error.get())));
    }
}

void give_back(NorvaEngine& engine, std::vector<py::Ref> rest, bool failed) {
    if (rest.empty()) return;
    std::size_t back = 0;
    if (failed && ++py::native<Message>(rest.front().get()).failed_deliveries >= kDeliveryAttempts) {
        engine.dead_letters->append(std::move(rest.front()));
        back = 1;
    }
    // Nothing is lost: the rest goes back in front, ahead of any message that arrived meanwhile.
    engine.outbox->prepend_all(
        std::vector<py::Ref>(std::make_move_iterator(rest.begin() + static_cast<std::ptrdiff_t>(back)),
                             std::make_move_iterator(rest.end())));
}

namespace {

// Does `value` (what a worker returned) need awaiting? Coroutines and objects with __await__.
bool awaitable(PyObject* value) {
    PyAsyncMethods* am = Py_TYPE(value)->tp_as_async;
    return am != nullptr && am->am_await != nullptr;
}

}  // namespace

void process_outbox(NorvaEngine& engine) {
    if (engine.outbox->size() == 0) return;
    std::shared_ptr<ObjectSlot> slot = engine.worker;
    // The worker slot is taken before any message, so a refused re-entry loses nothing.
    py::GilLock lock(slot->mutex, texts::kWorkerReentry);
    if (!slot->present) return;  // without a worker the messages wait for one
    std::vector<py::Ref> batch = engine.outbox->take_all();
    py::Ref worker = slot->value.copy();
    for (std::size_t i = 0; i < batch.size(); ++i) {
        py::Ref r = py::Ref::steal(py::call_out([&] { return PyObject_CallOneArg(worker.get(), batch[i].get()); }));
        const bool failed = !r;
        if (!failed && !awaitable(r.get())) continue;
        std::vector<py::Ref> rest(std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(i)),
                                  std::make_move_iterator(batch.end()));
        if (failed) {
            py::Ref raised = py::take_exception();
            give_back(engine, std::move(rest), true);
            py::rethrow(std::move(raised));
        }
        // Not delivered: a coroutine worker's message waits for an asynchronous dispatch, and
        // the coroutine made for it is closed unrun.
        std::string kind = py::type_name(r.get());
        if (PyCoro_CheckExact(r.get())) {
            py::Ref closed = py::Ref::steal(PyObject_CallMethodNoArgs(r.get(), NORVA_ID("close")));
            if (!closed) PyErr_Clear();
        }
        give_back(engine, std::move(rest), false);
        throw py::error(PyExc_TypeError, py::fmt(texts::kAwaitableWorker, kind));
    }
}

std::pair<py::Ref, std::vector<py::Ref>> take_for_dispatch(NorvaEngine& engine) {
    std::shared_ptr<ObjectSlot> slot = engine.worker;
    // Read under the interpreter lock, as the slot is set: the slot's mutex would make the event
    // loop wait for a dispatch of another thread that is inside its worker.
    if (!slot->present) return {py::none(), std::vector<py::Ref>{}};
    py::Ref worker = slot->value.copy();
    return {std::move(worker), engine.outbox->take_all()};
}

}  // namespace norva::engine

namespace norva::engine {

namespace {

bool newer(std::optional<std::uint64_t> version, std::uint64_t expected) { return version && *version > expected; }

// Has a key of `changes` (a dict of top-level keys of `zone`) been written after `expected`? For
// a dict value the subkeys decide ("key.subkey" in the key version table), so writers of
// different subkeys do not collide; the key itself decides only when another writer has since
// put something other than a dict there, which this write would silently replace.
bool written_since(const state::State& current, const state::ZoneMap& zone, PyObject* changes, std::uint64_t expected) {
    py::CriticalSection section(changes);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(changes, &pos, &key, &value)) {
        state::Handle k = state::str_key(key);
        if (!PyDict_Check(value)) {
            if (newer(current.key_version(k), expected)) return true;
            continue;
        }
        const state::Slot* now = zone.find(k);
        if (now != nullptr && now->version > expected && !tree::is_dict_like(now->value.get())) return true;
        py::CriticalSection inner_section(value);
        Py_ssize_t inner_pos = 0;
        PyObject *sub, *ignored;
        while (PyDict_Next(value, &inner_pos, &sub, &ignored)) {
            if (newer(current.key_version(k, state::str_key(sub)), expected)) return true;
        }
    }
    return false;
}

bool keys_conflict(const state::State& current, PyObject* data, PyObject* heavy, std::uint64_t expected) {
    if (PyDict_Check(data) && written_since(current, current.data, data, expected)) return true;
    return PyDict_Check(heavy) && written_since(current, current.heavy, heavy, expected);
}

// The canonical paths a compare-and-swap writes: each key of its zones and, for a dict value, each
// key of that dict.
std::vector<std::string> cas_written_paths(PyObject* data, PyObject* heavy) {
    std::vector<std::string> written;
    for (PyObject* zone : {data, heavy}) {
        if (!PyDict_Check(zone)) continue;
        py::CriticalSection section(zone);
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(zone, &pos, &key, &value)) {
            std::string k = canonical_path(py::from_python<std::string>(state::str_key(key).get()));
            if (zone == heavy) k = "heavy" + std::string(1, kPathSeparator) + k;
            if (!PyDict_Check(value) || PyDict_GET_SIZE(value) == 0) {
                written.push_back(std::move(k));
                continue;
            }
            py::CriticalSection inner_section(value);
            Py_ssize_t inner = 0;
            PyObject *sub, *ignored;
            while (PyDict_Next(value, &inner, &sub, &ignored))
                written.push_back(k + kPathSeparator + canonical_path(access::key_text(sub)));
        }
    }
    return written;
}

}  // namespace

void compare_and_swap(PyObject* engine_obj, std::uint64_t expected, PyObject* data, PyObject* heavy, PyObject* signal,
                      std::optional<std::string_view> requester) {
    NorvaEngine& eng = py::native<NorvaEngine>(engine_obj);
    py::Ref replaced;  // released after the locks: dropping a state may run arbitrary code
    // Commits through one engine are serialized: a compare-and-swap waits for a transaction exit
    // in progress (without holding the interpreter lock) rather than failing on its borrow.
    std::shared_ptr<py::GilMutex> commit_lock = eng.commit_lock;
    py::GilLock committing(*commit_lock, texts::kCommitReentry);
    std::optional<py::ExclusiveBorrow> access;
    access.emplace(py::as_object<NorvaEngine>(engine_obj)->borrow);

    if (eng.conflicts.is_blocked(requester)) throw py::error(errors::ContextError, texts::kVipOnly);
    const bool strict = eng.strict_cas->load();
    // A journal whose store has moved on hands back the newer versions: they are installed, and
    // the comparison is made again against them.
    for (;;) {
        if (!access) access.emplace(py::as_object<NorvaEngine>(engine_obj)->borrow);
        py::Ref current = eng.current();
        const state::State& cur = py::native<state::State>(current.get());
        if (cur.version != expected) {
            if (strict)
                throw py::error(errors::ContextError, py::fmt(texts::kStrictCasMismatch, expected, cur.version));
            if (keys_conflict(cur, data, heavy, expected))
                throw py::error(errors::ContextError, py::fmt(texts::kCasVersionMismatch, expected, cur.version));
        }
        // The signals of the update are published once its successor is installed: a refused
        // compare-and-swap broadcasts nothing.
        std::vector<std::string> signals;
        py::Ref successor;
        if (state::native_update(current.get())) {
            successor = py::wrap(cur.update(data == Py_None ? nullptr : data, heavy == Py_None ? nullptr : heavy,
                                            signal == Py_None ? nullptr : signal, &signals));
        } else {
            successor =
                py::check(PyObject_CallMethodObjArgs(current.get(), NORVA_ID("update"), data, heavy, signal, nullptr));
        }
        validate_schema(eng, successor.get(), texts::kSchemaViolationCas);
        if (!py::is_instance<state::State>(successor.get())) py::conversion_error(successor.get(), "State");
        std::optional<std::vector<std::string>> written;
        if (eng.history->recording()) written = cas_written_paths(data, heavy);
        eng.prepared = {successor.copy(), std::move(written), 0, std::nullopt, std::nullopt, nullptr, {}};
        if (eng.journal) {
            std::vector<JournalPath>& journal_paths = eng.prepared.journal_paths.emplace();
            paths::Steps prefix;
            if (PyDict_Check(data)) merged_journal_paths(data, false, prefix, journal_paths);
            if (PyDict_Check(heavy)) merged_journal_paths(heavy, true, prefix, journal_paths);
            if (requester) eng.prepared.process = std::string(*requester);
            eng.prepared.published = signals;
            // commit_installing takes the engine again, for the journal and the install together.
            access.reset();
            struct Unclaimed {
                NorvaEngine& e;
                ~Unclaimed() { PreparedCommit dropped = std::exchange(e.prepared, {}); }
            } unclaimed{eng};
            if (commit_installing(engine_obj, successor.get()) == Commit::Behind) continue;
        } else {
            eng.install(successor.get());
        }
        replaced = std::move(current);
        py::native<state::State>(successor.get()).publish(signals);
        return;
    }
}

}  // namespace norva::engine
