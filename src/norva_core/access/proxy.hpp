// SupervisorProxy: the capability-checked view through which a process sees a mutable piece of
// the shared state. Reads are refused (answered with None) when the mask and the zone of the path
// forbid them; containers read through a proxy come back wrapped in child proxies with their own
// paths and narrowed masks, so every level of a nested structure obeys the same rules.
#pragma once

#include "../py/object.hpp"
#include "zones.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norva::access {

struct SupervisorProxy {
    std::string path;
    py::Ref target;
    bool read_only = false;
    bool has_transaction = false;  // a transaction was given at construction; it is not kept
    bool is_shadow = false;        // the target is already the transaction's private copy
    std::uint8_t capabilities = 15;
    // The zone of `path`, resolved once: a child's zone follows from it and the child's key
    // alone (see child_zone), so an access never scans the whole path again.
    zones::ContextZone zone = zones::ContextZone::Data;

    SupervisorProxy() = default;
    // `z` is the zone of `p` (zones::resolve_zone(p), or what a parent's zone tells of it).
    SupervisorProxy(std::string p, py::Ref t, bool ro, bool has_tx, bool shadow, std::uint8_t caps,
                    zones::ContextZone z)
        : path(std::move(p)),
          target(std::move(t)),
          read_only(ro),
          has_transaction(has_tx),
          is_shadow(shadow),
          capabilities(caps),
          zone(z) {}
    void set_path(std::string p) {
        path = std::move(p);
        zone = zones::resolve_zone(path);
    }

    int traverse(visitproc visit, void* arg) {
        Py_VISIT(target.get());
        return 0;
    }
    void clear() { target.reset(); }
};

// The active transaction: the host's context variable first (norva.guards._current_tx), then the
// calling thread's slot. Never raises; an empty Ref means none.
py::Ref get_current_tx();

// The host package's context variable, handed over once (null withdraws it); returns the one
// handed over before, or null. Proxies then read it directly instead of looking the host package
// up. Every variable handed over is kept for the life of the process.
PyObject* hand_over_host_variable(PyObject* variable);

// Store a transaction in the calling thread's slot (every proxy built with one does).
void set_thread_tx(PyObject* tx);

// What a proxy reports to one of the engine's own transactions besides the delta itself, which a
// transaction known only by its log_delta method cannot be told.
enum class Change {
    Set,        // the value at the path is now `new_value` (None included)
    Remove,     // the entry at the path was removed
    Container,  // the container at the path (`new_value`, the live container) changed as a whole
};

// What the engine tells the proxies about its own transactions. The engine defines these
// functions (engine/transaction_py.cpp) and the linker joins the two layers, so access/ never
// reaches into engine/ and there is no table of hooks to install or to read racily: whether one
// has finished (its exit ran), so the thread slot never hands out a committed transaction; a
// direct way to its change log, which is what the Python attribute lookup of log_delta would
// reach on such a transaction anyway, with the kind of change, the container changed and its key
// (so removals and writes of None are told apart, and keys that are not texts survive); the
// record of what a run observed, for the validation of its commit; and what ContextGuard needs of
// a transaction and a process context (shadows, the busy check, the outbox).
namespace native_tx {
bool finished(PyObject* tx);
// Is `tx` one of the engine's transactions (held by its run for as long as it runs)?
bool is_native(PyObject* tx);
// 1: logged; 0: `tx` is not one of the engine's transactions; -1: failed, exception set.
int log_change(PyObject* tx, std::string_view path, PyObject* old_value, PyObject* new_value, Change kind,
               PyObject* container, PyObject* key);
// Record that the running process observed the value at `path` (or, for a container, its whole
// content). Never raises; does nothing for other transactions or when the transaction does not
// validate what it read.
void observe(PyObject* tx, std::string_view path);
// The transaction's shadow of `value` at `path`, stored in `out`, with the transaction held to
// itself meanwhile. False when `tx` is not one of the engine's transactions; throws on failure.
bool get_shadow(PyObject* tx, PyObject* value, std::string_view path, py::Ref& out);
// Throws the borrow error while an operation of `tx` is running. False when `tx` is not one of
// the engine's transactions.
bool check_idle(PyObject* tx);
// The outbox of one of the engine's process contexts; null when `target` is not one.
py::Ref context_outbox(PyObject* target);
// Does `tx` want the old value of a change? The engine's transactions log what a change wrote,
// never what it replaced; any other transaction's log_delta is given both.
bool wants_old_values(PyObject* tx);
}  // namespace native_tx

// Child paths: "p.k" (attribute form) or "p[k]" (item form); just "k" under an empty path.
std::string dotted_child(std::string_view path, std::string_view key);
std::string bracket_child(std::string_view path, std::string_view key);

// The zone of `child_path`, a child path of `proxy` built by dotted_child or bracket_child:
// the proxy's own zone when one of its segments claims one, else what the child's own segments
// claim. The same as zones::resolve_zone(child_path).
zones::ContextZone child_zone(const SupervisorProxy& proxy, std::string_view child_path) noexcept;

// May a holder of `mask` read `child_path`, whose zone is `zone`?
bool may_read(std::uint8_t mask, std::string_view child_path, zones::ContextZone zone);

// Is `value` handed out wrapped in a proxy (a dict, a list or an object with attributes)?
bool is_container(PyObject* value);
// The value under `key` of the persistent dict `pd`, borrowed, or null, for a run reading it at
// `child_path`: a plain dict the run will copy is taken into the persistent form where it lies
// (tree::find_for_run); a heavy one, which the run is handed as it is, stays as it is.
PyObject* run_child(PyObject* pd, PyObject* key, std::string_view child_path);
// `target[key]` for a run reading it at `child_path` (through run_child for a persistent dict), or
// null with the lookup's error set.
py::Ref run_item(PyObject* target, PyObject* key, std::string_view child_path);

// Wrapping rule of attribute and item reads: containers come back as child proxies whose mask
// is narrowed by the child path's zone. `item_read` decides whether a failing shadow copy raises.
py::Ref wrap_read(const SupervisorProxy& self, PyObject* value, std::string_view child_path, bool item_read);

// Wrapping rule of get/items/values/setdefault: the proxy's own mask is kept.
py::Ref wrap_result(const SupervisorProxy& self, PyObject* value, std::string_view child_path);

// A new Python proxy object; a non-null `tx` is stored in the thread slot. `zone` is the zone of
// `path` when the caller knows it already.
py::Ref make_proxy(std::string path, PyObject* target, bool read_only, PyObject* tx, bool is_shadow,
                   std::uint8_t capabilities, std::optional<zones::ContextZone> zone = std::nullopt);

// Does a read through `proxy` tell the active transaction what it observed? A read-only view of
// the state itself (not of a transaction's copy) has nothing to validate. Cheap: looks nothing up.
bool observing(const SupervisorProxy& proxy);
// Tell the active transaction that the process observed `path`, when `observing(proxy)`.
void observe(const SupervisorProxy& proxy, std::string_view path);

// Text of str(key) for building child paths.
std::string key_text(PyObject* key);

}  // namespace norva::access
