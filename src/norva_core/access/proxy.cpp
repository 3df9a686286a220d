#include "proxy.hpp"

#include "../py/compat.hpp"
#include "../tree/persistent_dict.hpp"
#include "zones.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

namespace norva::access {

namespace {

// Per-thread slot, kept in the thread state's dict so the interpreter releases it (with the
// interpreter lock held) when the thread ends. It holds one of the engine's transactions by a
// weak reference (its run holds it while it runs: once the run is done it is released, with the
// state it read, instead of when the thread next runs one), any other transaction object as it is.
PyObject* thread_slot_key() { return NORVA_ID("norva_core.THREAD_LOCAL_TX"); }

// The transaction the slot holds or refers to, if any (and still alive).
py::Ref slot_tx(PyObject* dict) {
    PyObject* held = PyDict_GetItemWithError(dict, thread_slot_key());  // borrowed
    if (held == nullptr) {
        PyErr_Clear();
        return {};
    }
    return PyWeakref_CheckRef(held) ? py::weakref_target(held) : py::Ref::borrow(held);
}

py::Ref thread_tx() {
    PyObject* dict = PyThreadState_GetDict();  // borrowed
    if (dict == nullptr) return {};
    py::Ref tx = slot_tx(dict);
    if (!tx || native_tx::finished(tx.get())) return {};
    return tx;
}

// The host's context variable of the running transaction. The host package hands it over once,
// when its module norva.guards is imported, and proxies read it with one atomic load. A host that
// hands nothing over is looked up on every access: sys.modules.get("norva.guards"), then its
// attribute _current_tx; the host package is never imported from here. One per process (the
// module runs in one interpreter). A thread may be reading the variable while another hands over
// a new one, so none that was handed over is ever released.
class HostVariable {
public:
    PyObject* handed() const noexcept { return handed_.load(std::memory_order_acquire); }

    PyObject* hand_over(PyObject* variable) {
        if (variable != nullptr) {
            py::MutexLock lock(mutex_);
            if (std::find(kept_.begin(), kept_.end(), variable) == kept_.end()) kept_.push_back(Py_NewRef(variable));
        }
        return handed_.exchange(variable, std::memory_order_acq_rel);
    }

    // The variable of a host that handed nothing over, or empty when there is none.
    static py::Ref look_up() {
        PyObject* found = nullptr;
        if (py::dict_get_item_ref(PyImport_GetModuleDict(), NORVA_ID("norva.guards"), &found) <= 0) {
            PyErr_Clear();
            return {};
        }
        py::Ref guards = py::Ref::steal(found);
        py::Ref variable = py::Ref::steal(PyObject_GetAttr(guards.get(), NORVA_ID("_current_tx")));
        if (!variable) PyErr_Clear();
        return variable;
    }

private:
    std::atomic<PyObject*> handed_{nullptr};
    py::Mutex mutex_;
    std::vector<PyObject*> kept_;  // strong references, never released
};

HostVariable host_variable;

py::Ref host_tx() {
    PyObject* handed = host_variable.handed();
    py::Ref looked_up;
    if (handed == nullptr) {
        looked_up = HostVariable::look_up();
        if (!looked_up) return {};
    }
    PyObject* var = handed != nullptr ? handed : looked_up.get();
    py::Ref tx;
    if (PyContextVar_CheckExact(var)) {
        // What var.get() does, without the method lookup; unset without a default reads as None.
        PyObject* value = nullptr;
        if (PyContextVar_Get(var, nullptr, &value) == 0) tx = py::Ref::steal(value);
    } else {
        tx = py::Ref::steal(PyObject_CallMethodNoArgs(var, NORVA_ID("get")));
    }
    if (!tx) {
        PyErr_Clear();
        return {};
    }
    if (tx.get() == Py_None) return {};
    return tx;
}

}  // namespace

bool is_container(PyObject* v) {
    // The common scalars first: asking them for a __dict__ would raise and clear an error.
    if (PyLong_CheckExact(v) || PyUnicode_CheckExact(v) || PyFloat_CheckExact(v) || v == Py_None || PyBool_Check(v))
        return false;
    return PyDict_Check(v) || PyList_Check(v) || tree::is_persistent(v) || py::has_attr(v, "__dict__");
}

PyObject* hand_over_host_variable(PyObject* variable) { return host_variable.hand_over(variable); }

py::Ref get_current_tx() {
    // The context variable first: two coroutine processes interleaved on one thread each see
    // their own transaction, while the thread slot only remembers the last one built.
    if (py::Ref tx = host_tx()) return tx;
    return thread_tx();
}

void set_thread_tx(PyObject* tx) {
    PyObject* dict = PyThreadState_GetDict();
    if (dict == nullptr) return;
    // Every proxy of a run stores the same transaction: only the first one writes.
    if (slot_tx(dict).get() == tx) return;
    const bool weak = native_tx::is_native(tx);
    py::Ref held = weak ? py::Ref::steal(PyWeakref_NewRef(tx, nullptr)) : py::Ref::borrow(tx);
    if (!held || PyDict_SetItem(dict, thread_slot_key(), held.get()) < 0) PyErr_Clear();
}

bool observing(const SupervisorProxy& proxy) {
    // A writable proxy of a transaction, or a view of a transaction's private copy (a guard hands
    // out read-only ones for its inputs).
    return proxy.is_shadow || (!proxy.read_only && proxy.has_transaction);
}

void observe(const SupervisorProxy& proxy, std::string_view path) {
    if (!observing(proxy)) return;
    // A read that found nothing records the absence with its lookup error pending; looking the
    // transaction up clears errors of its own, so the pending one is set aside meanwhile.
    struct SetAside {
        PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
        SetAside() { PyErr_Fetch(&type, &value, &tb); }
        ~SetAside() {
            if (type == nullptr) return;
            if (PyErr_Occurred()) {  // a newer error propagates instead
                Py_DECREF(type);
                Py_XDECREF(value);
                Py_XDECREF(tb);
            } else {
                PyErr_Restore(type, value, tb);
            }
        }
    } pending;
    if (py::Ref tx = get_current_tx()) native_tx::observe(tx.get(), path);
}

std::string dotted_child(std::string_view path, std::string_view key) {
    if (path.empty()) return std::string(key);
    std::string out;
    out.reserve(path.size() + key.size() + 1);
    out.append(path).push_back('.');
    out.append(key);
    return out;
}

std::string bracket_child(std::string_view path, std::string_view key) {
    if (path.empty()) return std::string(key);
    std::string out;
    out.reserve(path.size() + key.size() + 2);
    out.append(path).push_back('[');
    out.append(key).push_back(']');
    return out;
}

std::string key_text(PyObject* key) {
    if (PyUnicode_Check(key)) return py::from_python<std::string>(key);
    py::Ref s = py::check(PyObject_Str(key));
    return py::from_python<std::string>(s.get());
}

PyObject* run_child(PyObject* pd, PyObject* key, std::string_view child_path) {
    PyObject* v = tree::find(pd, key);
    if (v == nullptr || !PyDict_CheckExact(v) || zones::resolve_zone(child_path) == zones::ContextZone::Heavy) return v;
    return tree::find_for_run(pd, key);
}

zones::ContextZone child_zone(const SupervisorProxy& proxy, std::string_view child_path) noexcept {
    // The first segment that claims a zone decides, and the proxy's segments come first in the
    // child's: a claim among them stands. Otherwise the child's own key decides (the text after
    // the proxy's path and its separator, a closing bracket included).
    if (proxy.zone != zones::ContextZone::Data) return proxy.zone;
    const std::string_view path = proxy.path;
    if (path.empty() || child_path.size() <= path.size() || !child_path.starts_with(path))
        return zones::resolve_zone(child_path);
    return zones::resolve_zone(child_path.substr(path.size() + 1));
}

py::Ref run_item(PyObject* target, PyObject* key, std::string_view child_path) {
    if (tree::is_persistent(target)) {
        if (PyObject* v = run_child(target, key, child_path)) return py::Ref::borrow(v);
    }
    return py::Ref::steal(PyObject_GetItem(target, key));  // or its error
}

bool may_read(std::uint8_t mask, std::string_view child_path, zones::ContextZone zone) {
    using namespace zones;
    if ((mask & ADMIN) && zone != ContextZone::Constant) return true;
    return (mask & zone_mask(child_path, zone) & READ) != 0;
}

namespace {

// Target and shadow flag of a child, shared by both wrapping rules.
struct Child {
    py::Ref target;
    bool is_shadow;
};

Child child_of(const SupervisorProxy& self, PyObject* value, std::string_view child_path, PyObject* tx,
               bool raise_copy_errors) {
    if (tx == nullptr) return {py::Ref::borrow(value), self.is_shadow};
    // Inside a deep copy every container is the run's own already; a private copy of a shared
    // dict shares its values with the state, so they are copied in turn, each under its path.
    if (self.is_shadow && !tree::is_persistent(self.target.get())) return {py::Ref::borrow(value), true};
    py::Ref path = py::str(child_path);
    py::Ref shadow = py::Ref::steal(PyObject_CallMethodObjArgs(tx, NORVA_ID("get_shadow"), value, path.get(), nullptr));
    if (shadow) return {std::move(shadow), true};
    if (raise_copy_errors) throw py::error_already_set{};
    PyErr_Clear();
    return {py::Ref::borrow(value), false};
}

}  // namespace

py::Ref wrap_read(const SupervisorProxy& self, PyObject* value, std::string_view child_path, bool item_read) {
    if (!is_container(value)) return py::Ref::borrow(value);
    py::Ref tx = get_current_tx();
    Child child = child_of(self, value, child_path, tx.get(), item_read);
    const zones::ContextZone zone = child_zone(self, child_path);
    std::uint8_t mask = (self.capabilities & zones::ADMIN)
                            ? zones::ALL_MASK
                            : static_cast<std::uint8_t>(self.capabilities & zones::zone_mask(child_path, zone));
    return make_proxy(std::string(child_path), child.target.get(), self.read_only, tx.get(), child.is_shadow, mask,
                      zone);
}

py::Ref wrap_result(const SupervisorProxy& self, PyObject* value, std::string_view child_path) {
    using namespace zones;
    bool list = PyList_Check(value);
    // A proxy that may not change everything never hands out a bare list: its mutations would be
    // committed by shadow inference behind the proxy's back.
    bool full_rights =
        !self.read_only && (self.capabilities & (APPEND | UPDATE | DELETE)) == (APPEND | UPDATE | DELETE);
    if (tree::is_dict_like(value) || (list && !full_rights) || (!list && py::has_attr(value, "__dict__"))) {
        py::Ref tx = get_current_tx();
        Child child = child_of(self, value, child_path, tx.get(), false);
        return make_proxy(std::string(child_path), child.target.get(), self.read_only, tx.get(), child.is_shadow,
                          self.capabilities);
    }
    if (list) {
        if (py::Ref tx = get_current_tx()) {
            py::Ref path = py::str(child_path);
            py::Ref shadow = py::Ref::steal(
                PyObject_CallMethodObjArgs(tx.get(), NORVA_ID("get_shadow"), value, path.get(), nullptr));
            if (shadow) return shadow;
            PyErr_Clear();
        }
    }
    return py::Ref::borrow(value);
}

}  // namespace norva::access
