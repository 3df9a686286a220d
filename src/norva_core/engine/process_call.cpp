#include "process_call.hpp"
#include "texts.hpp"

#include "../py/compat.hpp"

#include <ctime>

namespace norva::engine {

namespace {

// Modules and types looked up once, like every object the module keeps (main interpreter only).
PyObject* imported(const char* name, PyObject*& slot) {
    if (slot == nullptr) slot = py::check(PyImport_ImportModule(name)).release();
    return slot;
}

PyObject* inspect_module() {
    static PyObject* module = nullptr;
    return imported("inspect", module);
}

PyTypeObject* partial_type() {
    static PyObject* functools = nullptr;
    static PyObject* type = nullptr;
    if (type == nullptr) {
        py::Ref t = py::check(PyObject_GetAttrString(imported("functools", functools), "partial"));
        if (!PyType_Check(t.get())) throw py::error(PyExc_TypeError, texts::kPartialNotAClass);
        type = t.release();
    }
    return reinterpret_cast<PyTypeObject*>(type);
}

// The type of bound slot wrappers (`(1).__add__`), whose instances are never coroutine functions.
PyTypeObject* method_wrapper_type() {
    static PyTypeObject* type = nullptr;
    if (type == nullptr) {
        py::Ref bound = py::check(PyObject_GetAttrString(Py_None, "__repr__"));
        type = Py_TYPE(bound.get());
        Py_INCREF(type);
    }
    return type;
}

bool ask_inspect(PyObject* f) {
    py::Ref answer = py::check(PyObject_CallMethodOneArg(inspect_module(), NORVA_ID("iscoroutinefunction"), f));
    return py::check_status(PyObject_IsTrue(answer.get())) == 1;
}

// Does `obj` have the attribute (as getattr would find it)?
bool has(PyObject* obj, PyObject* name) {
    PyObject* out = nullptr;
    const int found = py::check_status(py::optional_attr(obj, name, &out));
    Py_XDECREF(out);
    return found == 1;
}

// Attributes through which inspect's answer may differ from the code object's flags: a mark of
// inspect.markcoroutinefunction (3.12 on) and a partialmethod being unwrapped (3.13 on).
bool may_be_marked(PyObject* obj) {
#if PY_VERSION_HEX >= 0x030D0000
    if (has(obj, NORVA_ID("__partialmethod__"))) return true;
#endif
#if PY_VERSION_HEX >= 0x030C0000
    if (has(obj, NORVA_ID("_is_coroutine_marker"))) return true;
#endif
    (void)obj;
    return false;
}

// Objects that inspect never takes for coroutine functions: no code object and no attributes
// (builtin functions and methods, bound slot wrappers).
bool never_coroutine_function(PyObject* obj) {
    return PyCFunction_Check(obj) || Py_IS_TYPE(obj, method_wrapper_type());
}

}  // namespace

bool is_coroutine_function(PyObject* f) {
    // inspect unwraps bound methods, then partials, and reads the flags of the function it finds.
    if (may_be_marked(f)) return ask_inspect(f);
    py::Ref held;  // what a partial wraps is kept alive while it is looked at
    PyObject* cur = f;
    while (PyMethod_Check(cur)) cur = PyMethod_GET_FUNCTION(cur);
    while (PyObject_TypeCheck(cur, partial_type())) {
        if (may_be_marked(cur)) return ask_inspect(f);
        held = py::check(PyObject_GetAttr(cur, NORVA_ID("func")));
        cur = held.get();
    }
    if (!PyFunction_Check(cur)) return never_coroutine_function(cur) ? false : ask_inspect(f);
    const auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(cur));
    if (code->co_flags & CO_COROUTINE) return true;
    return may_be_marked(cur) ? ask_inspect(f) : false;
}

ProcessKind process_kind(PyObject* func) {
    if (is_coroutine_function(func)) return ProcessKind::Coroutine;
    // getattr(func, "__call__", None); bound methods and builtins answer with their type's slot
    // wrapper, whatever they wrap.
    if (PyMethod_Check(func) || PyCFunction_Check(func)) return ProcessKind::Plain;
    PyObject* call = nullptr;
    if (py::check_status(py::optional_attr(func, NORVA_ID("__call__"), &call)) == 0) call = Py_NewRef(Py_None);
    py::Ref held = py::Ref::steal(call);
    return is_coroutine_function(call) ? ProcessKind::AsyncCall : ProcessKind::Plain;
}

double monotonic_now() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

bool first_step(PyObject* coroutine, py::Ref& out) {
    PyObject* value = nullptr;
    const PySendResult r = PyIter_Send(coroutine, Py_None, &value);
    if (r == PYGEN_ERROR) throw py::error_already_set{};
    out = py::Ref::steal(value);
    return r == PYGEN_RETURN;
}

}  // namespace norva::engine
