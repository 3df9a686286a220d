// Python faces of WorkflowEngine and FSMState.
#include "workflow_engine_py.hpp"

#include "workflow_engine.hpp"

namespace norva::flux {

namespace {

// ---- FSMState ---------------------------------------------------------------------------------

struct StateValue {
    static constexpr bool holds_no_objects = true;
    FsmState state;
    std::string repr() const { return std::string("FSMState.") + state_name(state); }
};

constexpr FsmState kStates[] = {FsmState::Pending, FsmState::Running, FsmState::WaitingIO, FsmState::Complete,
                                FsmState::Failed};

// One object per state, made with the class: states are values, so sharing them costs nothing.
PyObject* state_objects[std::size(kStates)] = {};

long number(const StateValue& s) { return static_cast<long>(s.state); }

// Equal to another state or to an integer of the same number; no ordering.
py::Ref state_richcompare(StateValue& self, PyObject* other, int op) {
    if (op != Py_EQ && op != Py_NE) return py::Ref::borrow(Py_NotImplemented);
    bool equal;
    if (py::is_instance<StateValue>(other)) {
        equal = number(self) == number(py::native<StateValue>(other));
    } else if (PyLong_Check(other)) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(other, &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set{};
        equal = overflow == 0 && v == number(self);
    } else {
        return py::Ref::borrow(Py_NotImplemented);
    }
    return py::boolean(equal == (op == Py_EQ));
}

// Equal states hash alike, and like the integers they equal.
long state_hash(StateValue& self) { return number(self); }

long state_int(StateValue& self) { return number(self); }

// ---- WorkflowEngine ---------------------------------------------------------------------------

WorkflowEngine make(std::string_view yaml_config, std::uint32_t max_ops, bool debug) {
    return WorkflowEngine::create(yaml_config, max_ops, debug);
}

py::Ref execute(WorkflowEngine& self, py::Dict ctx, PyObject* executor) { return self.execute(ctx.obj, executor); }

py::Ref execute_async(py::Instance<WorkflowEngine> self, py::Dict ctx, PyObject* executor) {
    return self->execute_async(self.obj, ctx.obj, executor);
}

void add_state_observer(WorkflowEngine& self, PyObject* callback) { self.fsm().add_observer(callback); }

py::Ref simulate(WorkflowEngine& self, py::Dict ctx) { return self.simulate(ctx.obj); }

py::Ref outline(WorkflowEngine& self, bool graph) { return self.outline(graph); }

py::Ref fsm_state(WorkflowEngine& self) { return state_object(self.fsm().current()); }

py::Ref state_history(WorkflowEngine& self) { return py::list_of(self.fsm().history(), state_object); }

}  // namespace

py::Ref state_object(FsmState s) {
    fsm_state_type();
    return py::Ref::borrow(state_objects[static_cast<std::size_t>(s)]);
}

PyTypeObject* fsm_state_type() {
    if (py::Class<StateValue>::type != nullptr) return py::Class<StateValue>::type;
    PyTypeObject* tp = py::define_class<StateValue>({
        .name = "norva_core.FSMState",
        .doc =
            "FSM State for Workflow execution tracking.\nSupports: Pending -> Running -> WaitingIO -> Complete/Failed",
        .slots =
            {
                // States are constants: no borrow to take.
                py::repr_slot<StateValue, py::Access::None>(),
                py::slot<Py_tp_richcompare, state_richcompare, py::Access::None>(),
                py::slot<Py_tp_hash, state_hash, py::Access::None>(),
                py::slot<Py_nb_int, state_int, py::Access::None>(),
            },
    });
    // The values become class attributes; the class is immutable once they are in place.
    for (FsmState s : kStates) {
        py::Ref obj = py::wrap(StateValue{s});
        py::check_status(PyDict_SetItemString(tp->tp_dict, state_name(s), obj.get()));
        state_objects[static_cast<std::size_t>(s)] = obj.release();
    }
    PyType_Modified(tp);
    return tp;
}

PyTypeObject* workflow_engine_type() {
    return py::define_class<WorkflowEngine, make>({
        .name = "WorkflowEngine",
        .signature = "(yaml_config, max_ops=10000, debug=False)",
        .subclassable = true,
        .methods =
            {
                py::method<execute>(
                    "execute($self, ctx, executor)",
                    "Execute the workflow using the provided executor callback.\n"
                    "\n"
                    "Args:\n"
                    "    ctx: Context for condition evaluation (e.g., {\"domain\": ..., \"global\": ...})\n"
                    "    executor: Callable that executes a process by name\n"
                    "\n"
                    "Returns:\n"
                    "    List of executed process names (for debugging/logging)"),
                py::method<execute_async>(
                    "execute_async($self, ctx, executor)",
                    "Execute the workflow asynchronously.\n"
                    "Wraps the synchronous execution in a thread (asyncio.to_thread) to avoid blocking the event "
                    "loop.\n"
                    "Handles FSM state transitions correctly for async steps by blocking the worker thread."),
                py::method<add_state_observer>("add_state_observer($self, callback)",
                                               "Add an observer callback for state changes.\n"
                                               "Callback signature: (old_state, new_state) -> None"),
                py::method<simulate>("simulate($self, ctx)",
                                     "Legacy method for backward compatibility with existing tests.\n"
                                     "Returns the simulated execution path without actually executing."),
                py::method<outline>("_outline($self, graph=True)",
                                    "Internal: the shape of the workflow, for drawing it: the `nodes` graph when\n"
                                    "there is one and `graph` is true, otherwise the steps.\n"
                                    "(\"steps\", [(\"Process\", name) | (\"While\", condition, steps) |\n"
                                    "(\"If\", condition, then_steps, else_steps) | (\"Run\", steps), ...]) or\n"
                                    "(\"nodes\", start, [(name, [(condition | \"else\" | None, target), ...]), ...])."),
            },
        .properties =
            {
                py::property<fsm_state>("fsm_state", "Get current FSM state."),
                py::property<fsm_state>("state", "Alias for fsm_state (for test compatibility)."),
                py::property<state_history>("state_history", "Get state transition history."),
            },
    });
}

}  // namespace norva::flux
