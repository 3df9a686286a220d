// Python face of ProcessContext.
#include "../access/proxy.hpp"
#include "../py/compat.hpp"
#include "../state/state.hpp"
#include "../tree/persistent_dict.hpp"
#include "engine_py.hpp"
#include "process_context.hpp"
#include "texts.hpp"
#include "transaction.hpp"

namespace norva::engine {

namespace {

ProcessContext build(PyObject* state, py::Ref local, PyObject* tx) {
    ProcessContext ctx{py::Ref::borrow(state), std::move(local), nullptr, {}};
    if (tx != nullptr) {
        // Messages queued through a context belong to its transaction: a private list here
        // would be dropped with the context and never dispatched.
        ctx.tx = py::Ref::borrow(tx);
        ctx.outbox = py::native<Transaction>(tx).outbox;
    } else {
        ctx.outbox = std::make_shared<OutboxList>();
    }
    return ctx;
}

ProcessContext make(py::Instance<state::State> state, py::Dict local, std::optional<py::Instance<Transaction>> tx) {
    if (tx) py::native<Transaction>(tx->obj).bind_snapshot(state.obj);
    return build(state.obj, py::Ref::borrow(local.obj), tx ? tx->obj : nullptr);
}

py::Ref state(ProcessContext& self) { return self.state.copy(); }
py::Ref local(ProcessContext& self) { return self.local.copy(); }
py::Ref outbox(ProcessContext& self) { return outbox_object(self.outbox); }
py::Ref tx(ProcessContext& self) { return self.tx ? self.tx.copy() : py::none(); }

// The proxy over a root value of the state. Without a transaction it is a read-only view of the
// stored value. With one, it wraps the transaction's private shallow copy of that value: writes
// to root-level keys never touch the committed State, and nested containers are still shadowed
// lazily, each under its own path, when they are read.
py::Ref root(ProcessContext& self, const char* key, PyObject* interned) {
    const state::State& st = py::native<state::State>(self.state.get());
    state::Handle k(interned);
    const state::Slot* slot = st.data.find(k);
    if (slot == nullptr) return py::none();
    if (!self.tx) return access::make_proxy(key, slot->value.get(), true, nullptr, false, 15);
    Transaction& tx = py::native<Transaction>(self.tx.get());
    std::shared_ptr<ChangeTracker> tracker = tx.tracker;
    // A plain dict is taken into its persistent form once, where the State holds it, so that this
    // run and every later one copy it by sharing. Without the GIL other threads read that State
    // meanwhile and nothing may change under them: there the run adopts the dict for itself alone.
    py::Ref stored;
    if constexpr (py::kFreeThreaded) {
        stored =
            PyDict_CheckExact(slot->value.get()) ? tree::adopt(slot->value.get()) : py::Ref::borrow(slot->value.get());
    } else {
        stored = py::Ref::borrow(tree::adopt_in_place(st.data.find_shared(k)->value));
    }
    py::Ref target = tracker->root_copy(key, stored.get());
    return access::make_proxy(key, target.get(), false, self.tx.get(), false, 15);
}

py::Ref domain(ProcessContext& self) { return root(self, "domain", NORVA_ID("domain")); }
py::Ref global(ProcessContext& self) { return root(self, "global", NORVA_ID("global")); }

// Names the context does not have are read from its state (version, data, meta, ...).
py::Ref getattro(py::Instance<ProcessContext> self, PyObject* name) {
    if (py::type_defines(Py_TYPE(self.obj), name)) return py::check(PyObject_GenericGetAttr(self.obj, name));
    py::Ref state = self->state.copy();  // a subclass of State may run code for the lookup
    if (py::Ref value = py::Ref::steal(PyObject_GetAttr(state.get(), name))) return value;
    PyErr_Clear();
    PyErr_Format(PyExc_AttributeError, texts::kNoContextAttribute, name);
    throw py::error_already_set{};
}

}  // namespace

py::Ref new_process_context(PyObject* state, PyObject* tx) {
    return py::wrap(build(state, py::check(PyDict_New()), tx));
}

PyTypeObject* process_context_type() {
    return py::define_class<ProcessContext, make>({
        .name = "norva_core.ProcessContext",
        .signature = "(state, local, tx=None)",
        .doc = texts::kProcessContextDoc,
        .properties =
            {
                py::property<state>("state"),
                py::property<local>("local"),
                py::property<outbox>("outbox"),
                py::property<tx>("tx"),
                py::property<tx>("transaction"),
                py::property<domain>("domain", texts::kDomainDoc),
                py::property<domain>("domain_ctx"),
                py::property<global>("global", texts::kGlobalDoc),
                py::property<global>("global_ctx"),
            },
        .slots = {py::slot<Py_tp_getattro, getattro>()},
    });
}

}  // namespace norva::engine
