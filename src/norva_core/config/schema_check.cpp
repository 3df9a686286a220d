/*
 * Parses YAML text into a node tree and walks it top-down into a SchemaDocument: the root may hold
 * only "context", which may hold "global" and "domain", each mapping field names to their
 * settings. Each level uses mapping_entries to take a null value as empty, known_key to limit the
 * keys allowed, and its own RepeatGuard to refuse keys that collide once tags are dropped or
 * scalars are read as text. Every problem becomes a ConfigError whose message carries the node's
 * line and column, and reading stops at the first one.
 */
#include "schema_check.hpp"

#include <initializer_list>
#include <unordered_map>

#include "../text/format.hpp"
#include "../yaml/texts.hpp"
#include "../yaml/yaml_tree.hpp"
#include "texts.hpp"

namespace norva::config {

namespace {

using yaml::Kind;
using yaml::Mark;
using yaml::Node;
using Entries = std::vector<std::pair<Node, Node>>;

std::string at(Mark m) { return text::fmt(yaml::texts::kAt, m.line, m.column); }

// A found value as shown to the user; a large one is cut short so a message
// stays readable, without splitting a UTF-8 sequence.
std::string shown(const Node& n) {
    constexpr size_t kMax = 160;
    std::string s = n.debug();
    if (s.size() <= kMax) return s;
    // The string is longer than kMax here, so s[cut] exists; for a 200-byte string the cut steps
    // back from byte 160 while it sits on a continuation byte (10xxxxxx), so a multibyte character
    // that straddles the limit is dropped whole before the ellipsis.
    size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s.resize(cut);
    return s + "...";
}

std::string quoted(const std::string& text) { return "'" + yaml::escape_controls(text) + "'"; }

std::string key_shown(const Node& key) {
    // Scalar keys are shown quoted with their control characters escaped, so a key holding a tab
    // or a newline cannot break the message's layout.
    if (const std::string* text = key.scalar_text()) return quoted(*text);
    return shown(key.untagged());
}

// An empty value stands for an empty mapping wherever a mapping is expected.
const Entries& mapping_entries(const Node& value, const std::string& what) {
    // Static, so the reference returned for a null value stays valid after the function returns.
    static const Entries kEmpty;
    const Node& v = value.untagged();
    if (v.kind == Kind::Null) return kEmpty;
    if (v.kind != Kind::Mapping) {
        // The kind is tested on the untagged node, but the position reported is the outer node's
        // mark.
        throw ConfigError(text::fmt(texts::kExpectedMapping, what, at(value.mark), shown(v)));
    }
    return v.entries;
}

// The tree already rejects keys equal in kind and value; this also catches
// keys that only become equal once tags are looked through or once they are
// read as text (`1` and "1").
class RepeatGuard {
public:
    void add(const std::string& name, const Node& key) {
        // On a repeat, emplace keeps the first mark, so the message names both where the key
        // repeats and where it first appeared.
        auto [it, inserted] = seen_.emplace(name, key.mark);
        if (!inserted) {
            throw ConfigError(text::fmt(yaml::texts::kRepeatedKey, quoted(name), at(key.mark), at(it->second)));
        }
    }

private:
    std::unordered_map<std::string, Mark> seen_;
};

// For levels with a fixed set of keys: the key's name when it is one of
// `allowed`, else a ConfigError naming what is expected there.
const std::string& known_key(const Node& key, std::initializer_list<const char*> allowed, const std::string& where,
                             RepeatGuard& guard) {
    const Node& k = key.untagged();
    // Only a key of string kind can match, so a key written as 1 or true falls through to the
    // unknown-key error even when its text equals an allowed name.
    if (k.kind == Kind::String) {
        for (const char* name : allowed) {
            if (k.text == name) {
                // The guard runs only after the name is known to be allowed, so an unknown key is
                // reported as unknown, never as repeated.
                guard.add(k.text, key);
                return k.text;
            }
        }
    }
    std::string expected;
    // Builds the list shown to the user, e.g. {"type", "required", "default"} gives "type,
    // required, default".
    for (const char* name : allowed) {
        if (!expected.empty()) expected += ", ";
        expected += name;
    }
    throw ConfigError(text::fmt(texts::kUnknownKey, key_shown(key), where, at(key.mark), expected));
}

std::string scalar_value(const Node& value, const char* key) {
    if (const std::string* text = value.scalar_text()) return *text;
    throw ConfigError(text::fmt(texts::kExpectedScalar, key, at(value.mark), shown(value.untagged())));
}

FieldSchema read_field(const std::string& name, const Node& value) {
    // Starts from the defaults (type "string", required, no default), which a null field value
    // keeps unchanged.
    FieldSchema entry;
    const Node& v = value.untagged();
    if (v.kind == Kind::Null) return entry;
    if (v.kind != Kind::Mapping) {
        throw ConfigError(text::fmt(texts::kExpectedFieldMapping, quoted(name), at(value.mark), shown(v)));
    }
    RepeatGuard guard;
    const std::string where = text::fmt(texts::kInField, quoted(name));
    for (const auto& [key, item] : v.entries) {
        const std::string& k = known_key(key, {"type", "required", "default"}, where, guard);
        if (k == "type") {
            entry.type = scalar_value(item, "type");
        } else if (k == "required") {
            const Node& b = item.untagged();
            if (b.kind != Kind::Bool) {
                throw ConfigError(text::fmt(texts::kExpectedBoolean, at(item.mark), shown(b)));
            }
            entry.required = b.boolean;
        } else {
            // An explicit null default clears any earlier one, the same as leaving the key out.
            if (item.is_null()) {
                entry.default_value.reset();
            } else if (const std::string* text = item.scalar_text()) {
                entry.default_value = *text;
            } else {
                throw ConfigError(text::fmt(texts::kExpectedDefault, at(item.mark), shown(item.untagged())));
            }
        }
    }
    return entry;
}

FieldMap read_fields(const Node& value, const std::string& zone) {
    FieldMap fields;
    RepeatGuard guard;
    for (const auto& [key, entry] : mapping_entries(value, text::fmt(texts::kZoneKey, zone))) {
        // Field names may be any scalar, unlike the fixed-key levels, so the guard is what catches
        // `1` and "1` naming the same field.
        const std::string* name = key.scalar_text();
        if (!name) {
            throw ConfigError(text::fmt(texts::kExpectedFieldName, zone, at(key.mark), shown(key.untagged())));
        }
        guard.add(*name, key);
        // FieldMap is a vector, so fields keep their document order.
        fields.emplace_back(*name, read_field(*name, entry));
    }
    return fields;
}

ContextConfig read_context(const Node& value) {
    ContextConfig context;
    RepeatGuard guard;
    for (const auto& [key, item] : mapping_entries(value, texts::kContextKey)) {
        // A second 'global' or 'domain' key throws through the guard rather than replacing the
        // fields read first.
        const std::string& k = known_key(key, {"global", "domain"}, texts::kInContext, guard);
        if (k == "global") {
            context.global = read_fields(item, "global");
        } else {
            context.domain = read_fields(item, "domain");
        }
    }
    return context;
}

}  // namespace

SchemaDocument load_schema(std::string_view yaml_text) {
    Node root;
    try {
        root = yaml::parse(yaml_text);
    } catch (const yaml::ParseError& e) {
        // The parser's message is kept unchanged, so callers only ever catch ConfigError.
        throw ConfigError(e.what());
    }
    SchemaDocument doc;
    RepeatGuard guard;
    for (const auto& [key, item] : mapping_entries(root, texts::kTheDocument)) {
        // The returned name is not needed, as 'context' is the only key allowed here.
        known_key(key, {"context"}, texts::kInTheDocument, guard);
        // A 'context' key with no value leaves the document without a context, as if the key were
        // absent, rather than holding empty zones.
        if (item.is_null()) {
            doc.context.reset();
        } else {
            doc.context = read_context(item);
        }
    }
    return doc;
}

// Runs the full read and discards the records, so checking and loading accept exactly the same
// documents.
void check_schema(std::string_view yaml_text) { (void)load_schema(yaml_text); }

}  // namespace norva::config
