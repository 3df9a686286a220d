#include "workflow_engine.hpp"

#include "../py/compat.hpp"
#include "../py/gil_mutex.hpp"
#include "../py/object.hpp"
#include "../py/text.hpp"
#include "texts.hpp"

#include <array>
#include <exception>
#include <optional>
#include <utility>

namespace norva::flux {

namespace {

// A module from sys.modules, imported when it is not loaded yet.
py::Ref import_module(PyObject* name) {
    if (PyObject* loaded = PyImport_GetModule(name)) return py::Ref::steal(loaded);
    if (PyErr_Occurred()) throw py::error_already_set{};
    return py::check(PyImport_Import(name));
}

py::Ref call_method(PyObject* obj, PyObject* name) { return py::check(PyObject_CallMethodNoArgs(obj, name)); }

// Calls `obj.<name>()` for clean-up on an error path: whatever is pending stays pending, and an
// error of the clean-up itself is reported as unraisable rather than lost or raised in its place.
void call_quietly(PyObject* obj, PyObject* name) {
    py::KeepPendingError keep;
    PyObject* r = PyObject_CallMethodNoArgs(obj, name);
    if (r == nullptr) PyErr_WriteUnraisable(obj);
    Py_XDECREF(r);
}

// The names a condition may use besides the context, taken from the builtins module at every
// evaluation into a dict of its own, so that a condition can neither see nor leave behind anything
// else. Building that dict is the bulk of an evaluation's cost, so a template is kept and copied
// for as long as the builtins module holds the same objects: a patched builtin is seen at once.
class AllowedBuiltins {
public:
    py::Ref fresh() {
        // Conditions are evaluated on any thread: the template is checked and rebuilt under its
        // lock (no code of the user's runs meanwhile: the builtins module is read as it is).
        py::MutexLock lock(mutex_);
        if (!template_) {
            module_ = py::check(PyImport_ImportModule("builtins"));
            changes_.emplace(PyModule_GetDict(module_.get()));
            changes_->changed();
            rebuild();
        } else if (changes_->changed() && !current()) {
            rebuild();
        }
        return py::check(PyDict_Copy(template_.get()));
    }

private:
    static constexpr const char* kNames[] = {"len", "int", "float", "str", "bool", "abs", "min", "max", "sum"};
    static constexpr std::size_t kCount = std::size(kNames);

    // The module still holds the objects in the template (some other name changed).
    bool current() {
        PyObject* dict = PyModule_GetDict(module_.get());
        for (std::size_t i = 0; i < kCount; ++i) {
            py::Ref value = py::dict_get_ref(dict, names_[i].get());
            if (value.get() != values_[i].get()) return false;
        }
        return true;
    }

    void rebuild() {
        py::Ref allowed = py::check(PyDict_New());
        std::array<py::Ref, kCount> values;
        for (std::size_t i = 0; i < kCount; ++i) {
            if (!names_[i]) names_[i] = py::check(PyUnicode_InternFromString(kNames[i]));
            values[i] = py::check(PyObject_GetAttr(module_.get(), names_[i].get()));  // the usual AttributeError
            py::check_status(PyDict_SetItem(allowed.get(), names_[i].get(), values[i].get()));
        }
        py::check_status(PyDict_SetItem(allowed.get(), NORVA_ID("True"), Py_True));
        py::check_status(PyDict_SetItem(allowed.get(), NORVA_ID("False"), Py_False));
        py::check_status(PyDict_SetItem(allowed.get(), NORVA_ID("None"), Py_None));
        values_ = std::move(values);
        template_ = std::move(allowed);
    }

    py::Mutex mutex_;
    py::Ref module_;
    std::optional<py::DictChanges> changes_;
    py::Ref template_;
    std::array<py::Ref, kCount> names_;
    std::array<py::Ref, kCount> values_;
};

// One per process; never freed, like the module's types.
AllowedBuiltins& allowed_builtins() {
    static auto* allowed = new AllowedBuiltins;
    return *allowed;
}

// A condition's globals: the allowed builtins first, then the context's current contents (which
// may replace them). New for every evaluation, so nothing one evaluation assigns reaches the next
// and the context itself is never written.
py::Ref condition_globals(PyObject* ctx) {
    py::Ref globals = py::check(PyDict_New());
    py::Ref allowed = allowed_builtins().fresh();
    py::check_status(PyDict_SetItem(globals.get(), NORVA_ID("__builtins__"), allowed.get()));
    py::check_status(PyDict_Merge(globals.get(), ctx, 1));
    return globals;
}

py::Ref compile_condition(std::string_view text) {
    // The compiler reads a C string: a NUL would silently cut the condition short.
    if (text.find('\0') != std::string_view::npos) {
        throw py::error(PyExc_ValueError, texts::kNulInCondition);
    }
    const std::string source(text);
    return py::check(Py_CompileString(source.c_str(), "<string>", Py_eval_input));
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The condition of a graph edge key `if <condition>`: the rest of the key without surrounding
// whitespace, and without one pair of quotes when the whole condition is written inside them
// (`if "x > 1"`). Quotes that belong to the expression (`if status == "paid"`) stay.
std::string_view edge_condition(std::string_view key) {
    std::string_view c = key.substr(3);
    while (!c.empty() && is_space(c.front())) c.remove_prefix(1);
    while (!c.empty() && is_space(c.back())) c.remove_suffix(1);
    if (c.size() >= 2 && (c.front() == '"' || c.front() == '\'') && c.back() == c.front() &&
        c.substr(1, c.size() - 2).find(c.front()) == std::string_view::npos) {
        c = c.substr(1, c.size() - 2);
    }
    return c;
}

bool is_edge_condition(std::string_view key) { return key.size() >= 3 && key.substr(0, 3) == "if "; }

// The text of a string value (through tags), or null for anything else.
const std::string* string_of(const yaml::Node* n) {
    return n != nullptr && n->is_string() ? &n->untagged().text : nullptr;
}

// The graph's first node name.
const std::string& start_of(const yaml::Node& nodes) {
    const yaml::Node* start = nodes.find("start");
    if (start == nullptr) throw py::error(PyExc_ValueError, texts::kMissingStart);
    if (!start->is_string()) throw py::error(PyExc_ValueError, texts::kStartNotString);
    return start->untagged().text;
}

// One entry of a `next` mapping, checked before its meaning is looked at.
std::pair<const std::string*, const std::string*> edge_of(const yaml::Node& key, const yaml::Node& target) {
    if (!key.is_string()) throw py::error(PyExc_ValueError, texts::kConditionKeyNotString);
    if (!target.is_string()) throw py::error(PyExc_ValueError, texts::kTargetNotString);
    return {&key.untagged().text, &target.untagged().text};
}

// The ValueError of a faulty step: the message as it always was, and the step's position as the
// attributes `lineno` and `colno` (1-based, as json.JSONDecodeError has them) for callers that
// point at it.
[[noreturn]] void raise_step_error(const std::string& message, yaml::Mark at) {
    py::Ref text = py::str(message);
    py::Ref exc = py::check(PyObject_CallOneArg(PyExc_ValueError, text.get()));
    py::Ref line = py::check(PyLong_FromUnsignedLong(at.line));
    py::Ref column = py::check(PyLong_FromUnsignedLong(at.column));
    py::check_status(PyObject_SetAttrString(exc.get(), "lineno", line.get()));
    py::check_status(PyObject_SetAttrString(exc.get(), "colno", column.get()));
    PyErr_SetObject(PyExc_ValueError, exc.get());
    throw py::error_already_set{};
}

}  // namespace

// ---- state machine ----------------------------------------------------------------------------

const char* state_name(FsmState s) noexcept {
    switch (s) {
        case FsmState::Pending:
            return "Pending";
        case FsmState::Running:
            return "Running";
        case FsmState::WaitingIO:
            return "WaitingIO";
        case FsmState::Complete:
            return "Complete";
        case FsmState::Failed:
            return "Failed";
    }
    return "?";
}

FsmState Fsm::current() const {
    std::lock_guard lock(state_mutex_);
    return state_;
}

std::vector<FsmState> Fsm::history() const {
    std::lock_guard lock(state_mutex_);
    return history_;
}

void Fsm::add_observer(PyObject* callback) {
    py::Ref held = py::Ref::borrow(callback);
    std::lock_guard lock(observers_mutex_);
    observers_.push_back(std::move(held));
}

void Fsm::transition(FsmState next, bool debug) {
    FsmState old;
    {
        std::lock_guard lock(state_mutex_);
        old = std::exchange(state_, next);
        history_.push_back(next);
    }
    // Observers run on a copy, with no lock held: they may read the state, add observers, or run
    // for as long as they like while other threads move the machine on.
    std::vector<py::Ref> observers;
    {
        std::lock_guard lock(observers_mutex_);
        observers.reserve(observers_.size());
        for (const py::Ref& o : observers_) observers.push_back(o.copy());
    }
    if (!observers.empty()) {
        py::Ref before = state_object(old);
        py::Ref after = state_object(next);
        PyObject* args[] = {before.get(), after.get()};
        for (const py::Ref& observer : observers) {
            PyObject* r = PyObject_Vectorcall(observer.get(), args, 2, nullptr);
            if (r != nullptr) {
                Py_DECREF(r);
                continue;
            }
            // A failing observer must not stop the workflow, but Ctrl-C or exit() must not be lost.
            if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit)) {
                throw py::error_already_set{};
            }
            PyErr_Clear();
        }
    }
    if (debug) py::write_stderr(py::fmt(texts::kDebugTransition, state_name(old), state_name(next)));
}

int Fsm::traverse(visitproc visit, void* arg) const {
    // The collector runs under the interpreter lock, and no critical section above creates Python
    // objects, so the list cannot be changing now.
    for (const py::Ref& o : observers_) Py_VISIT(o.get());
    return 0;
}

void Fsm::clear() {
    std::vector<py::Ref> gone;
    {
        std::lock_guard lock(observers_mutex_);
        gone.swap(observers_);
    }
}

// ---- construction -------------------------------------------------------------------------------

WorkflowEngine WorkflowEngine::create(std::string_view yaml_config, std::uint32_t max_ops, bool debug) {
    std::vector<std::string> warnings;
    std::optional<Workflow> workflow;
    const char* failure = nullptr;
    std::string reason;
    std::optional<yaml::Mark> step_at;
    {
        // Reading the text touches no Python object (the caller keeps the str alive).
        py::AllowThreads nogil;
        try {
            workflow = parse_workflow(yaml::parse(yaml_config), warnings);
        } catch (const yaml::ParseError& e) {
            failure = texts::kInvalidYaml;
            reason = e.what();
        } catch (const StepError& e) {
            failure = texts::kParseError;
            reason = e.what();
            step_at = e.mark;
        }
    }
    for (const std::string& line : warnings) py::write_stderr(line);
    if (failure != nullptr && step_at) raise_step_error(py::fmt(failure, reason), *step_at);
    if (failure != nullptr) throw py::error(PyExc_ValueError, py::fmt(failure, reason));
    if (debug) py::write_stderr(py::fmt(texts::kDebugParsed, workflow->steps.size()));

    WorkflowEngine engine;
    engine.shared_ = std::make_unique<Shared>();
    Shared& s = *engine.shared_;
    s.workflow = std::move(*workflow);
    s.names.reserve(s.workflow.names.size());
    for (const std::string& name : s.workflow.names) s.names.push_back(py::str(name));
    s.codes.resize(s.workflow.conditions.size());
    s.graph_codes = py::check(PyDict_New());
    engine.max_ops_ = max_ops;
    engine.debug_ = debug;
    return engine;
}

// ---- execution ------------------------------------------------------------------------------------

struct WorkflowEngine::Walk {
    PyObject* ctx;
    PyObject* executor;
    // 64 bits: with max_ops at its largest a 32-bit count would wrap before it ever tripped.
    std::uint64_t ops = 0;
    py::Ref executed;
};

void WorkflowEngine::trip() const { throw py::error(PyExc_RuntimeError, py::fmt(texts::kSafetyTrip, max_ops_)); }

py::Ref WorkflowEngine::execute(PyObject* ctx, PyObject* executor) {
    Fsm& fsm = shared_->fsm;
    Walk walk{ctx, executor, 0, py::check(PyList_New(0))};
    py::Ref error = py::capture_exception([&] {
        fsm.transition(FsmState::Running, debug_);
        run(shared_->workflow.steps, walk);
    });
    if (error) {
        fsm.transition(FsmState::Failed, debug_);  // an error of its own replaces the walk's
        py::rethrow(std::move(error));
    }
    fsm.transition(FsmState::Complete, debug_);
    return std::move(walk.executed);
}

// Every step costs one operation when it is reached, and every pass of a loop one more.
// The recursion follows the nesting of the document, which the YAML reader bounds.
void WorkflowEngine::run(const std::vector<FluxStep>& steps, Walk& walk) {
    for (const FluxStep& step : steps) {
        if (++walk.ops > max_ops_) trip();
        if (debug_) py::write_stderr(py::fmt(texts::kDebugOp, walk.ops, step.debug()));
        switch (step.kind) {
            case FluxStep::Kind::Process:
                process(step, walk);
                break;
            case FluxStep::Kind::While:
                while (condition(step, walk.ctx)) {
                    if (++walk.ops > max_ops_) trip();
                    run(step.body, walk);
                }
                break;
            case FluxStep::Kind::If:
                run(condition(step, walk.ctx) ? step.body : step.orelse, walk);
                break;
            case FluxStep::Kind::Run:
                run(step.body, walk);
                break;
            case FluxStep::Kind::Parallel:
                // One executor call at a time: the branches run one after the other, in order.
                for (const FluxStep& branch : step.body) run(branch.body, walk);
                break;
            case FluxStep::Kind::Map:
                map(step, walk);
                break;
            case FluxStep::Kind::Wait:
                throw py::error(PyExc_RuntimeError, py::fmt(texts::kWaitInExecute, step.text));
        }
    }
}

// The body runs once per item of `over` (a mapping gives its (key, value) pairs), one after the
// other, with the `as` name bound to the item in the conditions; the name's earlier binding, or
// its absence, is restored afterwards, also when an item fails.
void WorkflowEngine::map(const FluxStep& step, Walk& walk) {
    py::Ref items = map_items(step, walk.ctx);
    py::Ref alias = py::str(step.alias);
    py::Ref before = py::Ref::borrow(PyDict_GetItemWithError(walk.ctx, alias.get()));
    if (!before && PyErr_Occurred()) throw py::error_already_set{};
    py::Ref error = py::capture_exception([&] {
        const Py_ssize_t n = PyList_GET_SIZE(items.get());
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::check_status(PyDict_SetItem(walk.ctx, alias.get(), PyList_GET_ITEM(items.get(), i)));
            run(step.body, walk);
        }
    });
    py::KeepPendingError keep;
    if (before) {
        if (PyDict_SetItem(walk.ctx, alias.get(), before.get()) < 0) PyErr_WriteUnraisable(walk.ctx);
    } else if (PyDict_DelItem(walk.ctx, alias.get()) < 0) {
        PyErr_Clear();  // never bound: no item was there to bind
    }
    if (error) py::rethrow(std::move(error));
}

// The items of a map's `over`, evaluated as a condition is: a list, a mapping's (key, value) pairs.
py::Ref WorkflowEngine::map_items(const FluxStep& step, PyObject* ctx) {
    py::Ref globals = condition_globals(ctx);
    trace_condition(step.text);
    py::Ref code = step_code(step);
    py::Ref value = py::check(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
    // What collections.abc calls a Mapping (a dict, a view of a state's dict) gives its pairs;
    // anything else is iterated (a list, a view of a state's list).
    bool mapping = PyDict_Check(value.get());
    if (!mapping && !PyList_Check(value.get()) && !PyTuple_Check(value.get())) {
        py::Ref abc = import_module(NORVA_ID("collections.abc"));
        py::Ref mapping_class = py::check(PyObject_GetAttrString(abc.get(), "Mapping"));
        mapping = py::check_status(PyObject_IsInstance(value.get(), mapping_class.get())) != 0;
    }
    if (mapping) {
        py::Ref pairs = py::check(PyObject_CallMethod(value.get(), "items", nullptr));
        return py::check(PySequence_List(pairs.get()));
    }
    return py::check(PySequence_List(value.get()));
}

namespace {

// asyncio.iscoroutine(result), without the call for the results that settle it at once.
bool is_coroutine(PyObject* result) {
    if (result == Py_None) return false;
    if (PyCoro_CheckExact(result)) return true;
    py::Ref asyncio = import_module(NORVA_ID("asyncio"));
    py::Ref answer = py::check(PyObject_CallMethodOneArg(asyncio.get(), NORVA_ID("iscoroutine"), result));
    return py::check_status(PyObject_IsTrue(answer.get())) != 0;
}

// The answer of a method without arguments (a loop's is_running, a future's done), as a bool.
bool asks_true(PyObject* obj, PyObject* method) {
    py::Ref answer = py::check(PyObject_CallMethodNoArgs(obj, method));
    return py::check_status(PyObject_IsTrue(answer.get())) != 0;
}

// Wait for the outcome of `coroutine` on `future` (from run_coroutine_threadsafe). The wait goes
// in short rounds, so that a loop closed meanwhile, which will never run the coroutine, ends it.
void wait_for_coroutine(PyObject* future, PyObject* loop, PyObject* coroutine) {
    py::Ref round = py::check(PyFloat_FromDouble(0.1));
    while (true) {
        py::Ref done = py::Ref::steal(PyObject_CallMethodOneArg(future, NORVA_ID("result"), round.get()));
        if (done) return;
        if (!PyErr_ExceptionMatches(PyExc_TimeoutError)) {
            // Interrupted while waiting (Ctrl-C): the process must not run on after the workflow
            // has failed. A coroutine that raised is already done, and cancel() does nothing.
            call_quietly(future, NORVA_ID("cancel"));
            throw py::error_already_set{};
        }
        py::Ref round_over = py::take_exception();
        if (asks_true(future, NORVA_ID("done"))) {
            // Done by now; the TimeoutError may even be the coroutine's own.
            py::check(PyObject_CallMethodNoArgs(future, NORVA_ID("result")));
            return;
        }
        if (asks_true(loop, NORVA_ID("is_closed"))) {
            call_quietly(coroutine, NORVA_ID("close"));
            throw py::error(PyExc_RuntimeError, texts::kLoopClosed);
        }
    }
}

}  // namespace

void WorkflowEngine::process(const FluxStep& step, Walk& walk) {
    PyObject* name = shared_->names[step.id].get();
    py::Ref result = py::check(PyObject_CallOneArg(walk.executor, name));
    if (is_coroutine(result.get())) {
        // Until the loop owns it, the coroutine is closed on every failure, so that it is not
        // left to warn that it was never awaited.
        py::Ref future;
        py::Ref loop;
        try {
            PyObject* found = PyDict_GetItemWithError(walk.ctx, NORVA_ID("_loop"));
            if (found == nullptr) {
                if (PyErr_Occurred()) throw py::error_already_set{};
                throw py::error(PyExc_RuntimeError, texts::kMissingLoop);
            }
            loop = py::Ref::borrow(found);
            py::Ref asyncio = import_module(NORVA_ID("asyncio"));
            // The walk blocks until the coroutine is done; a loop of this same thread never would be.
            PyObject* running_getter = nullptr;
            if (py::optional_attr(asyncio.get(), "_get_running_loop", &running_getter) < 0) {
                throw py::error_already_set{};
            }
            if (running_getter != nullptr) {
                py::Ref getter = py::Ref::steal(running_getter);
                py::Ref running = py::check(PyObject_CallNoArgs(getter.get()));
                if (running.get() == loop.get()) throw py::error(PyExc_RuntimeError, texts::kLoopOnThisThread);
            }
            // Nothing would ever run the coroutine on a loop that is not running.
            if (!asks_true(loop.get(), NORVA_ID("is_running")))
                throw py::error(PyExc_RuntimeError, texts::kLoopNotRunning);
            shared_->fsm.transition(FsmState::WaitingIO, debug_);
            future = py::check(PyObject_CallMethodObjArgs(asyncio.get(), NORVA_ID("run_coroutine_threadsafe"),
                                                          result.get(), loop.get(), nullptr));
        } catch (...) {
            call_quietly(result.get(), NORVA_ID("close"));
            throw;
        }
        wait_for_coroutine(future.get(), loop.get(), result.get());
        shared_->fsm.transition(FsmState::Running, debug_);
    }
    py::check_status(PyList_Append(walk.executed.get(), name));
}

// Conditions are compiled once per distinct text and the code reused; the globals are new for
// every evaluation.
void WorkflowEngine::trace_condition(std::string_view text) const {
    if (debug_) py::write_stderr(py::fmt(texts::kDebugEvaluating, text));
}

bool WorkflowEngine::end_condition(PyObject* code, PyObject* globals) const {
    py::Ref value = py::check(PyEval_EvalCode(code, globals, globals));
    const bool truth = py::check_status(PyObject_IsTrue(value.get())) != 0;
    if (debug_) py::write_stderr(py::fmt(texts::kDebugConditionResult, truth));
    return truth;
}

// The compiled code of a step's condition (or a map's `over`), compiled on first use.
py::Ref WorkflowEngine::step_code(const FluxStep& step) {
    py::Ref& slot = shared_->codes[step.id];
    if (!slot) {
        // Compiling may let other threads run (through the collector); keep the first code made.
        py::Ref made = compile_condition(step.text);
        if (!slot) slot = std::move(made);
    }
    return slot.copy();
}

bool WorkflowEngine::condition(const FluxStep& step, PyObject* ctx) {
    py::Ref globals = condition_globals(ctx);
    trace_condition(step.text);
    py::Ref code = step_code(step);
    return end_condition(code.get(), globals.get());
}

bool WorkflowEngine::graph_condition(std::string_view text, PyObject* ctx) {
    py::Ref globals = condition_globals(ctx);
    trace_condition(text);
    py::Ref key = py::str(text);
    PyObject* cache = shared_->graph_codes.get();
    py::Ref code = py::dict_get_ref(cache, key.get());
    if (!code) {
        py::Ref made = compile_condition(text);
        // Another thread may have compiled the same meanwhile: the one stored first is kept.
        py::CriticalSection section(cache);
        PyObject* kept = PyDict_SetDefault(cache, key.get(), made.get());  // borrowed, held by the section
        if (kept == nullptr) throw py::error_already_set{};
        code = py::Ref::borrow(kept);
    }
    return end_condition(code.get(), globals.get());
}

py::Ref WorkflowEngine::execute_async(PyObject* self, PyObject* ctx, PyObject* executor) {
    py::Ref asyncio = import_module(NORVA_ID("asyncio"));
    py::Ref loop = call_method(asyncio.get(), NORVA_ID("get_running_loop"));
    py::Ref copy = py::check(PyDict_Copy(ctx));
    py::check_status(PyDict_SetItem(copy.get(), NORVA_ID("_loop"), loop.get()));
    py::Ref execute = py::check(PyObject_GetAttr(self, NORVA_ID("execute")));
    py::Ref to_thread = py::check(PyObject_GetAttr(asyncio.get(), NORVA_ID("to_thread")));
    PyObject* args[] = {execute.get(), copy.get(), executor};
    return py::check(PyObject_Vectorcall(to_thread.get(), args, 3, nullptr));
}

// ---- simulation -----------------------------------------------------------------------------------

namespace {

void flatten(const std::vector<FluxStep>& steps, const std::vector<py::Ref>& names, PyObject* path) {
    for (const FluxStep& step : steps) {
        if (step.kind == FluxStep::Kind::Process) {
            py::check_status(PyList_Append(path, names[step.id].get()));
        } else if (step.kind == FluxStep::Kind::Run || step.kind == FluxStep::Kind::Map) {
            flatten(step.body, names, path);
        } else if (step.kind == FluxStep::Kind::Parallel) {
            for (const FluxStep& branch : step.body) flatten(branch.body, names, path);
        }
    }
}

}  // namespace

py::Ref WorkflowEngine::simulate(PyObject* ctx) {
    const Workflow& w = shared_->workflow;
    if (w.nodes) return simulate_graph(*w.nodes, ctx);
    py::Ref path = py::check(PyList_New(0));
    flatten(w.steps, shared_->names, path.get());
    return path;
}

py::Ref WorkflowEngine::simulate_graph(const yaml::Node& nodes, PyObject* ctx) {
    std::string current = start_of(nodes);
    py::Ref path = py::check(PyList_New(0));
    // A graph may link back to itself under conditions that never change: the path is bounded by
    // the operation budget, as executions are.
    std::uint64_t length = 0;
    for (;;) {
        if (++length > max_ops_) trip();
        py::check_status(PyList_Append(path.get(), py::str(current).get()));
        const yaml::Node* node = nodes.find(current);
        const yaml::Node* next = node != nullptr ? node->find("next") : nullptr;
        if (next == nullptr) break;
        if (const std::string* target = string_of(next)) {
            current = *target;
            continue;
        }
        if (!next->is_mapping()) break;
        const std::string* taken = nullptr;
        for (const auto& [key, value] : next->untagged().entries) {
            auto [label, target] = edge_of(key, value);
            if (*label == "else" || (is_edge_condition(*label) && graph_condition(edge_condition(*label), ctx))) {
                taken = target;
                break;
            }
        }
        if (taken == nullptr) break;
        current = *taken;
    }
    return path;
}

// ---- document -----------------------------------------------------------------------------------

namespace {

py::Ref tuple_of(std::initializer_list<PyObject*> items) {
    py::Ref t = py::check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (PyObject* item : items) PyTuple_SET_ITEM(t.get(), i++, Py_NewRef(item));
    return t;
}

const char* kind_name(yaml::Kind k) {
    switch (k) {
        case yaml::Kind::Null:
            return "null";
        case yaml::Kind::Bool:
            return "bool";
        case yaml::Kind::Int:
            return "int";
        case yaml::Kind::Float:
            return "float";
        case yaml::Kind::String:
            return "string";
        case yaml::Kind::Sequence:
            return "sequence";
        case yaml::Kind::Mapping:
            return "mapping";
        case yaml::Kind::Tagged:
            return "tagged";
    }
    return "?";
}

py::Ref mark_of(yaml::Mark m) {
    py::Ref line = py::check(PyLong_FromUnsignedLong(m.line));
    py::Ref column = py::check(PyLong_FromUnsignedLong(m.column));
    return tuple_of({line.get(), column.get()});
}

// Every step's position, in the order _outline(graph=False) lists the steps (a step, then what
// it holds: a loop's body, a branch's `then` and then its `else`, a block's steps).
void step_marks(const std::vector<FluxStep>& steps, PyObject* out) {
    for (const FluxStep& step : steps) {
        py::check_status(PyList_Append(out, mark_of(step.mark).get()));
        step_marks(step.body, out);
        step_marks(step.orelse, out);
    }
}

py::Ref keys_list(const std::vector<std::pair<std::string, yaml::Mark>>& keys) {
    return py::list_of(keys, [](const std::pair<std::string, yaml::Mark>& key) {
        return tuple_of({py::str(key.first).get(), mark_of(key.second).get()});
    });
}

// The keys of every step's mapping, in the order of step_marks (empty for a step written as a
// bare name).
void step_keys(const std::vector<FluxStep>& steps, PyObject* out) {
    for (const FluxStep& step : steps) {
        py::check_status(PyList_Append(out, keys_list(step.keys).get()));
        step_keys(step.body, out);
        step_keys(step.orelse, out);
    }
}

void set_item(PyObject* dict, const char* key, const py::Ref& value) {
    py::check_status(PyDict_SetItemString(dict, key, value.get()));
}

}  // namespace

py::Ref WorkflowEngine::document() {
    const Workflow& w = shared_->workflow;
    py::Ref doc = py::check(PyDict_New());
    set_item(doc.get(), "kind", py::str(kind_name(w.document_kind)));
    set_item(doc.get(), "keys", keys_list(w.keys));
    set_item(doc.get(), "steps", w.steps_kind ? py::str(kind_name(*w.steps_kind)) : py::none());
    py::Ref marks = py::check(PyList_New(0));
    step_marks(w.steps, marks.get());
    set_item(doc.get(), "marks", marks);
    py::Ref keys = py::check(PyList_New(0));
    step_keys(w.steps, keys.get());
    set_item(doc.get(), "step_keys", keys);
    py::Ref nodes = py::check(PyDict_New());
    py::Ref node_keys = py::check(PyDict_New());
    if (w.nodes) {
        for (const auto& [key, node] : w.nodes->untagged().entries) {
            if (key.kind != yaml::Kind::String) continue;
            py::Ref name = py::str(key.text);
            py::check_status(PyDict_SetItem(nodes.get(), name.get(), mark_of(key.mark).get()));
            std::vector<std::pair<std::string, yaml::Mark>> inner;
            for (const auto& [k, v] : node.untagged().entries) {
                const std::string* text = k.scalar_text();
                inner.emplace_back(text != nullptr ? *text : k.debug(), k.mark);
            }
            py::check_status(PyDict_SetItem(node_keys.get(), name.get(), keys_list(inner).get()));
        }
    }
    set_item(doc.get(), "nodes", nodes);
    set_item(doc.get(), "node_keys", node_keys);
    return doc;
}

// ---- outline ------------------------------------------------------------------------------------

namespace {

py::Ref outline_steps(const std::vector<FluxStep>& steps) {
    return py::list_of(steps, [](const FluxStep& step) -> py::Ref {
        switch (step.kind) {
            case FluxStep::Kind::Process:
                return tuple_of({py::str("Process").get(), py::str(step.text).get()});
            case FluxStep::Kind::While:
                return tuple_of({py::str("While").get(), py::str(step.text).get(), outline_steps(step.body).get()});
            case FluxStep::Kind::If:
                return tuple_of({py::str("If").get(), py::str(step.text).get(), outline_steps(step.body).get(),
                                 outline_steps(step.orelse).get()});
            case FluxStep::Kind::Run:
                return tuple_of({py::str("Run").get(), outline_steps(step.body).get()});
            case FluxStep::Kind::Parallel: {
                py::Ref branches = py::list_of(step.body, [](const FluxStep& b) {
                    py::Ref name = b.text.empty() ? py::none() : py::str(b.text);
                    return tuple_of({name.get(), outline_steps(b.body).get()});
                });
                return tuple_of({py::str("Parallel").get(), branches.get(), py::boolean(step.keep_going).get()});
            }
            case FluxStep::Kind::Map: {
                py::Ref limit = py::check(PyLong_FromUnsignedLong(step.limit));
                return tuple_of({py::str("Map").get(), py::str(step.text).get(), py::str(step.alias).get(),
                                 outline_steps(step.body).get(), limit.get(), py::boolean(step.keep_going).get()});
            }
            case FluxStep::Kind::Wait: {
                py::Ref prompt = step.alias.empty() ? py::none() : py::str(step.alias);
                py::Ref timeout = step.timeout > 0 ? py::check(PyFloat_FromDouble(step.timeout)) : py::none();
                return tuple_of({py::str("Wait").get(), py::str(step.text).get(), prompt.get(), timeout.get(),
                                 outline_steps(step.body).get()});
            }
        }
        return py::none();
    });
}

}  // namespace

py::Ref WorkflowEngine::outline(bool graph) {
    const Workflow& w = shared_->workflow;
    if (!graph || !w.nodes) return tuple_of({py::str("steps").get(), outline_steps(w.steps).get()});
    const yaml::Node& nodes = *w.nodes;
    py::Ref start = py::str(start_of(nodes));
    py::Ref listed = py::check(PyList_New(0));
    for (const auto& [key, node] : nodes.untagged().entries) {
        // Simulation finds nodes by plain string keys; `start` names the first one.
        if (key.kind != yaml::Kind::String || key.text == "start") continue;
        py::Ref edges = py::check(PyList_New(0));
        const yaml::Node* next = node.find("next");
        if (const std::string* target = string_of(next)) {
            py::check_status(PyList_Append(edges.get(), tuple_of({Py_None, py::str(*target).get()}).get()));
        } else if (next != nullptr && next->is_mapping()) {
            for (const auto& [k, v] : next->untagged().entries) {
                auto [label, edge_target] = edge_of(k, v);
                py::Ref shown;
                if (*label == "else") {
                    shown = py::str(*label);
                } else if (is_edge_condition(*label)) {
                    shown = py::str(edge_condition(*label));
                } else {
                    continue;  // simulation passes such entries over
                }
                py::check_status(
                    PyList_Append(edges.get(), tuple_of({shown.get(), py::str(*edge_target).get()}).get()));
            }
        }
        py::check_status(PyList_Append(listed.get(), tuple_of({py::str(key.text).get(), edges.get()}).get()));
    }
    return tuple_of({py::str("nodes").get(), start.get(), listed.get()});
}

}  // namespace norva::flux
