#include "state.hpp"

#include "../py/compat.hpp"
#include "../py/values.hpp"
#include "../py/object.hpp"
#include "../py/convert.hpp"
#include "../tree/persistent_dict.hpp"
#include "frozen_dict.hpp"
#include "texts.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

namespace norva::state {

Handle str_key(PyObject* key) {
    if (PyUnicode_CheckExact(key)) return Handle(key);
    if (!PyUnicode_Check(key)) py::conversion_error(key, "PyString");
    return Handle::steal(py::check(PyUnicode_FromObject(key)));
}

namespace {

PyObject* object_of(const Handle& h) { return h.get(); }
PyObject* object_of(const Slot& s) { return s.value.get(); }

template <class M>
py::Ref dict_of(const M& map) {
    py::Ref dict = py::check(PyDict_New());
    for (const auto& entry : map) {
        py::Ref value = tree::for_python(object_of(entry.value));
        py::check_status(PyDict_SetItem(dict.get(), entry.key.get(), value.get()));
    }
    return dict;
}

}  // namespace

py::Ref to_dict(const ObjectMap& map) { return dict_of(map); }
py::Ref to_dict(const ZoneMap& map) { return dict_of(map); }

bool native_update(PyObject* state) {
    PyTypeObject* base = py::Class<State>::type;
    if (Py_TYPE(state) == base) return true;
    return py::type_lookup(Py_TYPE(state), NORVA_ID("update")).get() == py::type_lookup(base, NORVA_ID("update")).get();
}

double now_seconds() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return ns < 0 ? 0.0 : static_cast<double>(ns) / 1e9;
}

std::string MetaLogEntry::repr() const {
    return py::fmt(texts::kMetaLogEntryRepr, py::format_float(timestamp), key, message);
}

void MetaLog::append(MetaLogEntry entry) {
    std::lock_guard lock(mutex_);
    if (capacity_ == 0) return;
    while (entries_.size() >= capacity_) entries_.pop_front();
    entries_.push_back(std::move(entry));
}

std::vector<MetaLogEntry> MetaLog::entries() {
    std::vector<MetaLogEntry> out;
    {
        std::lock_guard lock(mutex_);
        out.assign(entries_.begin(), entries_.end());
    }
    for (MetaLogEntry& e : out)
        if (e.updated_to != 0) e.message = py::fmt(texts::kStateUpdated, e.updated_to);
    return out;
}

namespace {

// Are all values of `dict` numbers, text or None, exactly? The collector never tracks these, and
// a State stores them as they are (a proxy is unwrapped, a dict merged: neither is one of them),
// so a State made from or updated with such values holds no object that could lead back to it.
bool is_atom(PyObject* value) {
    return value == Py_None || PyLong_CheckExact(value) || PyBool_Check(value) || PyFloat_CheckExact(value) ||
           PyUnicode_CheckExact(value) || PyBytes_CheckExact(value);
}

bool all_atoms(PyObject* dict) {
    py::CriticalSection section(dict);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!is_atom(value)) return false;
    }
    return true;
}

// The data zone takes its nested dicts in their persistent form at once (keeping each as the
// plain dict Python is handed), so that neither the first run after a State is made, committed
// or restored nor an update made from it converts a dict of any size; the heavy zone keeps plain
// dicts, which processes are handed as they are.
tree::Claimed claim_of(PyObject* key) {
    std::optional<access::zones::ContextZone> zone = zone_named(key);
    if (!zone) return tree::Claimed::None;
    return *zone == access::zones::ContextZone::Heavy ? tree::Claimed::Plain : tree::Claimed::Other;
}

void fill(ZoneMap& zone, PyObject* dict, std::uint64_t version, bool persistent, bool keep_views) {
    py::CriticalSection section(dict);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        py::Ref hold_key = py::Ref::borrow(key), hold_value = py::Ref::borrow(value);
        Handle k = str_key(key);
        const tree::Claimed claimed = persistent && PyDict_CheckExact(value) ? claim_of(key) : tree::Claimed::Plain;
        if (claimed != tree::Claimed::Plain)
            zone.set_in_place(
                k, Slot{Handle(tree::adopt_deep(value, claim_of, claimed == tree::Claimed::Other, keep_views).get()),
                        version});
        else
            zone.set_in_place(k, Slot{Handle(value), version});
    }
}

// A proxy stands for its target: store what it wraps.
Handle unwrap(PyObject* value) { return Handle::steal(py::unwrap_proxy(value)); }

// A dict merged over a dict of the data zone is kept as a persistent dict, copied by path; the
// heavy zone keeps plain dicts, which processes are handed as they are.
void merge_zone(ZoneMap& zone, CompositeMap& composites, PyObject* changes, std::uint64_t version, bool persistent) {
    if (!PyDict_Check(changes)) py::conversion_error(changes, "PyDict");
    py::CriticalSection section(changes);
    Py_ssize_t pos = 0;
    PyObject *key, *raw;
    while (PyDict_Next(changes, &pos, &key, &raw)) {
        py::Ref hold_key = py::Ref::borrow(key), hold_raw = py::Ref::borrow(raw);
        Handle value = unwrap(raw);
        Handle k = str_key(key);
        bool is_dict = PyDict_Check(value.get());
        const Slot* existing = is_dict ? zone.find(k) : nullptr;
        // One level of composite keys, so compare-and-swap can tell writers of different subkeys
        // apart. A merge into a persistent dict records them in its entries, which it copies
        // anyway; any other dict value has them recorded in the table's own map.
        // The keys must be text either way, checked before anything changes.
        const bool in_entries = persistent && existing != nullptr && tree::is_dict_like(existing->value.get());
        if (is_dict) {
            py::CriticalSection inner_section(value.get());
            Py_ssize_t inner_pos = 0;
            PyObject *inner, *ignored;
            while (PyDict_Next(value.get(), &inner_pos, &inner, &ignored)) {
                Handle sub = str_key(inner);
                if (!in_entries) composites.set_in_place(CompositeKey{k, std::move(sub)}, version);
            }
        }
        if (existing != nullptr) {
            Handle held = existing->value;
            py::Ref merged = persistent ? deep_merge_persistent(held.get(), value.get(), version)
                                        : deep_merge_cow(held.get(), value.get());
            zone.set_in_place(k, Slot{Handle::steal(std::move(merged)), version});
        } else {
            zone.set_in_place(k, Slot{std::move(value), version});
        }
    }
}

std::string signal_text(PyObject* value) {
    py::Ref s = py::Ref::steal(PyObject_Str(value));
    if (s) {
        if (const char* utf8 = PyUnicode_AsUTF8(s.get())) return utf8;
    }
    PyErr_WriteUnraisable(value);
    return py::fmt(texts::kUnprintableSignal, py::type_name(value));
}

void set_signal(State& s, PyObject* key, const std::string& text) {
    if (!s.signals.get()) s.signals = Handle::steal(py::check(PyDict_New()));
    py::Ref value = py::str(text);
    py::check_status(PyDict_SetItem(s.signals.get(), key, value.get()));
}

void apply_signal_dict(State& next, PyObject* dict, std::vector<std::string>* deferred) {
    if (!PyDict_Check(dict)) py::conversion_error(dict, "PyDict");
    py::CriticalSection section(dict);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        py::Ref hold_key = py::Ref::borrow(key), hold_value = py::Ref::borrow(value);
        Handle k = str_key(key);
        std::string text = signal_text(value);
        std::string line = py::from_python<std::string>(k.get());
        line.push_back(':');
        line += text;
        if (deferred != nullptr)
            deferred->push_back(std::move(line));
        else
            next.chain->hub->publish(line);
        set_signal(next, k.get(), text);
    }
}

ChainRef new_chain(std::size_t meta_capacity, std::uint64_t written_floor, bool atoms_only) {
    return ChainRef(Chain{std::make_shared<MetaLog>(meta_capacity), meta_capacity, std::make_shared<signals::Sender>(),
                          written_floor},
                    atoms_only);
}

}  // namespace

State State::create(PyObject* data, PyObject* heavy, std::uint64_t version, std::size_t meta_capacity) {
    return create(data, heavy, version, meta_capacity, 0);
}

State State::create(PyObject* data, PyObject* heavy, std::uint64_t version, std::size_t meta_capacity,
                    std::uint64_t written_floor, bool keep_views) {
    State s;
    s.version = version;
    if (data != nullptr) fill(s.data, py::from_python<py::Dict>(data).obj, version, true, keep_views);
    if (heavy != nullptr) fill(s.heavy, py::from_python<py::Dict>(heavy).obj, version, false, keep_views);
    s.chain = new_chain(meta_capacity, written_floor,
                        (data == nullptr || all_atoms(data)) && (heavy == nullptr || all_atoms(heavy)));
    return s;
}

State State::restore(PyObject* data, PyObject* heavy, PyObject* signals, std::uint64_t version,
                     std::size_t meta_capacity) {
    // What a pickle or a store held is the State's alone: no dict of it is kept as a view.
    State s = create(data, heavy, version, meta_capacity, version, false);
    if (signals == nullptr) return s;
    py::Ref items = py::check(PyDict_Items(py::from_python<py::Dict>(signals).obj));  // a snapshot
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        Handle k = str_key(PyTuple_GET_ITEM(pair, 0));
        set_signal(s, k.get(), signal_text(PyTuple_GET_ITEM(pair, 1)));
    }
    return s;
}

State State::successor(std::optional<std::uint64_t> number) const {
    // A version that wrapped to 0 would defeat every later version comparison.
    if (version == std::numeric_limits<std::uint64_t>::max())
        throw py::error(PyExc_OverflowError, texts::kVersionExhausted);
    State next;
    next.version = number ? *number : version + 1;
    next.data = data;
    next.heavy = heavy;
    next.composite_versions = composite_versions;
    next.chain = chain;
    // Logged before any change is looked at, so a failed update still leaves its entry.
    chain->meta_log->append({now_seconds(), "state_update", {}, next.version});
    return next;
}

void State::merge(PyObject* new_data, PyObject* new_heavy) {
    if (new_data != nullptr) merge_zone(data, composite_versions, new_data, version, true);
    if (new_heavy != nullptr) merge_zone(heavy, composite_versions, new_heavy, version, false);
    // Once the chain holds a container, what an update brings is not looked at again.
    if (chain.atoms_only() &&
        ((new_data != nullptr && !all_atoms(new_data)) || (new_heavy != nullptr && !all_atoms(new_heavy))))
        chain.holds_container();
}

void State::apply_signal(PyObject* signal, std::vector<std::string>* deferred) {
    if (signal == nullptr) return;
    if (PyList_Check(signal)) {
        py::Ref items = py::check(PySequence_List(signal));  // a snapshot: str() may run code
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i)
            apply_signal_dict(*this, PyList_GET_ITEM(items.get(), i), deferred);
    } else if (PyDict_Check(signal)) {
        apply_signal_dict(*this, signal, deferred);
    }
}

void State::publish(const std::vector<std::string>& lines) const {
    for (const std::string& line : lines) chain->hub->publish(line);
}

void State::apply(const Writes& writes) {
    // Every write lands in the containers this version holds, copying each container on its path
    // once; the key version table records the zone key and, below it, "key.subkey" as update does,
    // removals included, so compare-and-swap and read validation see them.
    paths::CowWriter data_writer(true, version), heavy_writer(false, version);
    for (const Write& w : writes) {
        if (w.steps.empty()) continue;
        // A write below a zone key leaves a container there; a removal leaves nothing new.
        if (w.value && (w.steps.size() > 1 || !is_atom(w.value.get()))) chain.holds_container();
        ZoneMap& zone = w.heavy ? heavy : data;
        // The zone key as text; a str key is its own text.
        const paths::Step& first = w.steps.front();
        Handle key = !first.is_index() && PyUnicode_CheckExact(first.key.get()) ? Handle(first.key.get())
                                                                                : str_key(py::str(first.text()).get());
        std::span<const paths::Step> rest(w.steps.begin() + 1, w.steps.end());
        const Slot* slot = zone.find(key);
        if (rest.empty()) {
            if (w.value) {
                zone.set_in_place(key, Slot{Handle::steal(tree::settle(unwrap(w.value.get()).get())), version});
            } else {
                if (slot == nullptr) continue;
                zone = zone.erase(key);
                composite_versions.set_in_place(CompositeKey{key, {}}, version);
            }
            continue;
        }
        Handle root = slot != nullptr ? slot->value : Handle();
        if (!w.value && !paths::value_at(root.get(), rest)) continue;  // nothing there to remove
        py::Ref next = (w.heavy ? heavy_writer : data_writer).write(root.get(), rest, w.value.get());
        // The "key.subkey" record: a persistent dict keeps it with the entry the writer set, all
        // but a removal of the entry itself.
        const bool in_entries = tree::is_persistent(next.get()) && (w.value || rest.size() > 1);
        zone.set_in_place(key, Slot{Handle::steal(std::move(next)), version});
        if (in_entries) continue;
        const paths::Step& below = rest.front();
        Handle sub = !below.is_index() && PyUnicode_CheckExact(below.key.get()) ? Handle(below.key.get())
                                                                                : Handle::steal(py::str(below.text()));
        composite_versions.set_in_place(CompositeKey{std::move(key), std::move(sub)}, version);
    }
}

State State::update(PyObject* new_data, PyObject* new_heavy, PyObject* signal,
                    std::vector<std::string>* deferred) const {
    State next = successor();
    next.merge(new_data, new_heavy);
    next.apply_signal(signal, deferred);
    return next;
}

std::optional<std::uint64_t> State::key_version(const Handle& key) const {
    const std::uint64_t h = StrTraits::hash(key);
    std::optional<std::uint64_t> found;
    auto consider = [&](std::uint64_t v) { found = found ? std::max(*found, v) : v; };
    if (const Slot* s = data.find(key, h)) consider(s->version);
    if (const Slot* s = heavy.find(key, h)) consider(s->version);
    if (const std::uint64_t* v = composite_versions.find(CompositeKey{key, {}})) consider(*v);
    if (chain->written_floor > 0) consider(chain->written_floor);
    return found;
}

std::optional<std::uint64_t> State::key_version(const Handle& key, const Handle& sub) const {
    std::optional<std::uint64_t> found;
    auto consider = [&](std::optional<std::uint64_t> v) {
        if (v) found = found ? std::max(*found, *v) : *v;
    };
    if (const std::uint64_t* v = composite_versions.find(CompositeKey{key, sub})) consider(*v);
    if (chain->written_floor > 0) consider(chain->written_floor);
    const std::uint64_t h = StrTraits::hash(key);
    for (const ZoneMap* zone : {&data, &heavy}) {
        const Slot* slot = zone->find(key, h);
        if (slot != nullptr && tree::is_persistent(slot->value.get()))
            consider(tree::version_of(slot->value.get(), sub.get()));
    }
    return found;
}

void State::log_meta(std::string key, std::string message) const {
    chain->meta_log->append({now_seconds(), std::move(key), std::move(message)});
}

int State::traverse(visitproc visit, void* arg) const {
    auto report = [&](const Handle&, const Slot& slot) -> int {
        Py_VISIT(slot.value.get());
        return 0;
    };
    if (int r = data.for_each_owned(report)) return r;
    return heavy.for_each_owned(report);
}

void State::clear() {
    // Taken out first: dropping the values may run code that reaches this State.
    ZoneMap dropped_data = std::move(data);
    ZoneMap dropped_heavy = std::move(heavy);
}

State State::restrict_view() const {
    State view = *this;
    Chain own_hub = *chain;
    own_hub.hub = std::make_shared<signals::Sender>();
    view.chain = ChainRef(std::move(own_hub), chain.atoms_only());
    return view;
}

}  // namespace norva::state
