// What `import norva_core` (and `import norva_shm`) does.
//
// Both modules use multi-phase initialisation: the init entry returns the module's definition, and
// the interpreter makes a module object and runs its exec slot. The first exec of the process
// prints the banner once, creates the exception types and the classes, and makes the functions;
// every exec (a later import after the module was taken out of sys.modules makes a new module
// object) then publishes those same objects in the fixed order of the table below, which is also
// the order of `__all__`, and keeps a reference to each in the module's state. Nothing else
// happens at import: no thread, no file, no import of any other module (the proxy's mapping and
// sequence classes are registered with collections.abc on first use; see proxy_py.cpp).
//
// The objects are process-wide because the module runs in one interpreter only: types and
// exception types are bound to the interpreter that makes them, so every other interpreter is
// refused. The module declares that it needs no GIL (its shared native state follows the model in
// py/sync.hpp), and, where the interpreter asks, that it cannot be loaded in a second interpreter.
#include "../access/context_guard_py.hpp"
#include "../access/proxy.hpp"
#include "../access/proxy_py.hpp"
#include "../access/zones_py.hpp"
#include "../audit/audit_py.hpp"
#include "../checksum/checksum_py.hpp"
#include "../json/members_py.hpp"
#include "../config/config_loader_py.hpp"
#include "../engine/engine_py.hpp"
#include "../flux/workflow_engine_py.hpp"
#include "../py/object.hpp"
#include "../py/sync.hpp"
#include "../py/text.hpp"
#include "../shm/buffer_descriptor_py.hpp"
#include "../shm/memory_registry_py.hpp"
#include "../signals/signal_hub_py.hpp"
#include "../state/frozen_dict_py.hpp"
#include "../state/state_py.hpp"
#include "../supervisor/supervisor_core_py.hpp"
#include "../errors/exceptions.hpp"
#include "texts.hpp"

#include <array>
#include <cstdlib>
#include <string_view>

#ifndef NORVA_VERSION
#error "NORVA_VERSION comes from pyproject.toml through CMakeLists.txt"
#endif

namespace norva {

namespace {

namespace texts = module::texts;

PyObject* as_object(PyTypeObject* t) { return reinterpret_cast<PyObject*>(t); }

// A function of the module, made once per process. It is bound to no module object (its
// `__self__` is None): every module object of the process publishes the same one.
py::Ref builtin_function(PyMethodDef def) {
    auto* stored = new PyMethodDef(def);  // function objects keep pointing at it
    py::Ref modname = py::str("norva_core");
    return py::check(PyCFunction_NewEx(stored, nullptr, modname.get()));
}

template <PyTypeObject* (*Type)()>
py::Ref type_row() {
    return py::Ref::borrow(as_object(Type()));
}

py::Ref exception_row(const char* name) { return py::Ref::borrow(errors::create(name)); }

// The process-wide switch of the diagnostic lines, for the host package (norva.quiet()); answers
// whether they were on. Kept out of __all__: it is the host's, not an API of its own.
bool set_diagnostics(bool enabled) { return py::set_diagnostics(enabled); }

// The host package hands over its context variable (norva.guards._current_tx) once, when that
// module is imported; None withdraws it. Answers the variable handed over before, or None. Kept
// out of __all__ like the switch above.
py::Ref set_host_variable(PyObject* variable) {
    if (variable != Py_None && !PyContextVar_CheckExact(variable))
        throw py::error(PyExc_TypeError, py::fmt(texts::kHostVariableType, Py_TYPE(variable)->tp_name));
    PyObject* before = access::hand_over_host_variable(variable == Py_None ? nullptr : variable);
    return py::Ref::borrow(before != nullptr ? before : Py_None);
}

// NORVA_QUIET set to anything but "" or "0" turns the diagnostics off before the banner, which
// no call made after the import could silence.
void read_quiet_environment() {
    const char* quiet = std::getenv("NORVA_QUIET");
    if (quiet != nullptr && *quiet != '\0' && std::string_view(quiet) != "0") py::set_diagnostics(false);
}

py::Ref shm_submodule() {
    // A plain module reached as norva_core.shm; it is deliberately not entered in sys.modules.
    py::Ref shm = py::check(PyModule_New("shm"));
    py::check_status(PyObject_SetAttrString(shm.get(), "__doc__", Py_None));
    py::check_status(PyModule_AddObjectRef(shm.get(), "BufferDescriptor", as_object(shm::buffer_descriptor_type())));
    py::check_status(PyModule_AddObjectRef(shm.get(), "MemoryRegistry", as_object(shm::memory_registry_type())));
    return shm;
}

// One row per published name, in publication order; the private rows (a leading underscore) are
// left out of __all__.
struct Row {
    const char* name;
    py::Ref (*make)();
};

const Row registration[] = {
    {"SupervisorCore", type_row<supervisor::supervisor_core_type>},
    {"SupervisorProxy", type_row<access::supervisor_proxy_type>},
    {"NorvaEngine", type_row<engine::norva_engine_type>},
    {"Transaction", type_row<engine::transaction_type>},
    {"OutboxCollector", type_row<engine::outbox_collector_type>},
    {"WriteTimeoutError", [] { return exception_row("WriteTimeoutError"); }},
    {"WorkflowEngine", type_row<flux::workflow_engine_type>},
    {"FSMState", type_row<flux::fsm_state_type>},
    {"SignalHub", type_row<signals::signal_hub_type>},
    {"SignalReceiver", type_row<signals::signal_receiver_type>},
    {"State", type_row<state::state_type>},
    {"ProcessContext", type_row<engine::process_context_type>},
    {"FrozenDict", type_row<state::frozen_dict_type>},
    {"OutboxMsg", type_row<engine::outbox_msg_type>},
    {"MetaLogEntry", type_row<state::meta_log_entry_type>},
    {"ContextError", [] { return exception_row("ContextError"); }},
    {"ContextGuard", type_row<access::context_guard_type>},
    {"register_physics_override", [] { return builtin_function(access::zones::register_physics_override_def()); }},
    {"clear_physics_overrides", [] { return builtin_function(access::zones::clear_physics_overrides_def()); }},
    {"ConfigLoader", type_row<config::config_loader_type>},
    {"SchemaViolationError", [] { return exception_row("SchemaViolationError"); }},
    {"AuditSystem", type_row<audit::audit_system_type>},
    {"AuditRecipe", type_row<audit::audit_recipe_type>},
    {"AuditLevel", type_row<audit::audit_level_type>},
    {"AuditLogEntry", type_row<audit::audit_log_entry_type>},
    {"AuditBlockError", [] { return exception_row("AuditBlockError"); }},
    {"AuditAbortError", [] { return exception_row("AuditAbortError"); }},
    {"AuditStopError", [] { return exception_row("AuditStopError"); }},
    {"AuditWarning", [] { return exception_row("AuditWarning"); }},
    {"ConflictManager", type_row<engine::conflict_manager_type>},
    {"RetryDecision", type_row<engine::retry_decision_type>},
    {"shm", shm_submodule},
    {"_set_diagnostics",
     [] {
         return builtin_function(py::function<set_diagnostics>("_set_diagnostics(enabled)", texts::kSetDiagnosticsDoc));
     }},
    {"_set_host_variable",
     [] {
         return builtin_function(
             py::function<set_host_variable>("_set_host_variable(variable)", texts::kSetHostVariableDoc));
     }},
    // What pickle calls to rebuild a State.
    {"_restore_state", [] { return builtin_function(state::restore_state_def()); }},
    // The checksum of every version the store reads (norva.store.sql.version_sum).
    {"_version_sum", [] { return builtin_function(checksum::version_sum_def()); }},
    // A few keys of a stored snapshot, read without decoding the rest (norva.store.between).
    {"_json_members", [] { return builtin_function(json::json_members_def()); }},
};

constexpr std::size_t kPublished = std::size(registration);

// What a module object of norva_core owns: a reference to each object it publishes and one to the
// list of objects the module made on first use and keeps (py::kept_objects: modules it imports,
// types it looks up), so that the collector sees them from the module and a module object that
// goes away gives its share back. What the lower layers need of the higher ones is joined by the
// linker (access::native_tx), not registered here.
struct ModuleState {
    PyObject* published[kPublished];
    PyObject* kept;
};

ModuleState& state_of(PyObject* module) { return *static_cast<ModuleState*>(PyModule_GetState(module)); }

int traverse_state(PyObject* module, visitproc visit, void* arg) {
    for (PyObject* object : state_of(module).published) Py_VISIT(object);
    Py_VISIT(state_of(module).kept);
    return 0;
}

int clear_state(PyObject* module) {
    for (PyObject*& object : state_of(module).published) Py_CLEAR(object);
    Py_CLEAR(state_of(module).kept);
    return 0;
}

void free_state(void* module) { clear_state(static_cast<PyObject*>(module)); }

// Only the main interpreter may run the module (see the top of this file). Which interpreter asks
// first decides nothing: a subinterpreter can import before the main one does, and is refused
// before anything is created, leaving the main interpreter's import to work whenever it comes.
void check_interpreter(const char* module) {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_Format(PyExc_ImportError, texts::kNoSubinterpreters, module);
        throw py::error_already_set{};
    }
}

// The objects every module object publishes, made by the first exec of the process (imports run
// one at a time per module, under the import system's lock for it).
const std::array<PyObject*, kPublished>& published_objects() {
    static std::array<PyObject*, kPublished> objects{};
    static bool made = false, announced = false;
    if (made) return objects;
    if (!announced) {
        read_quiet_environment();
        py::write_diagnostic(py::fmt(texts::kBanner, NORVA_VERSION));
        announced = true;
    }
    for (std::size_t i = 0; i < kPublished; ++i) {
        if (objects[i] == nullptr) objects[i] = registration[i].make().release();  // kept for the process
    }
    engine::outbox_type();  // a class of the module that is reached only through its instances
    made = true;
    return objects;
}

void exec_core(PyObject* m) {
    check_interpreter("norva_core");
    const auto& objects = published_objects();
    py::Ref all = py::check(PyList_New(0));
    ModuleState& state = state_of(m);
    for (std::size_t i = 0; i < kPublished; ++i) {
        const char* name = registration[i].name;
        py::check_status(PyObject_SetAttrString(m, name, objects[i]));
        if (name[0] != '_') {
            py::Ref text = py::str(name);
            py::check_status(PyList_Append(all.get(), text.get()));
        }
        Py_XSETREF(state.published[i], Py_NewRef(objects[i]));
    }
    py::check_status(PyObject_SetAttrString(m, "__all__", all.get()));
    // Made by the first exec, before any other thread can ask for it.
    Py_XSETREF(state.kept, Py_NewRef(py::kept_objects()));
}

void exec_shm(PyObject* m) {
    check_interpreter("norva_shm");
    py::check_status(PyModule_AddObjectRef(m, "BufferDescriptor", as_object(shm::buffer_descriptor_type())));
}

template <void (*Exec)(PyObject*)>
int exec_slot(PyObject* m) {
    return py::guarded(-1, [&] {
        Exec(m);
        return 0;
    });
}

template <void (*Exec)(PyObject*)>
std::array<PyModuleDef_Slot, 4> slots() {
    return {{
        {Py_mod_exec, reinterpret_cast<void*>(&exec_slot<Exec>)},
#if PY_VERSION_HEX >= 0x030C0000
        {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#if PY_VERSION_HEX >= 0x030D0000
        {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
        {0, nullptr},
    }};
}

auto core_slots = slots<exec_core>();
auto shm_slots = slots<exec_shm>();

PyModuleDef core_def = {
    PyModuleDef_HEAD_INIT, "norva_core",   texts::kCoreModuleDoc, sizeof(ModuleState), nullptr,
    core_slots.data(),     traverse_state, clear_state,           free_state,
};

PyModuleDef shm_def = {
    PyModuleDef_HEAD_INIT, "norva_shm", texts::kShmModuleDoc, 0, nullptr, shm_slots.data(), nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace norva

PyMODINIT_FUNC PyInit_norva_core(void) { return PyModuleDef_Init(&norva::core_def); }

// The second module lives in this same file: norva_shm's own tiny library only links to this one,
// so the loader finds this entry here and both modules share one BufferDescriptor type.
PyMODINIT_FUNC PyInit_norva_shm(void) { return PyModuleDef_Init(&norva::shm_def); }
