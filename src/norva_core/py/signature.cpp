/*
 * Turns text signatures into `Signature` records kept for the whole process, then binds call
 * arguments to them. Each method's text is parsed once by `parse_signature`. `bind_vector`
 * (vectorcall) and `bind_tuple` (tuple plus dict) fill a caller-supplied `out` array with one
 * borrowed pointer per parameter, in declaration order. They take positionals first, then route
 * each keyword through `assign_keyword`, then let `check_required` report gaps.
 */
#include "signature.hpp"

#include "texts.hpp"

#include <deque>
#include <map>
#include <memory>
#include <stdexcept>

namespace py {

// A deque never moves its elements on push_back, so every returned pointer stays valid; the arena
// is never freed.
const char* persist(std::string text) {
    // Types live for the whole process, and so do the texts their tables point into.
    static auto* arena = new std::deque<std::string>;
    arena->push_back(std::move(text));
    return arena->back().c_str();
}

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// Accepts only None, True, False, a quoted string, or a base-10 integer. "5000" gives int 5000 and
// "'x'" gives "x". Anything else, such as "1.5", clears the Python error and throws
// std::invalid_argument.
Ref default_object(std::string_view text) {
    if (text == "None") return none();
    if (text == "True") return boolean(true);
    if (text == "False") return boolean(false);
    if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front())
        return str(text.substr(1, text.size() - 2));
    std::string digits(text);
    PyObject* v = PyLong_FromString(digits.c_str(), nullptr, 10);
    if (v == nullptr) {
        PyErr_Clear();
        throw std::invalid_argument("unsupported default in signature: " + digits);
    }
    return Ref::steal(v);
}

}  // namespace

const Signature& parse_signature(std::string_view text, std::string_view callable_name) {
    // Signatures are parsed once per callable and kept for the life of the process. The store is
    // never destroyed: it holds Python objects, which must not be released after finalization.
    static auto* store = new std::deque<Signature>;
    // Empty text fails the npos test before back() is read.
    auto open = text.find('(');
    if (open == std::string_view::npos || text.back() != ')')
        throw std::invalid_argument("malformed signature: " + std::string(text));
    Signature sig;
    sig.text = std::string(text);
    // With no callable_name, "(a, b=...)" gives an empty name.
    sig.name = callable_name.empty() ? std::string(text.substr(0, open)) : std::string(callable_name);
    std::string_view inner = text.substr(open + 1, text.size() - open - 2);
    bool keyword_only = false;
    while (!trim(inner).empty()) {
        auto comma = inner.find(',');
        std::string_view item = trim(inner.substr(0, comma));
        inner = comma == std::string_view::npos ? std::string_view{} : inner.substr(comma + 1);
        // These markers take no parameter slot, so argument indices start after them.
        if (item == "$self" || item == "$cls" || item == "$module" || item == "$type") {
            sig.has_self = true;
            continue;
        }
        // Once `**name` has been seen, any later item is rejected, including a bare `*`.
        if (sig.var_keyword) throw std::invalid_argument("a parameter after **: " + std::string(text));
        if (item == "*") {
            keyword_only = true;
            continue;
        }
        Param p;
        p.keyword_only = keyword_only;
        // `**name` is keyword-only and never required. Its slot stays empty when no extra keyword
        // is passed, and empty_default then makes convert_arg return T{}.
        if (item.starts_with("**")) {
            item.remove_prefix(2);
            p.var_keyword = p.keyword_only = sig.var_keyword = true;
            p.required = false;
            p.empty_default = true;
        }
        auto eq = item.find('=');
        p.name = std::string(trim(item.substr(0, eq)));
        if (eq != std::string_view::npos) {
            p.required = false;
            p.shown = std::string(trim(item.substr(eq + 1)));
            // "..." keeps default_value null, so convert_arg relies on T's empty value instead.
            if (p.shown == "...")
                p.empty_default = true;
            else
                p.default_value = default_object(p.shown);
        }
        // Interning lets assign_keyword match most keywords by pointer before it falls back to a
        // string compare.
        p.name_obj = check(PyUnicode_InternFromString(p.name.c_str()));
        // For "f($self, a, b=1, *, c)", positional is 2.
        if (!p.keyword_only) ++sig.positional;
        sig.params.push_back(std::move(p));
    }
    store->push_back(std::move(sig));
    return store->back();
}

namespace {

[[noreturn]] void too_many(const Signature& sig, Py_ssize_t given) {
    if (sig.positional == 0) throw error(PyExc_TypeError, fmt(texts::kTakesNoArguments, sig.name, given));
    throw error(PyExc_TypeError, fmt(sig.positional == 1 ? texts::kTakesOnePositional : texts::kTakesPositionals,
                                     sig.name, sig.positional, given));
}

// Scans the parameters linearly, skipping `**name`. Non-str keys never match and fall through to
// the extras dict or the error.
void assign_keyword(const Signature& sig, PyObject* key, PyObject* value, Py_ssize_t nargs, PyObject** out,
                    Ref& extra) {
    for (std::size_t i = 0; i < sig.params.size(); ++i) {
        if (sig.params[i].var_keyword) continue;
        PyObject* name = sig.params[i].name_obj.get();
        bool match = key == name;
        if (!match && PyUnicode_Check(key)) {
            int cmp = PyUnicode_Compare(key, name);
            if (cmp == -1 && PyErr_Occurred()) throw error_already_set{};
            match = cmp == 0;
        }
        if (!match) continue;
        // For f(a, b) called as f(1, a=2), nargs is 1 and i is 0, so this raises "multiple
        // values". A keyword repeated in a dict cannot reach here, but a slot filled earlier can.
        if (static_cast<Py_ssize_t>(i) < nargs || out[i] != nullptr)
            throw error(PyExc_TypeError, fmt(texts::kMultipleValues, sig.name, sig.params[i].name));
        out[i] = value;
        return;
    }
    if (sig.var_keyword) {
        // The dict is made lazily on the first unmatched key and placed in the last slot, which is
        // `**name`'s.
        if (!extra) {
            extra = check(PyDict_New());
            out[sig.params.size() - 1] = extra.get();
        }
        check_status(PyDict_SetItem(extra.get(), key, value));
        return;
    }
    // A non-str key is shown by its type name.
    std::string shown = PyUnicode_Check(key) ? std::string(from_python<std::string_view>(key)) : type_name(key);
    throw error(PyExc_TypeError, fmt(texts::kUnexpectedKeyword, sig.name, shown));
}

// Reports only the first missing parameter. Its position i+1 counts from the first parameter after
// any `$self`.
void check_required(const Signature& sig, PyObject** out) {
    for (std::size_t i = 0; i < sig.params.size(); ++i) {
        if (out[i] == nullptr && sig.params[i].required)
            throw error(PyExc_TypeError, fmt(texts::kMissingArgument, sig.name, sig.params[i].name, i + 1));
    }
}

}  // namespace

void bind_vector(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out,
                 Ref& extra) {
    const auto n = static_cast<Py_ssize_t>(sig.params.size());
    // The check comes before `out` is filled. `out` must have params.size() slots.
    if (nargs > static_cast<Py_ssize_t>(sig.positional)) too_many(sig, nargs);
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = i < nargs ? args[i] : nullptr;
    if (kwnames != nullptr) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k)
            assign_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], nargs, out, extra);
    }
    check_required(sig, out);
}

void bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out, Ref& extra) {
    const auto n = static_cast<Py_ssize_t>(sig.params.size());
    // A null `args` counts as no positional arguments.
    Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
    if (nargs > static_cast<Py_ssize_t>(sig.positional)) too_many(sig, nargs);
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = i < nargs ? PyTuple_GET_ITEM(args, i) : nullptr;
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) assign_keyword(sig, key, value, nargs, out, extra);
    }
    check_required(sig, out);
}

}  // namespace py
