#include "workflow.hpp"

#include "../text/format.hpp"
#include "texts.hpp"

#include <unordered_map>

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
    }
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

        std::uint32_t id(const std::string& text) {
            auto [it, added] = index.try_emplace(text, static_cast<std::uint32_t>(texts.size()));
            if (added) texts.push_back(text);
            return it->second;
        }
    };

    FluxStep step(const Node& item) {
        FluxStep s = parse_step(item);
        s.mark = item.mark;
        return s;
    }

    FluxStep parse_step(const Node& item) {
        const Node& value = item.untagged();
        const yaml::Mark at = item.mark;
        if (value.kind == yaml::Kind::String) return process(value.text);
        if (value.kind != yaml::Kind::Mapping) {
            throw StepError(text::fmt(texts::kInvalidStepType, item.debug()), at);
        }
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
        if (!w.nodes && key.kind == yaml::Kind::String && key.text == "nodes") w.nodes = std::move(value);
    }
    return w;
}

}  // namespace norva::flux
