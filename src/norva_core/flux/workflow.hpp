// The flux workflow language: the step tree and its parser.
//
// A workflow document is YAML whose `steps` list names the host's processes in the order they
// run, with `while` loops, `if` branches and `run` blocks, `parallel` branches, `map` blocks run
// once per item of a collection, and `wait` steps that stop a stored run for an answer. Parsing is pure C++ over the
// YAML value tree, so it can run without the interpreter lock; the executor (workflow_engine.hpp) turns the tree into
// calls.
#pragma once

#include "../yaml/yaml_tree.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace norva::flux {

struct FluxStep {
    // In the order of their debug names.
    enum class Kind : std::uint8_t { Process, While, If, Run, Parallel, Map, Wait };

    Kind kind = Kind::Process;
    // Process: the process name. While, If: the condition, a Python expression. Map: the `over`
    // expression. Wait: the name of the answer waited for. Run: a parallel branch's name, if any.
    std::string text;
    // Index of `text` in Workflow::names (Process) or Workflow::conditions (While, If, Map): equal
    // texts share one index, so the executor keeps one Python name and one compiled code per text.
    std::uint32_t id = 0;
    // While: do_steps; If: then_steps; Run: steps; Parallel: the branches, each a Run; Map: do;
    // Wait: on_timeout.
    std::vector<FluxStep> body;
    std::vector<FluxStep> orelse;  // If: else_steps
    std::string alias;             // Map: the `as` name; Wait: the prompt
    std::uint32_t limit = 0;       // Map: max_concurrency
    double timeout = 0;            // Wait: seconds before `on_timeout` is taken (0: none)
    bool keep_going = false;       // Parallel, Map: `on_error: continue`
    yaml::Mark mark;               // where the step starts in the document
    // A mapping step's keys as written, with their positions: the command line refuses the ones
    // its kind does not know.
    std::vector<std::pair<std::string, yaml::Mark>> keys;

    // `Process { name: "load" }`, `While { condition: "x", do_steps: [...] }`, with the whole
    // subtree of a block.
    std::string debug() const;
};

struct Workflow {
    std::vector<FluxStep> steps;
    std::vector<std::string> names;       // distinct process names, by id
    std::vector<std::string> conditions;  // distinct condition texts, by id
    // The `nodes` graph of the document, read only by simulation; absent when the top level has no
    // such key. The rest of the document is not kept.
    std::optional<yaml::Node> nodes;
    // What the command line checks before a run: the kind of the document (through tags), its
    // top-level keys as written with their positions, and the kind of its `steps` value (absent
    // when there is no such key). Nothing else reads them.
    yaml::Kind document_kind = yaml::Kind::Null;
    std::vector<std::pair<std::string, yaml::Mark>> keys;
    std::optional<yaml::Kind> steps_kind;
};

// A step the parser cannot accept. what() is the bare step error text, such as
// "'flux: while' requires 'do' block".
struct StepError : std::runtime_error {
    yaml::Mark mark;  // where the faulty step starts
    StepError(const std::string& message, yaml::Mark where) : std::runtime_error(message), mark(where) {}
};

// Builds the workflow of a parsed document. A missing or non-sequence `steps` is an empty
// workflow. Warnings about empty blocks are appended to `warnings` (one line each, with its
// newline) in the order their blocks are met, also when a later step fails with StepError.
Workflow parse_workflow(yaml::Node document, std::vector<std::string>& warnings);

}  // namespace norva::flux
