#include "process_call.hpp"
#include "engine.hpp"
#include "process_context.hpp"
#include "texts.hpp"
#include "transaction.hpp"

#include "../py/borrow.hpp"
#include "../py/boundary.hpp"
#include "../py/compat.hpp"

namespace norva::engine {

namespace {

// Modules and types looked up once, like every object the module keeps (main interpreter only).
PyObject* imported(const char* name, py::OnceObject& slot) {
    return slot.get([name] { return py::check(PyImport_ImportModule(name)); });
}

PyObject* inspect_module() {
    static py::OnceObject module;
    return imported("inspect", module);
}

PyTypeObject* partial_type() {
    static py::OnceObject functools;
    static py::OnceObject type;
    return reinterpret_cast<PyTypeObject*>(type.get([] {
        py::Ref t = py::check(PyObject_GetAttrString(imported("functools", functools), "partial"));
        if (!PyType_Check(t.get())) throw py::error(PyExc_TypeError, texts::kPartialNotAClass);
        return t;
    }));
}

// The type of bound slot wrappers (`(1).__add__`), whose instances are never coroutine functions.
PyTypeObject* method_wrapper_type() {
    static py::OnceObject type;
    return reinterpret_cast<PyTypeObject*>(type.get([] {
        py::Ref bound = py::check(PyObject_GetAttrString(Py_None, "__repr__"));
        return py::Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(bound.get())));
    }));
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

bool first_step(PyObject* coroutine, py::Ref& out) {
    PyObject* value = nullptr;
    const PySendResult r = py::call_out([&] { return PyIter_Send(coroutine, Py_None, &value); });
    if (r == PYGEN_ERROR) throw py::error_already_set{};
    out = py::Ref::steal(value);
    return r == PYGEN_RETURN;
}

namespace {

// `raised` propagates instead of `pending`, which becomes its context, as when a `finally` block
// raises while an exception propagates.
[[noreturn]] void raise_chained(py::Ref raised, py::Ref pending) {
    if (!raised) py::rethrow(std::move(pending));
    PyException_SetContext(raised.get(), pending.release());
    py::rethrow(std::move(raised));
}

// `var.reset(token)` on the way out of a failed attempt: `failure` propagates, or what the reset
// raised with `failure` as its context.
[[noreturn]] void reset_and_raise(PyObject* var, PyObject* token, py::Ref failure) {
    raise_chained(py::capture_exception([&] { py::check_status(PyContextVar_Reset(var, token)); }), std::move(failure));
}

bool is_awaitable(PyObject* value) {
    py::Ref answer = py::check(PyObject_CallMethodOneArg(inspect_module(), NORVA_ID("isawaitable"), value));
    return py::check_status(PyObject_IsTrue(answer.get())) == 1;
}

}  // namespace

py::Ref run_attempt(PyObject* engine, PyObject* func, std::string name, std::uint64_t write_timeout_ms,
                    std::string_view isolation, PyObject* var) {
    py::Ref tx_obj = py::wrap(Transaction::create(py::Ref::borrow(engine), write_timeout_ms));
    Transaction& tx = py::native<Transaction>(tx_obj.get());
    py::BorrowFlag& flag = py::as_object<Transaction>(tx_obj.get())->borrow;
    tx.set_isolation(isolation, std::move(name));
    py::Ref token = py::check(PyContextVar_Set(var, tx_obj.get()));
    if (py::Ref failure = py::capture_exception([&] {
            py::ExclusiveBorrow entering(flag);
            tx.enter();
        }))
        reset_and_raise(var, token.get(), std::move(failure));

    py::Ref coroutine, value;
    bool finished = false;
    if (py::Ref failure = py::capture_exception([&] {
            // No borrow of the engine is held: the process runs meanwhile and may use the engine.
            auto [state, seq] = py::native<NorvaEngine>(engine).snapshot();
            tx.bind_snapshot(state.get(), seq);
            py::Ref context = new_process_context(state.get(), tx_obj.get());
            py::Ref result = py::check(py::call_out([&] { return PyObject_CallOneArg(func, context.get()); }));
            if (PyCoro_CheckExact(result.get())) {
                finished = first_step(result.get(), value);
                if (!finished) coroutine = std::move(result);
            } else {
                value = std::move(result);
                finished = true;
            }
            // An awaitable result is awaited by the caller before the exit.
            if (finished && value.get() != Py_None && is_awaitable(value.get())) finished = false;
        })) {
        // The exit of a run that raised: nothing is committed.
        py::Ref raised = py::capture_exception([&] {
            py::SharedBorrow exiting(flag);
            tx.exit(false);
        });
        if (raised) {
            PyException_SetContext(raised.get(), failure.release());
            failure = std::move(raised);
        }
        reset_and_raise(var, token.get(), std::move(failure));
    }
    if (!finished) {
        // When the attempt began, on time.monotonic()'s clock (steady_clock's on this platform):
        // the deadline of a run that goes on is counted from there.
        py::Ref begun =
            py::check(PyFloat_FromDouble(std::chrono::duration<double>(tx.start->time_since_epoch()).count()));
        PyObject* step = coroutine ? coroutine.get() : Py_None;
        return py::check(PyTuple_Pack(5, tx_obj.get(), token.get(), step, value.get(), begun.get()));
    }
    if (py::Ref failure = py::capture_exception([&] {
            py::SharedBorrow exiting(flag);
            tx.exit(true);
        }))
        reset_and_raise(var, token.get(), std::move(failure));
    py::check_status(PyContextVar_Reset(var, token.get()));
    return py::check(PyTuple_Pack(5, Py_None, Py_None, Py_None, value.get(), Py_None));
}

}  // namespace norva::engine
