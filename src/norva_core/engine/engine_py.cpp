// Python face of NorvaEngine.
#include "../errors/exceptions.hpp"
#include "../py/compat.hpp"
#include "../state/state.hpp"
#include "engine.hpp"
#include "engine_py.hpp"
#include "process_call.hpp"
#include "process_context.hpp"
#include "texts.hpp"
#include "transaction.hpp"

namespace norva::engine {

namespace {

NorvaEngine make() {
    NorvaEngine e;
    // A new engine reports version 0 until its first commit.
    e.state = py::wrap(state::State::create(nullptr, nullptr, 0, 1000));
    return e;
}

void store(ObjectSlot& slot, PyObject* value, const char* reentry) {
    py::Ref old;
    {
        py::GilLock lock(slot.mutex, reentry);
        old = std::exchange(slot.value, py::Ref::borrow(value));
        slot.present = true;
    }
    // `old` goes after the lock: releasing it may run code that uses the slot.
}

py::Ref state(NorvaEngine& self) { return self.current(); }
py::Ref outbox(NorvaEngine& self) { return collector_object(self.outbox); }
py::Ref dead_letters(NorvaEngine& self) { return collector_object(self.dead_letters); }
// "<NorvaEngine version=3 outbox=2>": the current state's version and the committed messages
// waiting in the engine outbox. No borrow: a repr (a debugger's, a log line's) must answer while
// another thread commits.
py::Ref engine_repr(NorvaEngine& self) {
    py::Ref current = self.current();
    std::uint64_t version = py::native<state::State>(current.get()).version;
    return py::str(py::fmt(texts::kEngineRepr, version, self.outbox->size()));
}
void set_schema(NorvaEngine& self, PyObject* schema) { store(*self.schema, schema, texts::kSchemaReentry); }
void set_audit_system(NorvaEngine& self, PyObject* audit) { store(*self.audit, audit, texts::kAuditReentry); }
void attach_worker(NorvaEngine& self, PyObject* worker) { store(*self.worker, worker, texts::kWorkerReentry); }
void set_strict_cas(NorvaEngine& self, bool enabled) { self.strict_cas->store(enabled); }
void set_strict_guards(NorvaEngine& self, bool enabled) { self.strict_guards->store(enabled); }

void commit_state(py::Instance<NorvaEngine> self, py::Instance<state::State> next) {
    if (commit_installing(self.obj, next.obj) == Commit::Behind) {
        // A state built on an older version cannot be rebuilt here: the caller builds it again.
        py::Ref current = py::native<NorvaEngine>(self.obj).current();
        std::uint64_t now = py::native<state::State>(current.get()).version;
        throw py::error(errors::ContextError, py::fmt(texts::kChainMovedOn, now));
    }
}

// The versions another writer committed to the engine's store, installed (see install_versions).
void install_versions(py::Instance<NorvaEngine> self, PyObject* rows) {
    NorvaEngine& eng = py::native<NorvaEngine>(self.obj);
    std::shared_ptr<py::GilMutex> commit_lock = eng.commit_lock;
    py::GilLock committing(*commit_lock, texts::kCommitReentry);
    py::ExclusiveBorrow access(py::as_object<NorvaEngine>(self.obj)->borrow);
    eng.install_versions(rows);
}

void set_journal(py::Instance<NorvaEngine> self, PyObject* journal) {
    NorvaEngine& eng = py::native<NorvaEngine>(self.obj);
    if (journal != Py_None && !PyCallable_Check(journal))
        throw py::error(PyExc_TypeError, py::fmt(texts::kJournalNotCallable, py::type_name(journal)));
    py::Ref old;
    {
        std::shared_ptr<py::GilMutex> commit_lock = eng.commit_lock;
        py::GilLock committing(*commit_lock, texts::kCommitReentry);
        old = std::exchange(eng.journal, journal == Py_None ? py::Ref() : py::Ref::borrow(journal));
    }
}

py::Ref transaction(py::Instance<NorvaEngine> self, std::uint64_t write_timeout_ms) {
    return py::wrap(Transaction::create(py::Ref::borrow(self.obj), write_timeout_ms));
}

void report_success(NorvaEngine& self, std::string_view process_name) { self.conflicts.report_success(process_name); }
py::Ref report_conflict(NorvaEngine& self, std::string_view process_name) {
    return py::wrap(self.conflicts.report_conflict(process_name));
}
void process_outbox_method(NorvaEngine& self) { process_outbox(self); }

// The host package's asynchronous dispatch (norva.dispatch), imported on first use: awaiting a
// worker takes an event loop, which this module leaves to the host.
py::Ref process_outbox_async(py::Instance<NorvaEngine> self) {
    static py::OnceObject dispatch;  // imported once, like every object the module keeps
    PyObject* fn = dispatch.get([] {
        py::Ref module = py::check(PyImport_ImportModule("norva.dispatch"));
        return py::check(PyObject_GetAttrString(module.get(), "process_outbox_async"));
    });
    return py::check(PyObject_CallOneArg(fn, self.obj));
}

py::Ref take_outbox(NorvaEngine& self) {
    auto [worker, batch] = take_for_dispatch(self);
    py::Ref messages = py::list_of(batch, [](py::Ref& m) { return std::move(m); });
    return py::check(PyTuple_Pack(2, worker.get(), messages.get()));
}

void give_back_method(NorvaEngine& self, PyObject* messages, bool failed) {
    py::Ref items = py::check(PySequence_List(messages));
    std::vector<py::Ref> rest;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* m = PyList_GET_ITEM(items.get(), i);
        if (!py::is_instance<Message>(m)) py::conversion_error(m, "OutboxMsg");
        rest.push_back(py::Ref::borrow(m));
    }
    give_back(self, std::move(rest), failed);
}

void compare_and_swap_method(py::Instance<NorvaEngine> self, std::uint64_t expected_version, PyObject* data,
                             PyObject* heavy, PyObject* signal, std::optional<std::string_view> requester) {
    compare_and_swap(self.obj, expected_version, data, heavy, signal, requester);
}

// The awaitable that runs one process: the coroutine itself for a coroutine function, otherwise
// asyncio.to_thread, which runs the function on the loop's default executor (in a copy of the
// caller's context, so the host's active transaction is visible there too).
py::Ref execute_process_async(NorvaEngine& self, std::string_view /*name*/, PyObject* func, PyObject* tx) {
    const bool coroutine = is_coroutine_function(func);
    if (tx != Py_None && !py::is_instance<Transaction>(tx))
        throw py::error(PyExc_TypeError, py::fmt(texts::kTxNotTransaction, py::type_name(tx)));
    // The run reads this state: what it observed is validated against the commits after it.
    auto [state, seq] = self.snapshot();
    if (tx != Py_None) py::native<Transaction>(tx).bind_snapshot(state.get(), seq);
    py::Ref context = new_process_context(state.get(), tx == Py_None ? nullptr : tx);
    if (coroutine) return py::check(PyObject_CallOneArg(func, context.get()));
    static py::OnceObject asyncio;  // imported once, like every object the module keeps
    PyObject* module = asyncio.get([] { return py::check(PyImport_ImportModule("asyncio")); });
    return py::check(PyObject_CallMethodObjArgs(module, NORVA_ID("to_thread"), func, context.get(), nullptr));
}

// For run_process: how it calls `func` (a ProcessKind).
int process_kind_of(PyObject* func) { return static_cast<int>(process_kind(func)); }

// For run_process, with the engine's own classes: one attempt of a coroutine process, up to the
// end of its first step (see run_attempt). `var` is the host's context variable of the active
// transaction. No borrow of the engine is held: the process runs meanwhile and may use the engine.
py::Ref attempt(py::Instance<NorvaEngine> self, PyObject* func, std::string name, std::uint64_t write_timeout_ms,
                std::string_view isolation, PyObject* var) {
    if (!PyContextVar_CheckExact(var))
        throw py::error(PyExc_TypeError, py::fmt(texts::kNotAContextVar, py::type_name(var)));
    return run_attempt(self.obj, func, std::move(name), write_timeout_ms, isolation, var);
}

}  // namespace

PyTypeObject* norva_engine_type() {
    return py::define_class<NorvaEngine, make>(
        {
            .name = "norva_core.NorvaEngine",
            .signature = "()",
            .subclassable = true,
            .methods =
                {
                    py::method<set_audit_system>("set_audit_system($self, audit)"),
                    py::method<set_strict_guards>("set_strict_guards($self, enabled)"),
                    py::method<set_strict_cas>("set_strict_cas($self, enabled)"),
                    py::method<set_schema>("set_schema($self, schema)"),
                    py::method<report_conflict>("report_conflict($self, process_name)"),
                    py::method<report_success>("report_success($self, process_name)"),
                    py::method<transaction, py::Access::None>("transaction($self, write_timeout_ms=5000)"),
                    // The borrow is taken inside, after the journal (which runs without it).
                    py::method<commit_state, py::Access::None>("commit_state($self, state)"),
                    py::method<set_journal, py::Access::None>("_set_journal($self, journal)", texts::kSetJournalDoc),
                    // The commit lock, then exclusive access, are taken inside.
                    py::method<install_versions, py::Access::None>("_install_versions($self, rows)",
                                                                   texts::kInstallVersionsDoc),
                    py::method<attach_worker>("attach_worker($self, worker)"),
                    // The worker runs with the engine free for other threads: a dispatch takes its
                    // messages, then calls the worker holding only the worker slot.
                    py::method<process_outbox_method, py::Access::Presence>("process_outbox($self)"),
                    py::method<process_outbox_async, py::Access::None>("process_outbox_async($self)",
                                                                       texts::kProcessOutboxAsyncDoc),
                    py::method<take_outbox, py::Access::None>("_take_outbox($self)", texts::kTakeOutboxDoc),
                    py::method<give_back_method, py::Access::None>("_give_back($self, messages, failed)",
                                                                   texts::kGiveBackDoc),
                    // Exclusive access is taken inside, once the engine's commit lock is held.
                    py::method<compare_and_swap_method, py::Access::None>(
                        "compare_and_swap($self, expected_version, data=None, heavy=None, signal=None, "
                        "requester=None)"),
                    py::method<execute_process_async>("execute_process_async($self, name, func, tx=None)"),
                    py::method<attempt, py::Access::None>(
                        "_attempt($self, func, name, write_timeout_ms, isolation, var)"),
                    py::static_method<process_kind_of>("_process_kind(func)"),
                },
            .properties =
                {
                    // Reads of a reference, answered while another thread commits (a durable commit
                    // holds the engine while its journal writes).
                    py::property<state, py::Access::None>("state"),
                    py::property<outbox, py::Access::None>("outbox", texts::kEngineOutboxDoc),
                    py::property<dead_letters, py::Access::None>("dead_letters", texts::kDeadLettersDoc),
                },
            .slots = {py::slot<Py_tp_repr, engine_repr, py::Access::None>()},
        });
}

}  // namespace norva::engine
