/*
 * Creates the extension's exception types lazily from one fixed table and stores each in its
 * global slot, so every raiser shares one type object. create finds the row by its short name,
 * builds the type on the first request under its printed qualified name and base class, and
 * returns the cached pointer afterwards. ConflictError obtains its base through
 * create("ContextError"), so asking for it builds ContextError first when needed. Failures raise
 * SystemError and throw error_already_set.
 */
#include "exceptions.hpp"

#include "texts.hpp"

#include <cstring>

namespace norva::errors {

PyObject* WriteTimeoutError = nullptr;
PyObject* ContextError = nullptr;
PyObject* SchemaViolationError = nullptr;
PyObject* AuditBlockError = nullptr;
PyObject* AuditAbortError = nullptr;
PyObject* AuditStopError = nullptr;
PyObject* AuditWarning = nullptr;
PyObject* ConflictError = nullptr;

namespace {

struct Row {
    const char* short_name;
    const char* qualified;  // where the type says it lives when printed
    PyObject** slot;
    // The base is a function rather than a pointer so that it is read at creation time, after the
    // interpreter is up, and so that one row can name another row's type as its base.
    PyObject* (*base)();
};

// ContextError and SchemaViolationError belong to this module but present themselves as part of
// the host package, where its users import them from.
const Row rows[] = {
    {"WriteTimeoutError", "norva_core.WriteTimeoutError", &WriteTimeoutError, [] { return PyExc_TimeoutError; }},
    {"ContextError", "norva.structures.ContextError", &ContextError, [] { return PyExc_Exception; }},
    {"SchemaViolationError", "norva.config.SchemaViolationError", &SchemaViolationError,
     [] { return PyExc_Exception; }},
    {"AuditBlockError", "norva_core.AuditBlockError", &AuditBlockError, [] { return PyExc_RuntimeError; }},
    {"AuditAbortError", "norva_core.AuditAbortError", &AuditAbortError, [] { return PyExc_RuntimeError; }},
    {"AuditStopError", "norva_core.AuditStopError", &AuditStopError, [] { return PyExc_RuntimeError; }},
    {"AuditWarning", "norva_core.AuditWarning", &AuditWarning, [] { return PyExc_UserWarning; }},
    {"ConflictError", "norva.ConflictError", &ConflictError, [] { return create("ContextError"); }},
};

}  // namespace

PyObject* create(const char* short_name) {
    for (const Row& row : rows) {
        if (std::strcmp(row.short_name, short_name) != 0) continue;
        if (*row.slot == nullptr) {
            PyObject* type = PyErr_NewExceptionWithDoc(row.qualified, nullptr, row.base(), nullptr);
            if (type == nullptr) {
                // The creation error is replaced by a SystemError with the fixed contract text.
                PyErr_Clear();
                PyErr_SetString(PyExc_SystemError, texts::kTypeCreationFailed);
                throw py::error_already_set{};
            }
            *row.slot = type;
        }
        // The slot keeps the sole reference, so later calls return the same object and nothing
        // releases it.
        return *row.slot;
    }
    // A name that is not in the table raises SystemError and throws, so it is a programming error
    // rather than a missing attribute.
    PyErr_Format(PyExc_SystemError, "unknown exception type %s", short_name);
    throw py::error_already_set{};
}

}  // namespace norva::errors
