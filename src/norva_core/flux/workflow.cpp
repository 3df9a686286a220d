/*
 * Turns a YAML document into a Workflow: a tree of FluxStep values, interned tables of process
 * names and condition texts, the document's top-level keys with their positions, and its `nodes`
 * graph. parse_workflow gives the `steps` sequence to a Parser, whose step and parse_step dispatch
 * on a bare string, a `process` key or a `flux` kind, recursing through list for nested blocks and
 * throwing StepError with the item's mark on malformed input. Each distinct name or condition
 * text, map `over` expressions included, gets one id, and finish moves those tables into the
 * Workflow. Warnings about empty blocks go into the caller's vector, and FluxStep::debug renders a
 * step tree as text.
 */
#include "workflow.hpp"

#include "../text/format.hpp"
#include "texts.hpp"

#include <cmath>
#include <unordered_map>
#include <unordered_set>

namespace norva::flux {

namespace {

using yaml::Node;

void render(const FluxStep& step, std::string& out);

void render_list(const char* field, const std::vector<FluxStep>& steps, std::string& out) {
    out += field;
    out += ": [";
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (i != 0) out += ", ";
        render(steps[i], out);
    }
    out += ']';
}

// A parallel step's branches are built as Run steps by branch_step, so they render as Run entries;
// a wait step renders only its name, not its prompt, timeout or on_timeout steps.
void render(const FluxStep& step, std::string& out) {
    switch (step.kind) {
        case FluxStep::Kind::Process:
            out += "Process { name: " + yaml::quoted(step.text) + " }";
            return;
        case FluxStep::Kind::While:
            out += "While { condition: " + yaml::quoted(step.text) + ", ";
            render_list("do_steps", step.body, out);
            out += " }";
            return;
        case FluxStep::Kind::If:
            out += "If { condition: " + yaml::quoted(step.text) + ", ";
            render_list("then_steps", step.body, out);
            out += ", ";
            render_list("else_steps", step.orelse, out);
            out += " }";
            return;
        case FluxStep::Kind::Run:
            out += "Run { ";
            render_list("steps", step.body, out);
            out += " }";
            return;
        case FluxStep::Kind::Parallel:
            out += "Parallel { ";
            render_list("branches", step.body, out);
            out += " }";
            return;
        case FluxStep::Kind::Map:
            out += "Map { over: " + yaml::quoted(step.text) + ", as: " + yaml::quoted(step.alias) + ", ";
            render_list("do_steps", step.body, out);
            out += " }";
            return;
        case FluxStep::Kind::Wait:
            out += "Wait { name: " + yaml::quoted(step.text) + " }";
            return;
    }
}

// An empty text fails. Only ASCII letters, digits, '_' and '-' pass, so "fetch-1" is a word and "a
// b" or "é" is not.
bool is_word(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Keys are collected from the untagged node; a non-mapping gives an empty list, and a key without
// scalar text is shown through its debug() rendering.
std::vector<std::pair<std::string, yaml::Mark>> keys_of(const Node& item) {
    std::vector<std::pair<std::string, yaml::Mark>> keys;
    const Node& map = item.untagged();
    if (map.kind != yaml::Kind::Mapping) return keys;
    keys.reserve(map.entries.size());
    for (const auto& [key, value] : map.entries) {
        const std::string* text = key.scalar_text();
        keys.emplace_back(text != nullptr ? *text : key.debug(), key.mark);
    }
    return keys;
}

// Recursion follows the nesting of the document, which the YAML reader already bounds.
class Parser {
public:
    explicit Parser(std::vector<std::string>& warnings) : warnings_(warnings) {}

    std::vector<FluxStep> list(const Node& sequence) {
        const Node& seq = sequence.untagged();
        std::vector<FluxStep> steps;
        steps.reserve(seq.items.size());
        for (const Node& item : seq.items) steps.push_back(step(item));
        return steps;
    }

    // Moves the interned tables out, so it must run once, after every step has been parsed; step
    // ids index into w.names or w.conditions.
    Workflow finish(std::vector<FluxStep> steps) {
        Workflow w;
        w.steps = std::move(steps);
        w.names = std::move(names_.texts);
        w.conditions = std::move(conditions_.texts);
        return w;
    }

private:
    struct Interned {
        std::vector<std::string> texts;
        std::unordered_map<std::string, std::uint32_t> index;

        // Returns the existing id for known text, else appends it: id("a") gives 0, id("b") gives
        // 1, and a second id("a") gives 0 again, leaving texts as ["a", "b"].
        std::uint32_t id(const std::string& text) {
            auto [it, added] = index.try_emplace(text, static_cast<std::uint32_t>(texts.size()));
            if (added) texts.push_back(text);
            return it->second;
        }
    };

    // Every step gets the mark and keys of its original item, tag included, so the positions
    // reported later point at the step as written.
    FluxStep step(const Node& item) {
        FluxStep s = parse_step(item);
        s.mark = item.mark;
        s.keys = keys_of(item);
        return s;
    }

    FluxStep parse_step(const Node& item) {
        const Node& value = item.untagged();
        const yaml::Mark at = item.mark;
        // A bare string is shorthand for a process step.
        if (value.kind == yaml::Kind::String) return process(value.text);
        if (value.kind != yaml::Kind::Mapping) {
            throw StepError(text::fmt(texts::kInvalidStepType, item.debug()), at);
        }
        // `process` is checked before `flux`, so a mapping holding both keys becomes a process
        // step and its `flux` is ignored.
        if (const Node* name = item.find("process")) {
            if (!name->is_string()) throw StepError(texts::kProcessNotString, at);
            return process(name->untagged().text);
        }
        const Node* flux = item.find("flux");
        if (flux == nullptr) throw StepError(text::fmt(texts::kUnknownStepFormat, item.debug()), at);
        if (!flux->is_string()) throw StepError(texts::kFluxNotString, at);
        const std::string& kind = flux->untagged().text;
        if (kind == "if") return if_step(item);
        if (kind == "while") return while_step(item);
        if (kind == "run") return run_step(item);
        if (kind == "parallel") return parallel_step(item);
        if (kind == "map") return map_step(item);
        if (kind == "wait") return wait_step(item);
        throw StepError(text::fmt(texts::kUnknownFluxType, kind), at);
    }

    FluxStep process(const std::string& name) {
        FluxStep s;
        s.kind = FluxStep::Kind::Process;
        s.text = name;
        s.id = names_.id(name);
        return s;
    }

    FluxStep condition_step(FluxStep::Kind kind, const Node& item, const char* missing) {
        const Node* condition = item.find("condition");
        // An absent condition and a non-string condition both raise the kind's own message.
        if (condition == nullptr || !condition->is_string()) throw StepError(missing, item.mark);
        FluxStep s;
        s.kind = kind;
        s.text = condition->untagged().text;
        s.id = conditions_.id(s.text);
        return s;
    }

    // `then` and `else` are optional: anything but a sequence counts as an empty branch.
    std::vector<FluxStep> branch(const Node& item, const char* key) {
        const Node* v = item.find(key);
        if (v == nullptr || !v->is_sequence()) return {};
        return list(*v);
    }

    FluxStep if_step(const Node& item) {
        FluxStep s = condition_step(FluxStep::Kind::If, item, texts::kIfWithoutCondition);
        s.body = branch(item, "then");
        s.orelse = branch(item, "else");
        // Warns only when both branches are empty; one empty branch is accepted silently.
        if (s.body.empty() && s.orelse.empty()) warn(texts::kIfEmptyWarning);
        return s;
    }

    FluxStep while_step(const Node& item) {
        FluxStep s = condition_step(FluxStep::Kind::While, item, texts::kWhileWithoutCondition);
        const Node* body = item.find("do");
        if (body == nullptr || !body->is_sequence()) throw StepError(texts::kWhileWithoutDo, item.mark);
        s.body = list(*body);
        if (s.body.empty()) warn(texts::kWhileEmptyWarning);
        return s;
    }

    FluxStep run_step(const Node& item) {
        const Node* steps = item.find("steps");
        if (steps == nullptr || !steps->is_sequence()) throw StepError(texts::kRunWithoutSteps, item.mark);
        FluxStep s;
        s.kind = FluxStep::Kind::Run;
        s.body = list(*steps);
        if (s.body.empty()) warn(texts::kRunEmptyWarning);
        return s;
    }

    // `on_error`: absent or `fail` stops at the first failure, `continue` lets the others finish.
    static bool keep_going(const Node& item) {
        // Any value other than the exact strings "fail" and "continue", a boolean included, raises
        // kBadOnError.
        const Node* v = item.find("on_error");
        if (v == nullptr) return false;
        if (v->is_string() && v->untagged().text == "fail") return false;
        if (v->is_string() && v->untagged().text == "continue") return true;
        throw StepError(texts::kBadOnError, item.mark);
    }

    // A branch is a list of steps, or a mapping with `steps` and an optional `name`.
    FluxStep branch_step(const Node& item, std::unordered_set<std::string>& names) {
        FluxStep b;
        b.kind = FluxStep::Kind::Run;
        b.mark = item.mark;
        b.keys = keys_of(item);
        // A non-mapping branch item is itself the step list; for a mapping, the list comes from
        // its `steps` key. An unnamed branch keeps empty text and is exempt from the duplicate
        // check.
        const Node* steps = &item;
        if (item.is_mapping()) {
            steps = item.find("steps");
            if (const Node* name = item.find("name")) {
                if (!name->is_string() || !is_word(name->untagged().text)) {
                    throw StepError(text::fmt(texts::kBadBranchName, name->debug()), item.mark);
                }
                b.text = name->untagged().text;
                if (!names.insert(b.text).second) {
                    throw StepError(text::fmt(texts::kDuplicateBranch, b.text), item.mark);
                }
            }
        }
        if (steps == nullptr || !steps->is_sequence()) throw StepError(texts::kBadBranch, item.mark);
        b.body = list(*steps);
        return b;
    }

    FluxStep parallel_step(const Node& item) {
        const Node* branches = item.find("branches");
        if (branches == nullptr || !branches->is_sequence()) {
            throw StepError(texts::kParallelWithoutBranches, item.mark);
        }
        FluxStep s;
        s.kind = FluxStep::Kind::Parallel;
        s.keep_going = keep_going(item);
        // The set of names lives only for this parallel step, so the same branch name may appear
        // again in another parallel step.
        std::unordered_set<std::string> names;
        for (const Node& b : branches->untagged().items) s.body.push_back(branch_step(b, names));
        if (s.body.empty()) warn(texts::kParallelEmptyWarning);
        return s;
    }

    FluxStep map_step(const Node& item) {
        const Node* over = item.find("over");
        if (over == nullptr || !over->is_string()) throw StepError(texts::kMapWithoutOver, item.mark);
        const Node* as = item.find("as");
        if (as == nullptr || !as->is_string()) throw StepError(texts::kMapWithoutAs, item.mark);
        const Node* body = item.find("do");
        if (body == nullptr || !body->is_sequence()) throw StepError(texts::kMapWithoutDo, item.mark);
        FluxStep s;
        s.kind = FluxStep::Kind::Map;
        s.text = over->untagged().text;
        // The `over` expression shares the condition table, so it gets an id alongside the if and
        // while conditions.
        s.id = conditions_.id(s.text);
        s.alias = as->untagged().text;
        // When `max_concurrency` is absent, the limit defaults to 8.
        s.limit = 8;
        if (const Node* limit = item.find("max_concurrency")) {
            const Node& n = limit->untagged();
            // Accepts only integers from 1 to 4294967295, so the cast below is lossless: 0 fails,
            // and so does a value past int64, flagged by above_int64.
            if (n.kind != yaml::Kind::Int || n.above_int64 || n.integer < 1 || n.integer > 0xFFFFFFFFLL) {
                throw StepError(texts::kBadMaxConcurrency, item.mark);
            }
            s.limit = static_cast<std::uint32_t>(n.integer);
        }
        s.keep_going = keep_going(item);
        s.body = list(*body);
        if (s.body.empty()) warn(texts::kMapEmptyWarning);
        return s;
    }

    FluxStep wait_step(const Node& item) {
        const Node* name = item.find("name");
        // An empty name fails just as a missing one does.
        if (name == nullptr || !name->is_string() || name->untagged().text.empty()) {
            throw StepError(texts::kWaitWithoutName, item.mark);
        }
        FluxStep s;
        s.kind = FluxStep::Kind::Wait;
        s.text = name->untagged().text;
        if (const Node* prompt = item.find("prompt")) {
            if (!prompt->is_string()) throw StepError(texts::kPromptNotString, item.mark);
            s.alias = prompt->untagged().text;
        }
        if (const Node* timeout = item.find("timeout")) {
            const Node& n = timeout->untagged();
            // Starting at -1 makes every non-numeric value fail the check below; NaN fails
            // `seconds > 0` and infinity fails isfinite, so `timeout: 0` and `timeout: "5"` raise
            // while `timeout: 1.5` is kept.
            double seconds = -1;
            if (n.kind == yaml::Kind::Int && !n.above_int64) seconds = static_cast<double>(n.integer);
            if (n.kind == yaml::Kind::Float) seconds = n.real;
            if (!(seconds > 0) || !std::isfinite(seconds)) throw StepError(texts::kBadTimeout, item.mark);
            s.timeout = seconds;
        }
        // The on_timeout steps are stored in body; without the key, body stays empty.
        if (const Node* on_timeout = item.find("on_timeout")) {
            if (!on_timeout->is_sequence()) throw StepError(texts::kBadOnTimeout, item.mark);
            s.body = list(*on_timeout);
        }
        return s;
    }

    void warn(const char* line) { warnings_.emplace_back(line); }

    std::vector<std::string>& warnings_;
    Interned names_;
    Interned conditions_;
};

}  // namespace

std::string FluxStep::debug() const {
    std::string out;
    render(*this, out);
    return out;
}

// The document is taken by value so that its `nodes` subtree can be moved into the result. A
// missing or non-sequence `steps` gives no steps, but steps_kind still records the kind of any
// value that is present.
Workflow parse_workflow(yaml::Node document, std::vector<std::string>& warnings) {
    Parser parser(warnings);
    std::vector<FluxStep> steps;
    const Node* list = document.find("steps");
    if (list != nullptr && list->is_sequence()) steps = parser.list(*list);
    Workflow w = parser.finish(std::move(steps));
    w.document_kind = document.untagged().kind;
    if (list != nullptr) w.steps_kind = list->untagged().kind;
    // Only the graph is needed later; the rest of the document (often the bulk of it) goes now.
    Node* top = &document;
    while (top->kind == yaml::Kind::Tagged && !top->items.empty()) top = &top->items.front();
    for (auto& [key, value] : top->entries) {
        const std::string* text = key.scalar_text();
        w.keys.emplace_back(text != nullptr ? *text : key.debug(), key.mark);
        // Only the first string key "nodes" is taken, and later duplicates are skipped because
        // w.nodes is already set; the moved-from value is dropped with the document on return.
        if (!w.nodes && key.kind == yaml::Kind::String && key.text == "nodes") w.nodes = std::move(value);
    }
    return w;
}

}  // namespace norva::flux
