// Python face of Transaction.
#include "../access/proxy.hpp"
#include "../errors/exceptions.hpp"
#include "engine.hpp"
#include "engine_py.hpp"
#include "process_context.hpp"
#include "transaction.hpp"
#include "texts.hpp"

namespace norva::engine {

namespace {

// Maps Python None to nullptr, so Transaction::update treats an explicit None exactly like an
// omitted argument.
PyObject* absent_if_none(PyObject* o) { return o == Py_None ? nullptr : o; }

// Builds a transaction for the Python signature (engine=None, write_timeout_ms=5000); the owner
// reference keeps the engine object alive for as long as the transaction holds it.
Transaction make(std::optional<py::Instance<NorvaEngine>> engine, std::uint64_t write_timeout_ms) {
    py::Ref owner;
    if (engine) {
        // With an engine given, the transaction takes a new reference to that engine's Python
        // object, so several transactions can share one engine.
        owner = py::Ref::borrow(engine->obj);
    } else {
        // Without an engine, a fresh NorvaEngine is built by calling its type with no arguments,
        // so two transactions made this way never share an engine.
        owner = py::check(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(norva_engine_type())));
    }
    return Transaction::create(std::move(owner), write_timeout_ms);
}

// Returns the transaction itself, so `with Transaction() as tx` binds the same object; the method
// is registered with Access::Exclusive below.
py::Ref enter(py::Instance<Transaction> self) {
    self->enter();
    return py::Ref::borrow(self.obj);
}

// Only the exception type is read: the exit counts as clean when no exception ended the block, and
// the exception value and traceback are ignored.
void exit(Transaction& self, PyObject* exc_type, PyObject*, PyObject*) { self.exit(exc_type == Py_None); }

void commit(Transaction& self) { self.commit(); }

void update(Transaction& self, PyObject* data, PyObject* heavy, PyObject* signal) {
    self.update(absent_if_none(data), absent_if_none(heavy), absent_if_none(signal));
}

// Both hooks always raise RuntimeError, so pickling or copy.deepcopy of a transaction fails
// instead of producing a detached copy.
[[noreturn]] void reduce(Transaction&) { throw py::error(PyExc_RuntimeError, texts::kReduceRefused); }
[[noreturn]] void deepcopy(Transaction&, PyObject*) { throw py::error(PyExc_RuntimeError, texts::kDeepcopyRefused); }

// Here None becomes an empty Ref for both values, so logging None as an old or new value is the
// same as logging no value.
void log_delta(Transaction& self, std::string path, PyObject* old_val, PyObject* new_val) {
    auto ref = [](PyObject* o) { return o == Py_None ? py::Ref() : py::Ref::borrow(o); };
    self.tracker->log_delta(std::move(path), ref(old_val), ref(new_val));
}
void log_internal(Transaction&, std::string_view, std::string_view, PyObject*, PyObject*, PyObject*,
                  std::optional<std::string_view>) {}
py::Ref get_shadow(Transaction& self, PyObject* val, std::optional<std::string> path) {
    return self.tracker->get_shadow(val, path);
}
bool is_known_shadow(Transaction& self, PyObject* obj) { return self.tracker->is_known_shadow(obj); }
void infer_shadow_deltas(Transaction& self) { self.tracker->infer_shadow_deltas(); }
// The same function also backs the pending_data property, so reading that property rebuilds the
// pending data from the current deltas each time.
py::Ref build_pending_from_deltas(Transaction& self) {
    return self.tracker->build_pending_from_deltas(self.update_data());
}
py::Ref get_shadow_updates(Transaction& self) { return self.tracker->get_shadow_updates(self.update_data()); }
// Returns a new list of str, one per path the tracker reports, in the order delta_paths gives
// them.
py::Ref get_delta_log(Transaction& self) {
    return py::list_of(self.tracker->delta_paths(), [](const std::string& p) { return py::str(p); });
}
void flush_outbox(Transaction& self) { self.flush_outbox(); }

// A removal by path records only the path and Change::Remove, with no values, container or key.
void remove(Transaction& self, std::string path) {
    self.tracker->log_change({std::move(path), {}, {}, Change::Remove, {}, {}});
}

// A change a proxy reports to one of the engine's transactions (the proxies' direct hook).
bool log_reported_change(Transaction& self, std::string_view path, PyObject* old_value, PyObject* new_value,
                         Change kind, PyObject* container, PyObject* key) {
    // Unlike log_delta, only a null pointer becomes empty here: a new value of None is kept, while
    // an old value of None is dropped on the next line.
    auto ref = [](PyObject* o) { return o == nullptr ? py::Ref() : py::Ref::borrow(o); };
    // A removal carries no new value; a write of None carries None.
    py::Ref value = kind == Change::Remove ? py::Ref() : ref(new_value);
    self.tracker->log_change({std::string(path), std::move(value), old_value == Py_None ? py::Ref() : ref(old_value),
                              kind, ref(container), ref(key)});
    // Always reports success; the tracker's own failures leave by exception.
    return true;
}

void set_isolation(Transaction& self, std::string_view mode, std::optional<std::string> requester) {
    self.set_isolation(mode, std::move(requester));
}

// Maps the boolean flag to one of exactly two mode names.
std::string isolation(Transaction& self) { return self.serializable ? "serializable" : "last_writer_wins"; }

std::uint64_t write_timeout_ms(Transaction& self) { return self.write_timeout_ms; }
// Both buffer properties hand the caller a new reference to the live buffer object rather than to
// a snapshot.
py::Ref pending_heavy(Transaction& self) { return py::Ref::borrow(self.heavy_buffer()); }
py::Ref pending_signal(Transaction& self) { return py::Ref::borrow(self.signal_buffer()); }
py::Ref outbox(Transaction& self) { return collector_object(self.outbox); }

}  // namespace

// The type is built on the first call only (function-local static), and later calls return the
// same pointer; ConflictError is stored directly in tp_dict, so PyType_Modified is needed to
// invalidate the cached attribute lookups of the type.
PyTypeObject* transaction_type() {
    static PyTypeObject* tp = [] {
        PyTypeObject*
            t =
                py::define_class<Transaction, make>(
                    {
                        .name = "norva_core.Transaction",
                        .signature = "(engine=None, write_timeout_ms=5000)",
                        .methods =
                            {
                                py::method<enter, py::Access::Exclusive>("__enter__($self)"),
                                py::method<exit>("__exit__($self, _exc_type=None, _exc_value=None, _traceback=None)"),
                                py::method<commit>("commit($self)", texts::kCommitDoc),
                                py::method<update>("update($self, data=None, heavy=None, signal=None)"),
                                py::method<reduce>("__reduce__($self)", texts::kReduceDoc),
                                py::method<deepcopy>("__deepcopy__($self, _memo)"),
                                py::method<log_delta>("log_delta($self, path, old_val=None, new_val=None)",
                                                      texts::kLogDeltaDoc),
                                py::method<log_internal>("log_internal($self, _path, _op, _new_val=None, "
                                                         "_old_val=None, _obj_ref=None, _key=None)",
                                                         texts::kLogInternalDoc),
                                py::method<get_shadow>("get_shadow($self, val, path=None)", texts::kGetShadowDoc),
                                py::method<is_known_shadow>("is_known_shadow($self, obj)", texts::kIsKnownShadowDoc),
                                py::method<infer_shadow_deltas>("infer_shadow_deltas($self)",
                                                                texts::kInferShadowDeltasDoc),
                                py::method<build_pending_from_deltas>("build_pending_from_deltas($self)",
                                                                      texts::kBuildPendingFromDeltasDoc),
                                py::method<get_shadow_updates>("get_shadow_updates($self)",
                                                               texts::kGetShadowUpdatesDoc),
                                py::method<get_delta_log>("get_delta_log($self)", texts::kGetDeltaLogDoc),
                                py::method<flush_outbox>("flush_outbox($self)", texts::kFlushOutboxDoc),
                                py::method<remove>("remove($self, path)", texts::kRemoveDoc),
                                py::method<set_isolation>("set_isolation($self, mode, requester=None)",
                                                          texts::kSetIsolationDoc),
                            },
                        .properties =
                            {
                                py::property<write_timeout_ms>("write_timeout_ms"),
                                py::property<pending_heavy>("pending_heavy"),
                                py::property<pending_signal>("pending_signal"),
                                py::property<build_pending_from_deltas>("pending_data"),
                                py::property<outbox>("outbox"),
                                py::property<isolation>("isolation"),
                            },
                    });
        // Raised by a serializable exit whose reads went stale; a ContextError, so existing
        // handlers of refused commits catch it too.
        PyObject* conflict = errors::create("ConflictError");
        // errors::create reuses the process-wide ConflictError, so Transaction.ConflictError and
        // the one raised elsewhere are the same class.
        py::check_status(PyDict_SetItemString(t->tp_dict, "ConflictError", conflict));
        PyType_Modified(t);
        return t;
    }();
    return tp;
}

}  // namespace norva::engine

// What the proxies ask of the engine's transactions (declared in access/proxy.hpp). The class of a
// transaction is final, so comparing types answers "is it one of ours".
namespace norva::access::native_tx {

using engine::ChangeTracker;
using engine::ProcessContext;
using engine::Transaction;

// A plain pointer comparison with the registered type, so no base-class walk is done; foreign
// transaction objects simply answer false.
bool is_native(PyObject* tx) { return Py_TYPE(tx) == py::Class<Transaction>::type; }

// A proxy must not hand out a transaction from the thread slot once it has exited.
bool finished(PyObject* tx) { return is_native(tx) && py::native<Transaction>(tx).exited; }

// Returns 0 without logging for a foreign transaction; for a native one, log_reported_change runs
// through status_call, which turns its result into the int status.
int log_change(PyObject* tx, std::string_view path, PyObject* old_value, PyObject* new_value, Change kind,
               PyObject* container, PyObject* key) {
    if (!is_native(tx)) return 0;
    return py::status_call<engine::log_reported_change>(tx, path, old_value, new_value, kind, container, key);
}

void observe(PyObject* tx, std::string_view path) {
    // Reads observed by a foreign transaction are ignored.
    if (is_native(tx)) py::native<Transaction>(tx).tracker->observe(path);
}

bool get_shadow(PyObject* tx, PyObject* value, std::string_view path, py::Ref& out) {
    if (!is_native(tx)) return false;
    // The exclusive borrow is held for the whole call, and the tracker pointer is copied so the
    // tracker stays alive while get_shadow runs.
    py::ExclusiveBorrow exclusive(py::as_object<Transaction>(tx)->borrow);
    std::shared_ptr<ChangeTracker> tracker = py::native<Transaction>(tx).tracker;
    out = tracker->get_shadow(value, std::string(path));
    return true;
}

// The check is the taking of the exclusive borrow itself, which is released again on return;
// foreign transactions answer false.
bool check_idle(PyObject* tx) {
    if (!is_native(tx)) return false;
    py::ExclusiveBorrow exclusive(py::as_object<Transaction>(tx)->borrow);
    return true;
}

// Anything that is not a ProcessContext gets an empty Ref.
py::Ref context_outbox(PyObject* target) {
    if (!py::is_instance<ProcessContext>(target)) return py::Ref();
    return engine::outbox_object(py::native<ProcessContext>(target).outbox);
}

// Native transactions are never asked for old values; any other transaction object is.
bool wants_old_values(PyObject* tx) { return !is_native(tx); }

}  // namespace norva::access::native_tx
