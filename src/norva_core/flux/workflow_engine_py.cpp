// Python faces of WorkflowEngine and FSMState.
#include "workflow_engine_py.hpp"

#include "../py/pickling.hpp"
#include "workflow_engine.hpp"
#include "texts.hpp"

namespace norva::flux {

namespace {

// ---- FSMState ---------------------------------------------------------------------------------

struct StateValue {
    static constexpr bool holds_no_objects = true;
    FsmState state;
    std::string repr() const { return std::string(texts::kFsmStateReprPrefix) + state_name(state); }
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

// A state pickles and copies as the class attribute it is (FSMState.Running).
py::Ref state_reduce(StateValue& self) {
    return py::rebuild_as_attribute(reinterpret_cast<PyObject*>(fsm_state_type()), state_name(self.state));
}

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

py::Ref document(WorkflowEngine& self) { return self.document(); }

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
        .doc = texts::kFsmStateDoc,
        .methods = {py::method<state_reduce, py::Access::None>("__reduce__($self)")},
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
                py::method<execute>("execute($self, ctx, executor)", texts::kExecuteDoc),
                py::method<execute_async>("execute_async($self, ctx, executor)", texts::kExecuteAsyncDoc),
                py::method<add_state_observer>("add_state_observer($self, callback)", texts::kAddStateObserverDoc),
                py::method<simulate>("simulate($self, ctx)", texts::kSimulateDoc),
                py::method<outline>("_outline($self, graph=True)", texts::kOutlineDoc),
                py::method<document>("_document($self)", texts::kDocumentDoc),
            },
        .properties =
            {
                py::property<fsm_state>("fsm_state", texts::kFsmStatePropertyDoc),
                py::property<fsm_state>("state", texts::kStateAliasDoc),
                py::property<state_history>("state_history", texts::kStateHistoryDoc),
            },
    });
}

}  // namespace norva::flux
