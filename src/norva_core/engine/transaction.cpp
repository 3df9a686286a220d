#include "transaction.hpp"

#include "../access/zones.hpp"
#include "../errors/exceptions.hpp"
#include "../paths/paths.hpp"
#include "../py/borrow.hpp"
#include "../py/boundary.hpp"
#include "../py/compat.hpp"
#include "../py/object.hpp"
#include "../py/text.hpp"
#include "../py/values.hpp"
#include "../tree/persistent_dict.hpp"
#include "engine.hpp"
#include "history.hpp"
#include "texts.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace norva::engine {

namespace {

bool is_heavy(std::string_view path) { return access::zones::resolve_zone(path) == access::zones::ContextZone::Heavy; }

std::string_view root_key(std::string_view path) { return path.substr(0, path.find_first_of(".[")); }

template <class Map>
int visit_map(Map& m, visitproc visit, void* arg) {
    for (auto& [k, v] : m) Py_VISIT(v.get());
    return 0;
}

bool same_value(PyObject* a, PyObject* b);

// Two dict-like values (a stored dict and a run's plain copy of it are of different classes)
// holding the same keys, each with the same value.
bool same_items(PyObject* a, PyObject* b) {
    const Py_ssize_t n = PyObject_Size(a);
    if (n < 0 || n != PyObject_Size(b)) return false;
    py::Ref keys = tree::is_persistent(a) ? tree::keys(a) : py::check(PyDict_Keys(a));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
        const paths::Step step(py::Ref::borrow(PyList_GET_ITEM(keys.get(), i)), 0);
        py::Ref x = paths::value_at(a, std::span<const paths::Step>(&step, 1));
        py::Ref y = paths::value_at(b, std::span<const paths::Step>(&step, 1));
        if (!x || !y || !same_value(x.get(), y.get())) return false;
    }
    return true;
}

// Whether a run left a value as it was: equal, and of the same types all the way down. A value
// equal but of another type (`True` or `1.0` written over `1`, `-0.0` over `0.0`, `[True]` over
// `[1]`) is a change the commit must keep, not one to drop as already there.
bool same_value(PyObject* a, PyObject* b) {
    if (a == b) return true;
    PyTypeObject* t = Py_TYPE(a);
    if (t != Py_TYPE(b)) return tree::is_dict_like(a) && tree::is_dict_like(b) && same_items(a, b);
    if (t == &PyFloat_Type) {
        const double x = PyFloat_AS_DOUBLE(a), y = PyFloat_AS_DOUBLE(b);
        return (x == y && std::signbit(x) == std::signbit(y)) || (std::isnan(x) && std::isnan(y));
    }
    if (t == &PyList_Type || t == &PyTuple_Type) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(a);
        if (n != PySequence_Fast_GET_SIZE(b)) return false;
        py::RecursionGuard guard(texts::kWhileComparingWithState);
        for (Py_ssize_t i = 0; i < n; ++i) {
            // Items read again each turn: a comparison may run code that changes the list.
            if (i >= PySequence_Fast_GET_SIZE(a) || i >= PySequence_Fast_GET_SIZE(b)) return false;
            py::Ref x = py::Ref::borrow(PySequence_Fast_GET_ITEM(a, i));
            py::Ref y = py::Ref::borrow(PySequence_Fast_GET_ITEM(b, i));
            if (!same_value(x.get(), y.get())) return false;
        }
        return true;
    }
    if (t == &PyDict_Type || tree::is_persistent(a)) {
        py::RecursionGuard guard(texts::kWhileComparingWithState);
        return same_items(a, b);
    }
    return py::values_equal(a, b);
}

// same_value, with every error counted as a change (the value is then written) and none raised.
bool same_value_or_false(PyObject* a, PyObject* b) noexcept {
    try {
        return same_value(a, b);
    } catch (const py::error_already_set&) {
        PyErr_Clear();
        return false;
    }
}

}  // namespace

// ---- change tracker ---------------------------------------------------------------------------

void ChangeTracker::log_delta(std::string path, py::Ref old_value, py::Ref new_value) {
    log_change({std::move(path), std::move(new_value), std::move(old_value), Change::Set, {}, {}});
}

void ChangeTracker::log_change(DeltaEntry entry) {
    py::GilLock lock(log_mutex_, texts::kLogReentry);
    log_.push_back(std::move(entry));
}

void ChangeTracker::observe(std::string_view path) {
    if (!validating.load(std::memory_order_relaxed)) return;
    // Kept as the proxy spelled it: most commits have nothing to validate against (no commit came
    // since the snapshot), so the canonical form is worked out only when observed() is asked.
    std::lock_guard lock(observed_mutex_);
    if (!observed_.empty() && observed_.back() == path) return;  // the same read again
    if (observed_.capacity() == 0) observed_.reserve(8);         // a run's few reads, in one block
    observed_.emplace_back(path);
}

std::vector<std::string> ChangeTracker::observed() {
    std::vector<std::string> out;
    {
        std::lock_guard lock(observed_mutex_);
        out = observed_;
    }
    for (std::string& p : out) p = canonical_path(p);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

py::Ref ChangeTracker::get_shadow(PyObject* value, const std::optional<std::string>& path) {
    py::GilLock lock(cache_mutex_, texts::kCacheReentry);
    if (auto it = cache_.find(value); it != cache_.end()) return it->second.shadow.copy();
    if (path && is_heavy(*path)) {
        cache_.emplace(value, Shadow{py::Ref::borrow(value), py::Ref::borrow(value)});
        return py::Ref::borrow(value);
    }
    // A persistent dict is copied by sharing: the run's writes copy the paths they change, and its
    // nested dicts are shadowed one by one, each under its own path, when the run reaches them.
    // One the run can write into is its own copy already (its root copy, reached through a guard):
    // it stands for itself, shadowing what it was copied from, so that writes made into it without
    // a proxy are found by comparing the two.
    const bool persistent = tree::is_persistent(value);
    py::Ref shadow;
    py::Ref own;  // keeps `value` alive when it is the copy itself
    if (persistent && tree::is_writable(value)) {
        own = py::Ref::borrow(value);
        value = tree::origin_of(value);
        if (auto it = cache_.find(value); it != cache_.end()) return it->second.shadow.copy();
        shadow = own.copy();
    } else if (persistent) {
        shadow = tree::private_copy(value);
    } else {
        py::Ref copy_module = py::check(PyImport_ImportModule("copy"));
        py::Ref source = tree::for_python(value);
        shadow = py::Ref::steal(PyObject_CallMethodOneArg(copy_module.get(), NORVA_ID("deepcopy"), source.get()));
    }
    if (!shadow) {
        py::Ref exc = py::take_exception();
        std::string where = path ? py::fmt(texts::kPathGiven, py::debug_quote(*path)) : texts::kNoPath;
        throw py::error(PyExc_RuntimeError,
                        py::fmt(texts::kIsolationFailure, py::type_name(value), where, py::exception_text(exc.get())));
    }
    if (!persistent && PyObject_SetAttr(shadow.get(), NORVA_ID("_lock_manager"), Py_None) < 0) PyErr_Clear();
    cache_.emplace(value, Shadow{shadow.copy(), py::Ref::borrow(value)});
    if (path) shadow_paths_.try_emplace(shadow.get(), *path);
    if (path) {
        std::string_view root = root_key(*path);
        {
            py::GilLock roots(roots_mutex_, texts::kRootsReentry);
            if (roots_.find(root) == roots_.end()) roots_.emplace(std::string(root), shadow.copy());
        }
        py::GilLock sources(sources_mutex_, texts::kSourcesReentry);
        sources_.insert_or_assign(*path, py::Ref::borrow(value));
    }
    return shadow;
}

bool ChangeTracker::is_known_shadow(PyObject* obj) {
    py::GilLock lock(cache_mutex_, texts::kCacheReentry);
    auto it = cache_.find(obj);
    return it != cache_.end() && it->second.source.get() == obj;
}

std::vector<ChangeTracker::Shadowed> ChangeTracker::shadowed() {
    // Most runs make no shadow for a path. With the GIL the map changes only under it, which the
    // caller holds, so an empty one is seen without its mutex; without the GIL a plain process's
    // thread may be adding to it, so it is read under its mutex.
    if constexpr (!py::kFreeThreaded) {
        if (sources_.empty()) return {};
    }
    std::vector<std::pair<std::string, py::Ref>> sources;
    {
        py::GilLock lock(sources_mutex_, texts::kSourcesReentry);
        if (sources_.empty()) return {};  // most runs make no shadow for a path
        for (const auto& [path, source] : sources_) sources.emplace_back(path, source.copy());
    }
    std::vector<Shadowed> out;
    out.reserve(sources.size());
    py::GilLock lock(cache_mutex_, texts::kCacheReentry);
    for (auto& [path, source] : sources) {
        auto it = cache_.find(source.get());
        if (it != cache_.end()) out.push_back({std::move(path), std::move(source), it->second.shadow.copy()});
    }
    return out;
}

void ChangeTracker::infer_shadow_deltas() {
    std::vector<DeltaEntry> changed;
    for (auto& [path, source, shadow] : shadowed()) {
        if (shadow.get() == source.get()) continue;
        {
            py::GilLock lock(log_mutex_, texts::kLogReentry);
            if (inferred_.count({path, shadow.get()})) continue;
        }
        if (same_value_or_false(shadow.get(), source.get())) continue;
        changed.push_back({path, std::move(shadow), std::move(source), Change::Set, {}, {}});
    }
    if (changed.empty()) return;
    py::GilLock lock(log_mutex_, texts::kLogReentry);
    for (DeltaEntry& e : changed) {
        // A comparison above may have run code that logged the same pair meanwhile.
        if (!inferred_.emplace(e.path, e.new_value.get()).second) continue;
        log_.push_back(std::move(e));
    }
}

py::Ref ChangeTracker::build_pending_from_deltas(PyObject* pending_data) {
    infer_shadow_deltas();
    py::Ref r = py::check(PyDict_New());
    {
        py::GilLock lock(log_mutex_, texts::kLogReentry);
        // Entries are only appended, and re-entry is refused, so indexes stay valid.
        for (std::size_t i = 0; i < log_.size(); ++i) {
            const DeltaEntry& e = log_[i];
            if (!e.new_value) continue;
            py::Ref value = tree::for_python(e.new_value.get());
            paths::set_nested_value(r.get(), e.path, value.get());
        }
    }
    if (pending_data != nullptr) paths::deep_update_inplace(r.get(), pending_data);
    return r;
}

py::Ref ChangeTracker::get_shadow_updates(PyObject* pending_data) {
    py::Ref result = py::check(PyDict_New());
    {
        py::GilLock roots(roots_mutex_, texts::kRootsReentry);
        py::GilLock log(log_mutex_, texts::kLogReentry);
        std::set<std::string_view> keys;
        for (const DeltaEntry& e : log_) keys.insert(root_key(e.path));
        for (std::string_view k : keys) {
            auto it = roots_.find(k);
            if (it == roots_.end()) continue;
            py::Ref key = py::str(k);
            py::Ref root = tree::for_python(it->second.get());
            py::check_status(PyDict_SetItem(result.get(), key.get(), root.get()));
        }
    }
    if (pending_data != nullptr) py::check_status(PyDict_Update(result.get(), pending_data));
    return result;
}

std::vector<std::string> ChangeTracker::delta_paths() {
    py::GilLock lock(log_mutex_, texts::kLogReentry);
    std::vector<std::string> out;
    out.reserve(log_.size());
    for (const DeltaEntry& e : log_) out.push_back(e.path);
    return out;
}

void ChangeTracker::replay_by_length(PyObject* data, PyObject* heavy) {
    py::GilLock lock(log_mutex_, texts::kLogReentry);
    std::vector<std::size_t> order(log_.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return log_[a].path.size() < log_[b].path.size(); });
    for (std::size_t i : order) {
        const DeltaEntry& e = log_[i];
        if (!e.new_value) continue;
        std::string_view path = e.path;
        PyObject* target = data;
        if (is_heavy(path)) {
            target = heavy;
            if (path.starts_with("heavy.")) path.remove_prefix(6);
        }
        py::Ref value = tree::for_python(e.new_value.get());
        paths::set_nested_value(target, path, value.get());
    }
}

py::Ref ChangeTracker::root_copy(std::string_view key, PyObject* stored) {
    {
        py::MutexLock lock(root_copies_mutex_);
        if (const RootCopy* made = root_copy_named(key)) return made->copy.copy();
    }
    py::Ref copy;
    if (tree::is_persistent(stored)) {
        copy = tree::private_copy(stored);  // shares everything until the run writes
    } else if (PyDict_CheckExact(stored)) {
        copy = py::check(PyDict_Copy(stored));
    } else {
        py::Ref copy_module = py::check(PyImport_ImportModule("copy"));
        copy = py::check(PyObject_CallMethodOneArg(copy_module.get(), NORVA_ID("copy"), stored));
    }
    // copy.copy may have run code (or another thread of the run) that made the copy meanwhile:
    // the first one stays.
    py::MutexLock lock(root_copies_mutex_);
    if (const RootCopy* made = root_copy_named(key)) return made->copy.copy();
    root_copies_.push_back({std::string(key), copy.copy()});
    return copy;
}

const ChangeTracker::RootCopy* ChangeTracker::root_copy_named(std::string_view key) const {
    for (const RootCopy& r : root_copies_)
        if (r.key == key) return &r;
    return nullptr;
}

const ChangeTracker::RootCopy* ChangeTracker::root_copy_of(PyObject* copy) const {
    for (const RootCopy& r : root_copies_)
        if (r.copy.get() == copy) return &r;
    return nullptr;
}

int ChangeTracker::traverse(visitproc visit, void* arg) {
    for (DeltaEntry& e : log_) {
        Py_VISIT(e.new_value.get());
        Py_VISIT(e.old_value.get());
        Py_VISIT(e.container.get());
        Py_VISIT(e.key.get());
    }
    for (auto& [id, s] : cache_) {
        Py_VISIT(s.shadow.get());
        Py_VISIT(s.source.get());
    }
    if (int r = visit_map(roots_, visit, arg)) return r;
    for (RootCopy& r : root_copies_) Py_VISIT(r.copy.get());
    return visit_map(sources_, visit, arg);
}

void ChangeTracker::clear() {
    // Moved out first: dropping references may run code that looks at the tracker.
    auto log = std::move(log_);
    auto cache = std::move(cache_);
    auto roots = std::move(roots_);
    auto sources = std::move(sources_);
    auto root_copies = std::move(root_copies_);
    root_copies_.clear();
    shadow_paths_.clear();
    log_.clear();
    cache_.clear();
    roots_.clear();
    sources_.clear();
    inferred_.clear();
}

// ---- precise writes ---------------------------------------------------------------------------

namespace {

using paths::Step;
using paths::Steps;

// Where a path of the state leads: the zone, and the steps from the zone key down. A path that
// begins with "heavy." names a key of the heavy zone, as in commit().
struct Place {
    bool heavy = false;
    Steps steps;
};

Place place_of(std::string_view path) {
    Place p{is_heavy(path), paths::steps_of(path)};
    if (p.heavy && path.starts_with("heavy.") && !p.steps.empty()) p.steps.pop_front();
    return p;
}

Place child_place(const Place& parent, PyObject* key) {
    Place p = parent;
    p.steps.emplace_back(py::Ref::borrow(key), 0);
    return p;
}

// The canonical path of a place, in the path space proxies use (heavy-zone keys under "heavy.").
std::string canonical_of(const Place& p) {
    std::string out;
    if (p.heavy && !p.steps.empty() && !is_heavy(p.steps.front().text())) out = "heavy";
    for (const Step& s : p.steps) {
        if (!out.empty()) out.push_back(kPathSeparator);
        out += s.text();
    }
    return out;
}

py::Ref snapshot_value(const state::State& snap, const Place& p) {
    if (p.steps.empty()) return {};
    // The zone key as text; a str key is its own text.
    const Step& first = p.steps.front();
    state::Handle key = !first.is_index() && PyUnicode_CheckExact(first.key.get())
                            ? state::Handle(first.key.get())
                            : state::str_key(py::str(first.text()).get());
    const state::Slot* slot = (p.heavy ? snap.heavy : snap.data).find(key);
    if (slot == nullptr) return {};
    return paths::value_at(slot->value.get(), std::span<const Step>(p.steps).subspan(1));
}

struct WriteSet {
    state::Writes& out;
    std::vector<std::string>& observed;

    void set(const Place& p, PyObject* value) {
        out.push_back({p.heavy, p.steps, py::Ref::borrow(value)});
        if (PyList_Check(value)) observed.push_back(canonical_of(p));
    }
    void remove(const Place& p) { out.push_back({p.heavy, p.steps, {}}); }

    // Drop what was written at `p` or below it: a later view of that place is the run's last word
    // on everything inside it. With `setting` (a value follows), a removal of `p` itself stays, so
    // that the key comes back last, as in a dict where it was removed and set again; the result
    // is where an earlier value of `p` itself stood (npos if none), so that the new one takes its
    // place, as a dict keeps an overwritten key's place. `removed` tells whether a removal of `p`
    // stays: the value that follows is then new, whatever the snapshot held there.
    std::size_t supersede(const Place& p, bool setting, bool* removed = nullptr, Steps* earlier = nullptr) {
        std::size_t at = std::string::npos;
        // The writes kept move to the front, in their order (no second list for a small set).
        std::size_t kept = 0;
        for (std::size_t i = 0; i < out.size(); ++i) {
            state::Write& w = out[i];
            const bool below = w.heavy == p.heavy && w.steps.size() >= p.steps.size() &&
                               std::equal(p.steps.begin(), p.steps.end(), w.steps.begin(), same_step);
            const bool exact = below && w.steps.size() == p.steps.size();
            if (exact && w.value && at == std::string::npos) {
                at = kept;
                if (earlier != nullptr) *earlier = w.steps;
            }
            if (exact && setting && !w.value && removed != nullptr) *removed = true;
            if (!below || (exact && setting && !w.value)) {
                if (kept != i) out[kept] = std::move(w);
                ++kept;
            }
        }
        out.truncate(kept);
        return at;
    }

    // Do two steps name the same place? Keys as a dict compares them (1 and True are one key, 1
    // and "1" are two); a position and a key by their text, as a write into a dict reads it.
    static bool same_step(const Step& a, const Step& b) {
        if (a.is_index() && b.is_index()) return a.index == b.index;
        if (a.is_index() || b.is_index()) return a.text() == b.text();
        if (a.key.get() == b.key.get()) return true;
        const int r = PyObject_RichCompareBool(a.key.get(), b.key.get(), Py_EQ);
        if (r < 0) throw py::error_already_set{};
        return r == 1;
    }

    // The entries of `view` (what the run holds at `p`) that differ from `base` (the snapshot's
    // value there, or empty).
    void diff(const Place& p, PyObject* view, PyObject* base) {
        if (view == base) return;
        if (base != nullptr && tree::is_persistent(view) && tree::is_dict_like(base)) {
            // A run's private copy of a stored dict: only the keys it wrote can differ.
            if (std::optional<std::vector<tree::Handle>> keys = tree::changed_keys(view, base)) {
                py::RecursionGuard guard(texts::kWhileComparingWithState);
                for (const tree::Handle& k : *keys) {
                    py::Ref v = py::Ref::borrow(tree::find(view, k.get()));
                    const Step step(py::Ref::borrow(k.get()), 0);
                    py::Ref b = paths::value_at(base, std::span<const Step>(&step, 1));
                    if (v)
                        diff(child_place(p, k.get()), v.get(), b.get());
                    else if (b)
                        remove(child_place(p, k.get()));
                }
                return;
            }
            py::Ref plain = tree::for_python(view);
            return diff(p, plain.get(), base);
        }
        if (base != nullptr && PyDict_Check(view) && tree::is_dict_like(base)) {
            py::RecursionGuard guard(texts::kWhileComparingWithState);
            py::Ref items = py::check(PyDict_Items(view));  // a snapshot: comparisons may run code
            for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.get()); i < n; ++i) {
                PyObject* pair = PyList_GET_ITEM(items.get(), i);
                PyObject* k = PyTuple_GET_ITEM(pair, 0);
                PyObject* v = PyTuple_GET_ITEM(pair, 1);
                const Step step(py::Ref::borrow(k), 0);
                py::Ref b = paths::value_at(base, std::span<const Step>(&step, 1));
                diff(child_place(p, k), v, b.get());
            }
            py::Ref keys = tree::is_persistent(base) ? tree::keys(base) : py::check(PyDict_Keys(base));
            for (Py_ssize_t i = 0, n = PyList_GET_SIZE(keys.get()); i < n; ++i) {
                PyObject* k = PyList_GET_ITEM(keys.get(), i);
                int present = PyDict_Contains(view, k);
                if (present < 0) throw py::error_already_set{};
                if (!present) remove(child_place(p, k));
            }
            return;
        }
        if (base != nullptr && same_value_or_false(view, base)) return;
        set(p, view);
    }
};

}  // namespace

state::Writes ChangeTracker::writes(const state::State& snap, std::vector<std::string>& observed) {
    DeltaLog entries;
    // An empty log is seen without its mutex only with the GIL, as in shadowed().
    if (py::kFreeThreaded || !log_.empty()) {
        py::GilLock lock(log_mutex_, texts::kLogReentry);
        entries.reserve(log_.size());
        for (const DeltaEntry& e : log_)
            entries.push_back({e.path, e.new_value.copy(), {}, e.kind, e.container.copy(), e.key.copy()});
    }
    state::Writes out;
    WriteSet ws{out, observed};

    // Deltas logged by path alone (through log_delta, by any caller) are written as commit()
    // replays them: shortest path first, so a write of a container lands before writes inside it.
    std::vector<const DeltaEntry*> by_path;
    for (const DeltaEntry& e : entries)
        if (!e.container && e.kind != Change::Container && !shadow_paths_.count(e.new_value.get()) &&
            !root_copy_of(e.new_value.get()))
            by_path.push_back(&e);
    std::stable_sort(by_path.begin(), by_path.end(),
                     [](const DeltaEntry* a, const DeltaEntry* b) { return a->path.size() < b->path.size(); });
    for (const DeltaEntry* e : by_path) {
        Place p = place_of(e->path);
        if (e->kind == Change::Remove) {
            ws.remove(p);
        } else if (e->new_value) {  // logged without a value: nothing to write
            py::Ref base = snapshot_value(snap, p);
            ws.diff(p, e->new_value.get(), base.get());
        }
    }

    // Changes reported by proxies, and containers changed as a whole, in the order they happened:
    // each is the run's latest view of its place.
    auto view = [&](const Place& p, PyObject* value) {
        bool removed = false;
        Steps earlier;
        const std::size_t at = ws.supersede(p, true, &removed, &earlier);
        const std::size_t before = out.size();
        py::Ref base = removed ? py::Ref() : snapshot_value(snap, p);
        ws.diff(p, value, base.get());
        if (at != std::string::npos) {
            // The place keeps the key the run first wrote it with, as a dict keeps its first key
            // (1 stays 1 when True is set over it).
            for (std::size_t i = before; i < out.size(); ++i)
                std::copy(earlier.begin(), earlier.end(), out[i].steps.begin());
            const auto first = out.begin() + static_cast<std::ptrdiff_t>(at);
            std::rotate(first, out.begin() + static_cast<std::ptrdiff_t>(before), out.end());
        }
    };
    // The place of each root copy the run wrote into, worked out once (a run writes mostly into one).
    std::vector<std::pair<PyObject*, Place>> roots;
    auto root_place = [&](PyObject* copy, const std::string& key) -> const Place& {
        for (const auto& [c, place] : roots)
            if (c == copy) return place;
        return roots.emplace_back(copy, place_of(key)).second;
    };
    // Places of the run's deep copies: a change of a container inside one is found again when the
    // copy is compared with the snapshot, and only if the copy is still what the run holds.
    std::optional<std::vector<Place>> copies;
    auto inside_a_copy = [&](const Place& p) {
        if (!copies) {
            copies.emplace();
            for (const auto& [shadow, path] : shadow_paths_)
                if (!tree::is_persistent(shadow)) copies->push_back(place_of(path));
        }
        return std::any_of(copies->begin(), copies->end(), [&](const Place& c) {
            return c.heavy == p.heavy && c.steps.size() < p.steps.size() &&
                   std::equal(c.steps.begin(), c.steps.end(), p.steps.begin(), WriteSet::same_step);
        });
    };
    for (const DeltaEntry& e : entries) {
        PyObject* container = e.container.get();
        PyObject* value = e.new_value.get();
        const bool whole = e.kind == Change::Container || shadow_paths_.count(value) || root_copy_of(value);
        if (!container && !whole) continue;  // written above
        // A shadow logged by its path alone (what inferring shadow deltas logs, at the end of the
        // run) is written below, from the shadows the run still holds: the run may have put
        // something else at its place since.
        if (!container && e.kind != Change::Container && shadow_paths_.count(value)) continue;
        // A change inside a shadow is found again, with its real keys, when the shadow is
        // compared with the snapshot below.
        if (!whole && shadow_paths_.count(container)) continue;
        const RootCopy* root = container != nullptr && e.key ? root_copy_of(container) : nullptr;
        Place p =
            root != nullptr ? child_place(root_place(root->copy.get(), root->key), e.key.get()) : place_of(e.path);
        if (container != nullptr && root == nullptr && !shadow_paths_.count(container) && inside_a_copy(p)) continue;
        if (e.kind == Change::Remove) {
            ws.supersede(p, false);
            ws.remove(p);
        } else if (value != nullptr) {
            view(p, value);
        }
    }

    // Shadows the run changed in place, through proxies or bare, while they are still what the
    // run holds at their path (a shadow whose place the run has since assigned anew is not).
    for (auto& [path, source, shadow] : shadowed()) {
        if (shadow.get() == source.get() || same_value_or_false(shadow.get(), source.get())) continue;
        if (!attached(path, source.get(), shadow.get())) continue;
        view(place_of(path), shadow.get());
    }
    return out;
}

bool ChangeTracker::attached(std::string_view path, PyObject* source, PyObject* shadow) {
    Steps steps = paths::steps_of(path);
    if (steps.size() < 2) return true;
    const RootCopy* root = root_copy_named(steps.front().text());
    if (root == nullptr) return true;  // no view of the run's own to check against
    py::Ref current = root->copy.copy();
    for (std::size_t i = 1; i < steps.size(); ++i) {
        {
            py::GilLock lock(cache_mutex_, texts::kCacheReentry);
            auto it = cache_.find(current.get());
            if (it != cache_.end()) current = it->second.shadow.copy();
        }
        current = paths::value_at(current.get(), std::span<const Step>(steps).subspan(i, 1));
        if (!current) return false;
    }
    return current.get() == source || current.get() == shadow;
}

// ---- transaction ------------------------------------------------------------------------------

Transaction Transaction::create(py::Ref engine, std::uint64_t write_timeout_ms) {
    Transaction tx;
    tx.write_timeout_ms = write_timeout_ms;
    tx.engine = std::move(engine);
    return tx;
}

PyObject* Transaction::update_data() const {
    return pending_data && PyDict_GET_SIZE(pending_data.get()) > 0 ? pending_data.get() : nullptr;
}

PyObject* Transaction::heavy_buffer() {
    if (!pending_heavy) pending_heavy = py::check(PyDict_New());
    return pending_heavy.get();
}

PyObject* Transaction::signal_buffer() {
    if (!pending_signal) pending_signal = py::check(PyList_New(0));
    return pending_signal.get();
}

void Transaction::update(PyObject* data, PyObject* heavy, PyObject* signal) {
    if (data != nullptr) {
        if (!PyDict_Check(data)) throw py::error(errors::ContextError, texts::kUpdateDataNotDict);
        if (!pending_data) pending_data = py::check(PyDict_New());
        paths::deep_update_inplace(pending_data.get(), data);
    }
    if (heavy != nullptr) {
        if (!PyDict_Check(heavy)) throw py::error(errors::ContextError, texts::kHeavyUpdateDataNotDict);
        paths::deep_update_inplace(heavy_buffer(), heavy);
        if (!update_heavy) update_heavy = py::check(PyDict_New());
        paths::deep_update_inplace(update_heavy.get(), heavy);
    }
    if (signal != nullptr) py::check_status(PyList_Append(signal_buffer(), signal));
}

void Transaction::commit() {
    // Deltas of the data zone are replayed into a fresh dict and the pending data is merged over
    // them, so explicit update data wins over deltas for the same path, as in the pending_data
    // preview. The pending data itself keeps only what update() was given, so each commit
    // replays the whole log onto it again. Heavy-zone deltas land in the pending heavy dict.
    py::Ref data = py::check(PyDict_New());
    tracker->replay_by_length(data.get(), heavy_buffer());
    if (PyObject* merged = update_data()) paths::deep_update_inplace(data.get(), merged);
    committed_data = std::move(data);
}

namespace {

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    auto d = std::chrono::steady_clock::now() - since;
    auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d - s);
    return static_cast<std::uint64_t>(s.count()) * 1000 + static_cast<std::uint64_t>(ns.count()) / 1'000'000;
}

}  // namespace

void Transaction::set_serializable(bool on) {
    serializable = on;
    tracker->validating.store(on);
    if (!on)
        watch.reset();
    else if (!watch)
        watch = HistoryWatch(py::native<NorvaEngine>(engine.get()).history);
}

void Transaction::set_isolation(std::string_view mode, std::optional<std::string> name) {
    if (mode != "serializable" && mode != "last_writer_wins") {
        throw py::error(PyExc_ValueError, py::fmt(texts::kIsolationMode, mode));
    }
    set_serializable(mode == "serializable");
    requester = std::move(name);
}

void Transaction::enter() {
    start = std::chrono::steady_clock::now();
    exited = false;
    if (serializable) set_serializable(true);
    auto [state, seq] = py::native<NorvaEngine>(engine.get()).snapshot();
    bind_snapshot(state.get(), seq);
}

void Transaction::exit(bool clean) {
    exited = true;
    // Whatever the outcome, the run is over: it no longer watches the history, and the state it
    // read is let go now rather than with the transaction object.
    struct Done {
        Transaction& tx;
        ~Done() {
            tx.watch.reset();
            py::Ref read = std::move(tx.snapshot);
        }
    } done{*this};
    if (clean) finish();
}

void Transaction::bind_snapshot(PyObject* state) {
    snapshot = py::Ref::borrow(state);
    snapshot_seq = py::native<NorvaEngine>(engine.get()).history->head();
}

void Transaction::bind_snapshot(PyObject* state, std::uint64_t seq) {
    snapshot = py::Ref::borrow(state);
    snapshot_seq = seq;
}

namespace {

// The leaves of an update() dict, as the paths a deep merge writes.
void merged_paths(PyObject* dict, std::string prefix, std::vector<std::string>& out) {
    py::CriticalSection section(dict);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        std::string path = prefix;
        if (!path.empty()) path.push_back(kPathSeparator);
        path += canonical_path(access::key_text(key));
        if (PyDict_Check(value) && PyDict_GET_SIZE(value) > 0)
            merged_paths(value, std::move(path), out);
        else
            out.push_back(std::move(path));
    }
}

// Every path a transaction's commit writes: its precise writes, then what update() merged.
std::vector<JournalPath> journal_paths(const state::Writes& writes, PyObject* data, PyObject* heavy) {
    std::vector<JournalPath> out;
    out.reserve(writes.size());
    for (const state::Write& w : writes) out.push_back({w.heavy, w.steps});
    Steps prefix;
    if (data != nullptr) merged_journal_paths(data, false, prefix, out);
    if (heavy != nullptr) merged_journal_paths(heavy, true, prefix, out);
    return out;
}

// Does the engine answer `state` and `commit_state` with the engine's own (its class, or a
// subclass that overrides neither)?
bool own_commit(PyObject* engine_obj) {
    PyTypeObject* type = Py_TYPE(engine_obj);
    PyTypeObject* base = py::Class<NorvaEngine>::type;
    if (type == base) return true;
    for (PyObject* name : {NORVA_ID("state"), NORVA_ID("commit_state")}) {
        if (py::type_lookup(type, name).get() != py::type_lookup(base, name).get()) return false;
    }
    return true;
}

[[noreturn]] void raise_conflict(std::vector<std::string> stale, std::uint64_t snapshot_version) {
    std::string shown;
    py::Ref list = py::check(PyList_New(0));
    for (const std::string& c : stale) {
        std::string d = display_path(c);
        if (!shown.empty()) shown += ", ";
        shown += "'" + d + "'";
        py::Ref item = py::str(d);
        py::check_status(PyList_Append(list.get(), item.get()));
    }
    py::Ref message = py::str(py::fmt(texts::kSerializationConflict, shown, snapshot_version));
    py::Ref error = py::check(PyObject_CallOneArg(errors::create("ConflictError"), message.get()));
    py::check_status(PyObject_SetAttrString(error.get(), "stale_paths", list.get()));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
    throw py::error_already_set{};
}

}  // namespace

void Transaction::finish() {
    if (start && elapsed_ms(*start) > write_timeout_ms) {
        throw py::error(errors::WriteTimeoutError, py::fmt(texts::kTimedOut, elapsed_ms(*start), write_timeout_ms));
    }
    py::Ref engine_obj = engine.copy();  // the engine stays alive for the whole exit
    NorvaEngine& eng = py::native<NorvaEngine>(engine_obj.get());
    std::shared_ptr<py::GilMutex> commit_lock = eng.commit_lock;
    py::GilLock committing(*commit_lock, texts::kCommitReentry);

    // The engine's own `state` and `commit_state` answer with its members, which are used
    // directly; a subclass that overrides either is asked through Python.
    const bool own_class = own_commit(engine_obj.get());
    auto read_current = [&] {
        py::Ref current;
        if (own_class) {
            py::SharedBorrow access(py::as_object<NorvaEngine>(engine_obj.get())->borrow);
            current = eng.current();
        } else {
            current = py::check(PyObject_GetAttr(engine_obj.get(), NORVA_ID("state")));
        }
        if (!py::is_instance<state::State>(current.get())) py::conversion_error(current.get(), "State");
        return current;
    };
    py::Ref current = read_current();
    tracker->infer_shadow_deltas();
    // The successor is the state as it is now with exactly what this run changed written into
    // it: changes committed by others since the run's snapshot stay wherever this run wrote
    // nothing.
    py::Ref snap = snapshot ? snapshot.copy() : current.copy();
    std::vector<std::string> observed;
    state::Writes writes = tracker->writes(py::native<state::State>(snap.get()), observed);
    // The paths this commit writes, worked out only when a run may ask about them: another run
    // that watches the history, or this one, validating against commits made since its snapshot.
    // This run's own watch does not count: no run can ask about a commit made after its snapshot
    // was read, and this run asks only before installing (a watcher arriving meanwhile finds the
    // commit's paths unknown and is validated conservatively).
    const std::size_t own_watches = watch ? 1 : 0;
    std::optional<std::vector<std::string>> recorded;
    auto written_paths = [&]() -> const std::vector<std::string>& {
        if (!recorded) {
            std::vector<std::string>& written = recorded.emplace();
            written.reserve(writes.size());
            for (const state::Write& w : writes) written.push_back(written_text(w.heavy, w.steps));
            if (PyObject* merged = update_data()) merged_paths(merged, "", written);
            if (update_heavy) merged_paths(update_heavy.get(), "heavy", written);
        }
        return *recorded;
    };
    if (eng.history->recording(own_watches)) written_paths();
    if (serializable && snapshot && requester && eng.conflicts.is_blocked(*requester)) {
        py::Ref message = py::str(texts::kVipOnly);
        py::Ref error = py::check(PyObject_CallOneArg(errors::create("ConflictError"), message.get()));
        py::Ref none = py::check(PyList_New(0));
        py::check_status(PyObject_SetAttrString(error.get(), "stale_paths", none.get()));
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
        throw py::error_already_set{};
    }

    // A journal whose store has moved on (another writer committed) hands back the newer
    // versions, which are installed: the commit is then validated and built again on them,
    // exactly as after a commit of another run of this process.
    for (bool first = true;; first = false) {
        if (!first) current = read_current();
        // No commit after the snapshot: nothing can be stale (stale() would answer so too), and
        // the observations need not be put in canonical form.
        if (serializable && snapshot && eng.history->head() > snapshot_seq) {
            std::vector<std::string> seen = tracker->observed();
            seen.insert(seen.end(), observed.begin(), observed.end());
            std::vector<std::string> stale = eng.history->stale(snapshot_seq, seen, written_paths());
            if (!stale.empty()) raise_conflict(std::move(stale), py::native<state::State>(snap.get()).version);
        }

        std::vector<std::string> signals;
        py::Ref successor;
        if (state::native_update(current.get())) {
            state::State next = py::native<state::State>(current.get()).successor();
            next.apply(writes);
            // Nothing to merge or signal is left out (most runs write through proxies alone).
            next.merge(update_data(), update_heavy.get());
            if (pending_signal && PyList_GET_SIZE(pending_signal.get()) > 0)
                next.apply_signal(pending_signal.get(), &signals);
            successor = py::wrap(std::move(next));
        } else {
            // A State subclass with an update() of its own builds the successor from the replayed
            // changes, as it always has.
            if (first) commit();
            successor = py::check(PyObject_CallMethodObjArgs(current.get(), NORVA_ID("update"), committed_data.get(),
                                                             heavy_buffer(), signal_buffer(), nullptr));
            if (!py::is_instance<state::State>(successor.get())) py::conversion_error(successor.get(), "State");
        }
        {
            py::SharedBorrow access(py::as_object<NorvaEngine>(engine_obj.get())->borrow);
            validate_schema(eng, successor.get(), texts::kSchemaViolation);
        }
        eng.prepared = {successor.copy(), std::move(recorded), own_watches, std::nullopt, std::nullopt, nullptr, {}};
        if (eng.journal) {
            eng.prepared.journal_paths = journal_paths(writes, update_data(), update_heavy.get());
            eng.prepared.process = requester;
            eng.prepared.messages = outbox;
            eng.prepared.published = signals;
        }
        py::Ref installed;
        Commit outcome = Commit::Installed;
        if (own_class) {
            // What commit_state does: the journal, then the install under an exclusive borrow.
            if (py::Ref failed =
                    py::capture_exception([&] { outcome = commit_installing(engine_obj.get(), successor.get()); }))
                py::set_raised_exception(failed.release());
            else
                installed = py::none();
        } else {
            installed =
                py::Ref::steal(PyObject_CallMethodOneArg(engine_obj.get(), NORVA_ID("commit_state"), successor.get()));
        }
        PreparedCommit unclaimed = std::exchange(eng.prepared, {});
        if (!installed) throw py::error_already_set{};
        if (outcome == Commit::Behind) {
            recorded = std::move(unclaimed.written);
            continue;
        }
        // An override of commit_state that did not hand the successor to the engine's own: what this
        // commit wrote is recorded all the same.
        if (unclaimed.successor) eng.history->record(std::move(unclaimed.written), own_watches);
        // Signals belong to the commit: published once it is installed, never for a refused one.
        py::native<state::State>(successor.get()).publish(signals);
        py::SharedBorrow access(py::as_object<NorvaEngine>(engine_obj.get())->borrow);
        // A journal keeps the messages committed with the version it wrote, and its store hands
        // them out; otherwise they wait in the engine outbox.
        if (outcome == Commit::Journaled)
            outbox->take_all();
        else
            move_messages(*outbox, *eng.outbox);
        return;
    }
}

void Transaction::flush_outbox() {
    NorvaEngine& eng = py::native<NorvaEngine>(engine.get());
    py::SharedBorrow access(py::as_object<NorvaEngine>(engine.get())->borrow);
    move_messages(*outbox, *eng.outbox);
}

int Transaction::traverse(visitproc visit, void* arg) {
    Py_VISIT(engine.get());
    Py_VISIT(pending_data.get());
    Py_VISIT(pending_heavy.get());
    Py_VISIT(pending_signal.get());
    Py_VISIT(committed_data.get());
    Py_VISIT(update_heavy.get());
    Py_VISIT(snapshot.get());
    if (int r = OutboxList::traverse(outbox, visit, arg)) return r;
    if (tracker && tracker.use_count() == 1) return tracker->traverse(visit, arg);
    return 0;
}

void Transaction::clear() {
    // The containers are emptied, not dropped, so code that still reaches this transaction while
    // a cycle is collected finds it whole. The engine holds no transaction.
    for (PyObject* d : {pending_data.get(), pending_heavy.get(), committed_data.get(), update_heavy.get()}) {
        if (d != nullptr) PyDict_Clear(d);
    }
    if (pending_signal && PyList_SetSlice(pending_signal.get(), 0, PY_SSIZE_T_MAX, nullptr) < 0) PyErr_Clear();
    if (outbox && outbox.use_count() == 1) outbox->take_all();
    if (tracker && tracker.use_count() == 1) tracker->clear();
    // A State can hold the transaction that read it; without a snapshot an exit reads the current
    // state instead.
    py::Ref snap = std::move(snapshot);
}

}  // namespace norva::engine
