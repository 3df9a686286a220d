// WorkflowEngine: one parsed flux workflow, its executor, its conditions and its state machine.
//
// The step tree never changes after construction. What does change lives behind locks (the state
// machine) or is a memo filled under the interpreter lock (compiled conditions). Several threads
// may execute one engine at the same time; each walk has its own operation counter and result.
#pragma once

#include "../py/ref.hpp"
#include "workflow.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace norva::flux {

enum class FsmState : std::uint8_t { Pending, Running, WaitingIO, Complete, Failed };

const char* state_name(FsmState s) noexcept;  // "Pending", "WaitingIO", ...

// The Python FSMState object for a state (defined with the Python class).
py::Ref state_object(FsmState s);

// Where the last or current execution stands, every state entered, and who is told of changes.
class Fsm {
public:
    FsmState current() const;
    std::vector<FsmState> history() const;
    void add_observer(PyObject* callback);

    // Records `next` and calls every observer with (old, new) outside all locks. An observer's
    // exception is dropped, except KeyboardInterrupt and SystemExit, which propagate at once.
    void transition(FsmState next, bool debug);

    int traverse(visitproc visit, void* arg) const;
    void clear();

private:
    // State and history change together, so the history is always the sequence of states taken.
    mutable std::mutex state_mutex_;
    FsmState state_ = FsmState::Pending;
    std::vector<FsmState> history_{FsmState::Pending};

    mutable std::mutex observers_mutex_;
    std::vector<py::Ref> observers_;
};

class WorkflowEngine {
public:
    // Parses `yaml_config`; raises ValueError ("Invalid YAML: {}", "Parse error: {}").
    static WorkflowEngine create(std::string_view yaml_config, std::uint32_t max_ops, bool debug);

    // The executed process names, in completion order.
    py::Ref execute(PyObject* ctx, PyObject* executor);
    // asyncio.to_thread(self.execute, ctx copy with _loop, executor), for the running loop.
    py::Ref execute_async(PyObject* self, PyObject* ctx, PyObject* executor);
    // The names the workflow would visit, without running anything.
    py::Ref simulate(PyObject* ctx);
    // The shape of the workflow for drawing it: ("steps", tree) or ("nodes", start, nodes).
    py::Ref outline(bool graph);
    // What the command line checks before a run: {"kind", "keys", "steps", "marks", "nodes"}.
    py::Ref document();

    Fsm& fsm() { return shared_->fsm; }

    int traverse(visitproc visit, void* arg) const { return shared_->fsm.traverse(visit, arg); }
    void clear() { shared_->fsm.clear(); }

private:
    struct Walk;
    struct Shared {
        Workflow workflow;
        std::vector<py::Ref> names;  // a Python str per distinct process name
        std::vector<py::Ref> codes;  // a compiled condition per distinct text, made on first use
        py::Ref graph_codes;         // dict: graph condition text -> code object
        Fsm fsm;
    };

    void run(const std::vector<FluxStep>& steps, Walk& walk);
    void process(const FluxStep& step, Walk& walk);
    void map(const FluxStep& step, Walk& walk);
    py::Ref map_items(const FluxStep& step, PyObject* ctx);
    py::Ref step_code(const FluxStep& step);
    bool condition(const FluxStep& step, PyObject* ctx);
    bool graph_condition(std::string_view text, PyObject* ctx);
    void trace_condition(std::string_view text) const;
    bool end_condition(PyObject* code, PyObject* globals) const;
    py::Ref simulate_graph(const yaml::Node& nodes, PyObject* ctx);
    [[noreturn]] void trip() const;

    std::unique_ptr<Shared> shared_;
    std::uint32_t max_ops_ = 10000;
    bool debug_ = false;
};

}  // namespace norva::flux
