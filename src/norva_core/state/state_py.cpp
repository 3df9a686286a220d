// Python faces of State and MetaLogEntry.
#include "state_py.hpp"

#include "../access/proxy.hpp"
#include "../errors/exceptions.hpp"
#include "../signals/signal_hub_py.hpp"
#include "../tree/persistent_dict.hpp"
#include "frozen_dict.hpp"
#include "state.hpp"
#include "texts.hpp"

namespace norva::state {

namespace {

// Python None becomes null here, so State::create, update and restore treat it as "not given". For
// example, update(data=None) merges nothing into data.
PyObject* absent_if_none(PyObject* o) { return o == Py_None ? nullptr : o; }

// The constructor's `signal` is accepted for symmetry with update and has no effect: a new
// State starts a chain with empty signals.
State make(PyObject* data, PyObject* heavy, PyObject* /*signal*/, std::uint64_t version, std::size_t meta_capacity) {
    return State::create(absent_if_none(data), absent_if_none(heavy), version, meta_capacity);
}

// State::update is called without a deferred list, so the new version's signal lines go straight
// to the chain's hub. The result is a new Python State, and self is left as it was.
py::Ref update(State& self, PyObject* data, PyObject* heavy, PyObject* signal) {
    return py::wrap(self.update(absent_if_none(data), absent_if_none(heavy), absent_if_none(signal)));
}

void log_meta(State& self, std::string key, std::string message) { self.log_meta(std::move(key), std::move(message)); }

// entries() returns a copy of the chain's whole log. Each entry is moved into its own MetaLogEntry
// object, so the list is a snapshot that later log_meta calls on any version of the chain do not
// change.
py::Ref meta_list(State& self) {
    return py::list_of(self.chain->meta_log->entries(), [](MetaLogEntry& e) { return py::wrap(std::move(e)); });
}

py::Ref restrict_view(State& self) { return py::wrap(self.restrict_view()); }

// Only `data` is searched, never `heavy`, and a missing zone gives None rather than an error. The
// zone name serves both as the proxy's key and as the argument to resolve_zone.
py::Ref zone_proxy(State& self, const char* key, bool read_only) {
    Handle k = Handle::steal(py::str(key));
    const Slot* slot = self.data.find(k);
    if (slot == nullptr) return py::none();
    // Built from its fields: the proxy constructor (and its thread slot) is not involved.
    // A read-only view reads a persistent dict as it is; a writable one is handed its plain dict.
    py::Ref target = read_only ? py::Ref::borrow(slot->value.get()) : tree::for_python(slot->value.get());
    return py::wrap(
        access::SupervisorProxy{key, std::move(target), read_only, false, false, 1, access::zones::resolve_zone(key)});
}

// An omitted read_only, or None, means read-only. Passing False gives a writable proxy over the
// plain dict from tree::for_python.
py::Ref domain_proxy(State& self, std::optional<bool> read_only) {
    return zone_proxy(self, "domain", read_only.value_or(true));
}

std::uint64_t version(State& self) { return self.version; }
template <class M>
py::Ref frozen(const M& zone) {
    return py::wrap(FrozenDict{to_dict(zone)});
}
// Both properties build their FrozenDict from to_dict on every access.
py::Ref data(State& self) { return frozen(self.data); }
py::Ref heavy(State& self) { return frozen(self.heavy); }
// The signals as a dict of the caller's own.
py::Ref signals_dict(const State& self) {
    // The copy keeps callers from mutating the version's signals, which must never change. A
    // version without signals yields an empty dict.
    return py::check(self.signals.get() ? PyDict_Copy(self.signals.get()) : PyDict_New());
}
py::Ref signals_(State& self) { return py::wrap(FrozenDict{signals_dict(self)}); }
// Each access makes a new hub object over the chain's shared sender, so every version of one chain
// publishes to the same sender.
py::Ref signal(State& self) { return signals::new_hub(self.chain->hub); }
py::Ref domain(State& self) { return zone_proxy(self, "domain", true); }
py::Ref global(State& self) { return zone_proxy(self, "global", true); }

// Every assignment or deletion that goes through this slot raises ContextError, whether the target
// is a State or a subclass instance.
void setattro(State&, PyObject*, PyObject*) { throw py::error(errors::ContextError, texts::kStateImmutable); }

// A State pickles as what Python sees of it: data, heavy and signals as plain dicts, the version
// and the meta log's capacity. Restored, it heads a chain of its own (a new hub, an empty meta
// log). A subclass is named, so that it comes back as itself, with its __dict__.
py::Ref reduce(py::Instance<State> self) {
    // cls is None for an exact State, so restore_state falls back to the base type. A subclass is
    // passed as itself and checked again on restore.
    PyObject* cls =
        Py_TYPE(self.obj) == py::Class<State>::type ? Py_None : reinterpret_cast<PyObject*>(Py_TYPE(self.obj));
    py::Ref data = to_dict(self->data), heavy = to_dict(self->heavy), signals = signals_dict(*self);
    py::Ref module = py::check(PyImport_ImportModule("norva_core"));
    py::Ref restore = py::check(PyObject_GetAttrString(module.get(), "_restore_state"));
    // K carries the 64-bit version and n the capacity. The log's entries are not pickled, so the
    // restored State starts with an empty log of the same capacity.
    py::Ref args = py::check(Py_BuildValue("(OOOOKn)", cls, data.get(), heavy.get(), signals.get(),
                                           static_cast<unsigned long long>(self->version),
                                           static_cast<Py_ssize_t>(self->chain->meta_capacity)));
    if (Py_TYPE(self.obj)->tp_dictoffset != 0) {  // a Python subclass, with an instance dict
        py::Ref dict = py::check(PyObject_GenericGetDict(self.obj, nullptr));
        // The third element appears only when the instance dict is non-empty. Pickle then applies
        // it as the instance's state, updating __dict__ directly unless __setstate__ is defined,
        // so the blocked setattro never runs.
        if (PyDict_GET_SIZE(dict.get()) > 0) return py::check(PyTuple_Pack(3, restore.get(), args.get(), dict.get()));
    }
    return py::check(PyTuple_Pack(2, restore.get(), args.get()));
}

// "<State version=2 keys=['cfg', 'domain']>", or the number of keys when there are many.
py::Ref repr(State& self) {
    // With 9 keys the repr prints only the count; with 8 or fewer it lists the keys in to_dict's
    // order.
    constexpr std::size_t kShownKeys = 8;
    if (self.data.size() > kShownKeys) return py::str(py::fmt(texts::kStateReprMany, self.version, self.data.size()));
    py::Ref dict = to_dict(self.data);
    py::Ref keys = py::check(PySequence_List(dict.get()));
    py::Ref shown = py::check(PyObject_Repr(keys.get()));
    return py::str(py::fmt(texts::kStateRepr, self.version, py::from_python<std::string_view>(shown.get())));
}

double entry_timestamp(MetaLogEntry& e) { return e.timestamp; }
std::string entry_key(MetaLogEntry& e) { return e.key; }
std::string entry_message(MetaLogEntry& e) { return e.message; }

// The entry is returned as is for both copy and deepcopy, so a copy is the same object.
py::Ref copy_entry(py::Instance<MetaLogEntry> self) { return py::Ref::borrow(self.obj); }
py::Ref deepcopy_entry(py::Instance<MetaLogEntry> self, PyObject*) { return py::Ref::borrow(self.obj); }

// The restorer is looked up on the entry's own type. Only timestamp, key and message travel, so
// the rebuilt entry keeps the message text as read and leaves updated_to at 0.
py::Ref reduce_entry(py::Instance<MetaLogEntry> self) {
    py::Ref restore = py::check(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self.obj)), "_restore"));
    py::Ref key = py::str(self->key), message = py::str(entry_message(*self));
    return py::check(Py_BuildValue("(O(dOO))", restore.get(), self->timestamp, key.get(), message.get()));
}

py::Ref restore_entry(double timestamp, std::string key, std::string message) {
    return py::wrap(MetaLogEntry{timestamp, std::move(key), std::move(message)});
}

// The State is built before cls is checked. A cls that is not a subtype of State raises a
// conversion error, and the built state is dropped.
py::Ref restore_state(PyObject* cls, PyObject* data, PyObject* heavy, PyObject* signals, std::uint64_t version,
                      std::size_t meta_capacity) {
    State value =
        State::restore(absent_if_none(data), absent_if_none(heavy), absent_if_none(signals), version, meta_capacity);
    PyTypeObject* tp = py::Class<State>::type;
    if (cls != Py_None) {
        if (!PyType_Check(cls) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls), tp))
            py::conversion_error(cls, "State");
        tp = reinterpret_cast<PyTypeObject*>(cls);
    }
    // tp_alloc plus placement new puts the State straight into the object's storage, so neither
    // `make` nor a subclass __init__ runs.
    py::Ref obj = py::check(tp->tp_alloc(tp, 0));
    new (py::as_object<State>(obj.get())->storage) State(std::move(value));
    // The object is left out of the collector's lists when acyclic() holds, that is, when every
    // version of its chain so far held only atoms.
    py::untrack_if_acyclic<State>(obj.get());
    return obj;
}

}  // namespace

// reduce fetches this function as norva_core._restore_state, so that is the name it must be
// registered under.
PyMethodDef restore_state_def() {
    return py::function<restore_state>("_restore_state(cls, data, heavy, signals, version, meta_capacity)");
}

// get_meta_logs and the `meta` property share meta_list, and both return the chain's whole log.
PyTypeObject* state_type() {
    return py::define_class<State, make>({
        .name = "State",
        .signature = "(data=None, heavy=None, signal=None, version=1, meta_capacity=1000)",
        .doc = texts::kStateDoc,
        .subclassable = true,
        .methods =
            {
                py::method<update>("update($self, data=None, heavy=None, signal=None)"),
                py::method<log_meta>("log_meta($self, key, message)", texts::kLogMetaDoc),
                py::method<meta_list>("get_meta_logs($self)", texts::kGetMetaLogsDoc),
                py::method<restrict_view>("restrict_view($self)"),
                py::method<domain_proxy>("domain_proxy($self, read_only=None)", texts::kDomainProxyDoc),
                py::method<reduce>("__reduce__($self)"),
            },
        .properties =
            {
                py::property<version>("version"),
                py::property<data>("data"),
                py::property<heavy>("heavy"),
                py::property<signals_>("signals"),
                py::property<signal>("signal"),
                py::property<domain>("domain"),
                py::property<global>("global"),
                py::property<meta_list>("meta"),
            },
        .slots =
            {
                py::assign_slot<Py_tp_setattro, setattro, py::Access::None>(),
                py::slot<Py_tp_repr, repr>(),
            },
    });
}

// Pickling entries goes through the static _restore, which reduce_entry finds on the entry's type.
PyTypeObject* meta_log_entry_type() {
    return py::define_class<MetaLogEntry>({
        .name = "norva_core.MetaLogEntry",
        .methods =
            {
                py::method<reduce_entry, py::Access::None>("__reduce__($self)"),
                py::method<copy_entry, py::Access::None>("__copy__($self)"),
                py::method<deepcopy_entry, py::Access::None>("__deepcopy__($self, memo)"),
                py::static_method<restore_entry>("_restore(timestamp, key, message)"),
            },
        .properties =
            {
                py::property<entry_timestamp>("timestamp"),
                py::property<entry_key>("key"),
                py::property<entry_message>("message"),
            },
        .slots = {py::repr_slot<MetaLogEntry>()},
    });
}

}  // namespace norva::state
