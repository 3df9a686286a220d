// What `import norva_core` (and `import norva_shm`) does.
//
// Importing prints the banner once, creates the exception types and registers every class and
// function in the fixed order of the table below, which is also the order of `__all__`. Nothing
// else happens at import: no thread, no file, no import of any other module (the proxy's mapping
// and sequence classes are registered with collections.abc on first use; see proxy_py.cpp).
#include "../access/context_guard_py.hpp"
#include "../access/proxy_py.hpp"
#include "../access/zones_py.hpp"
#include "../audit/audit_py.hpp"
#include "../config/config_loader_py.hpp"
#include "../engine/engine_py.hpp"
#include "../flux/workflow_engine_py.hpp"
#include "../py/object.hpp"
#include "../py/text.hpp"
#include "../shm/buffer_descriptor_py.hpp"
#include "../shm/memory_registry_py.hpp"
#include "../signals/signal_hub_py.hpp"
#include "../state/frozen_dict_py.hpp"
#include "../state/state_py.hpp"
#include "../supervisor/supervisor_core_py.hpp"
#include "../errors/exceptions.hpp"
#include "texts.hpp"

#include <cstdlib>
#include <string_view>

#ifndef NORVA_VERSION
#error "NORVA_VERSION comes from pyproject.toml through CMakeLists.txt"
#endif

namespace norva {

namespace {

namespace texts = module::texts;

// Setting a module attribute always records its name in `__all__`, creating the list on first use.
void add(PyObject* module, const char* name, PyObject* value) {
    py::Ref all = py::Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        PyErr_Clear();
        all = py::check(PyList_New(0));
        py::check_status(PyObject_SetAttrString(module, "__all__", all.get()));
    }
    py::Ref n = py::str(name);
    py::check_status(PyList_Append(all.get(), n.get()));
    py::check_status(PyObject_SetAttr(module, n.get(), value));
}

PyObject* as_object(PyTypeObject* t) { return reinterpret_cast<PyObject*>(t); }

py::Ref builtin_function(PyObject* module, PyMethodDef def) {
    auto* stored = new PyMethodDef(def);  // function objects keep pointing at it
    py::Ref modname = py::str("norva_core");
    return py::check(PyCFunction_NewEx(stored, module, modname.get()));
}

// One row per registered name, in registration order.
struct Row {
    const char* name;
    py::Ref (*make)(PyObject* module);
};

template <PyTypeObject* (*Type)()>
py::Ref type_row(PyObject*) {
    return py::Ref::borrow(as_object(Type()));
}

py::Ref exception_row(const char* name) { return py::Ref::borrow(errors::create(name)); }

py::Ref shm_submodule(PyObject*);

// The process-wide switch of the diagnostic lines, for the host package (norva.quiet()); answers
// whether they were on. Kept out of __all__: it is the host's, not an API of its own.
bool set_diagnostics(bool enabled) { return py::set_diagnostics(enabled); }

// NORVA_QUIET set to anything but "" or "0" turns the diagnostics off before the banner, which
// no call made after the import could silence.
void read_quiet_environment() {
    const char* quiet = std::getenv("NORVA_QUIET");
    if (quiet != nullptr && *quiet != '\0' && std::string_view(quiet) != "0") py::set_diagnostics(false);
}

const Row registration[] = {
    {"SupervisorCore", type_row<supervisor::supervisor_core_type>},
    {"SupervisorProxy", type_row<access::supervisor_proxy_type>},
    {"NorvaEngine", type_row<engine::norva_engine_type>},
    {"Transaction", type_row<engine::transaction_type>},
    {"OutboxCollector", type_row<engine::outbox_collector_type>},
    {"WriteTimeoutError", [](PyObject*) { return exception_row("WriteTimeoutError"); }},
    {"WorkflowEngine", type_row<flux::workflow_engine_type>},
    {"FSMState", type_row<flux::fsm_state_type>},
    {"SignalHub", type_row<signals::signal_hub_type>},
    {"SignalReceiver", type_row<signals::signal_receiver_type>},
    {"State", type_row<state::state_type>},
    {"ProcessContext", type_row<engine::process_context_type>},
    {"FrozenDict", type_row<state::frozen_dict_type>},
    {"OutboxMsg", type_row<engine::outbox_msg_type>},
    {"MetaLogEntry", type_row<state::meta_log_entry_type>},
    {"ContextError", [](PyObject*) { return exception_row("ContextError"); }},
    {"ContextGuard", type_row<access::context_guard_type>},
    {"register_physics_override",
     [](PyObject* m) { return builtin_function(m, access::zones::register_physics_override_def()); }},
    {"clear_physics_overrides",
     [](PyObject* m) { return builtin_function(m, access::zones::clear_physics_overrides_def()); }},
    {"ConfigLoader", type_row<config::config_loader_type>},
    {"SchemaViolationError", [](PyObject*) { return exception_row("SchemaViolationError"); }},
    {"AuditSystem", type_row<audit::audit_system_type>},
    {"AuditRecipe", type_row<audit::audit_recipe_type>},
    {"AuditLevel", type_row<audit::audit_level_type>},
    {"AuditLogEntry", type_row<audit::audit_log_entry_type>},
    {"AuditBlockError", [](PyObject*) { return exception_row("AuditBlockError"); }},
    {"AuditAbortError", [](PyObject*) { return exception_row("AuditAbortError"); }},
    {"AuditStopError", [](PyObject*) { return exception_row("AuditStopError"); }},
    {"AuditWarning", [](PyObject*) { return exception_row("AuditWarning"); }},
    {"ConflictManager", type_row<engine::conflict_manager_type>},
    {"RetryDecision", type_row<engine::retry_decision_type>},
    {"shm", shm_submodule},
};

py::Ref shm_submodule(PyObject*) {
    // A plain module reached as norva_core.shm; it is deliberately not entered in sys.modules.
    py::Ref shm = py::check(PyModule_New("shm"));
    py::check_status(PyObject_SetAttrString(shm.get(), "__doc__", Py_None));
    py::check_status(PyModule_AddObjectRef(shm.get(), "BufferDescriptor", as_object(shm::buffer_descriptor_type())));
    py::check_status(PyModule_AddObjectRef(shm.get(), "MemoryRegistry", as_object(shm::memory_registry_type())));
    return shm;
}

PyModuleDef core_def = {
    PyModuleDef_HEAD_INIT,
    "norva_core",
    texts::kCoreModuleDoc,
    0,  // no per-module state: a repeated import calls the init entry, which returns the same module
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyModuleDef shm_def = {
    PyModuleDef_HEAD_INIT, "norva_shm", texts::kShmModuleDoc, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The types, the interned names and the module objects are process-wide singletons, made once
// and bound to the interpreter that makes them, so only the main interpreter may. Which
// interpreter asks first decides nothing: a subinterpreter can import before the main one does
// (3.11 and 3.12 run the init entry in the subinterpreter itself), and is refused before
// anything is created, leaving the main interpreter's import to work whenever it comes.
void check_interpreter(const char* module) {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_Format(PyExc_ImportError, texts::kNoSubinterpreters, module);
        throw py::error_already_set{};
    }
}

// On an interpreter built without the GIL, the module says it needs none (else importing it turns
// the GIL back on): its shared native state follows the model in py/sync.hpp.
void declare_free_threading([[maybe_unused]] PyObject* m) {
#ifdef Py_GIL_DISABLED
    py::check_status(PyUnstable_Module_SetGIL(m, Py_MOD_GIL_NOT_USED));
#endif
}

PyObject* init_core() {
    static PyObject* module = nullptr;
    check_interpreter("norva_core");
    if (module != nullptr) return py::Ref::borrow(module).release();
    py::Ref m = py::check(PyModule_Create(&core_def));
    declare_free_threading(m.get());
    read_quiet_environment();
    py::write_diagnostic(py::fmt(texts::kBanner, NORVA_VERSION));
    for (const Row& row : registration) {
        py::Ref value = row.make(m.get());
        add(m.get(), row.name, value.get());
    }
    py::Ref quiet_switch = builtin_function(
        m.get(), py::function<set_diagnostics>("_set_diagnostics(enabled)", texts::kSetDiagnosticsDoc));
    py::check_status(PyModule_AddObjectRef(m.get(), "_set_diagnostics", quiet_switch.get()));
    engine::outbox_type();  // a class of the module that is reached only through its instances
    // What pickle calls to rebuild a State: a private name, outside __all__.
    py::Ref restore_state = builtin_function(m.get(), state::restore_state_def());
    py::check_status(PyObject_SetAttrString(m.get(), "_restore_state", restore_state.get()));
    module = m.release();  // kept for the life of the process
    return py::Ref::borrow(module).release();
}

PyObject* init_shm() {
    static PyObject* module = nullptr;
    check_interpreter("norva_shm");
    if (module != nullptr) return py::Ref::borrow(module).release();
    py::Ref m = py::check(PyModule_Create(&shm_def));
    declare_free_threading(m.get());
    py::check_status(PyModule_AddObjectRef(m.get(), "BufferDescriptor", as_object(shm::buffer_descriptor_type())));
    module = m.release();
    return py::Ref::borrow(module).release();
}

}  // namespace

}  // namespace norva

PyMODINIT_FUNC PyInit_norva_core(void) {
    return py::guarded([] { return norva::init_core(); });
}

// The second module lives in this same file: norva_shm's own tiny library only links to this one,
// so the loader finds this entry here and both modules share one BufferDescriptor type.
PyMODINIT_FUNC PyInit_norva_shm(void) {
    return py::guarded([] { return norva::init_shm(); });
}
