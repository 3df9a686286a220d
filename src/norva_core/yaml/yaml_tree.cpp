/*
 * Parses one YAML document with the core schema into a Node tree, through libyaml's event parser,
 * and renders Nodes and error texts for callers. Builder takes the events in order: scalars,
 * aliases and collection starts append Draft records to one flat vector, a stack of Frames tracks
 * the open collections, and attach links each finished draft to its parent and rejects repeated
 * mapping keys by their canonical encoding. An alias stays a reference to an earlier draft, whose
 * expanded size and height are checked against Limits, and only build turns the drafts into Nodes,
 * copying referenced drafts and moving the rest. Tags are judged by their resolved form, while
 * WrittenTags scans the text a second time for the form the author wrote. Every failure becomes a
 * ParseError whose Mark counts lines and columns from 1.
 */
#include "yaml_tree.hpp"

#include "../text/format.hpp"
#include "texts.hpp"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <unordered_map>

namespace norva::yaml {

// ---------------------------------------------------------------------------
// Node helpers

const Node& Node::untagged() const {
    // Follows Tagged wrappers down through their first item. A Tagged node with no items ends the
    // walk and is itself returned.
    const Node* n = this;
    while (n->kind == Kind::Tagged && !n->items.empty()) n = &n->items.front();
    return *n;
}

// Judged on the untagged node, so a scalar under a custom tag still counts as a scalar.
bool Node::is_scalar() const {
    switch (untagged().kind) {
        case Kind::Null:
        case Kind::Bool:
        case Kind::Int:
        case Kind::Float:
        case Kind::String:
            return true;
        default:
            return false;
    }
}

// Linear scan in entry order. Only keys of kind String match, so a plain `1` key never matches
// "1", and the first match is the one returned.
const Node* Node::find(std::string_view key) const {
    const Node& self = untagged();
    if (self.kind != Kind::Mapping) return nullptr;
    for (const auto& [k, v] : self.entries) {
        if (k.kind == Kind::String && k.text == key) return &v;
    }
    return nullptr;
}

// A value above the int64 range keeps its bit pattern in `integer` with above_int64 set, so it is
// refused here rather than read as a negative number.
std::optional<int64_t> Node::as_int64() const {
    const Node& n = untagged();
    if (n.kind != Kind::Int || n.above_int64) return std::nullopt;
    return n.integer;
}

// For a value flagged above_int64 the cast recovers the magnitude: 18446744073709551615 is stored
// as integer -1 and casts back to 2^64-1. An unflagged negative value gives nullopt.
std::optional<uint64_t> Node::as_uint64() const {
    const Node& n = untagged();
    if (n.kind != Kind::Int) return std::nullopt;
    if (n.above_int64) return static_cast<uint64_t>(n.integer);
    if (n.integer < 0) return std::nullopt;
    return static_cast<uint64_t>(n.integer);
}

// Scalars keep their source text whatever kind they resolved to, so "0x10" gives "0x10", not "16".
// The pointer lives as long as the node does.
const std::string* Node::scalar_text() const { return is_scalar() ? &untagged().text : nullptr; }

namespace {

// A flagged value prints unsigned: 2^63 is stored as INT64_MIN and prints as 9223372036854775808.
std::string int_to_string(const Node& n) {
    if (n.above_int64) return std::to_string(static_cast<uint64_t>(n.integer));
    return std::to_string(n.integer);
}

// Shortest text that reads back as the same double.
std::string float_to_string(double v) {
    // NaN and the infinities get fixed spellings; every other value goes through to_chars'
    // shortest round-trip form, so 0.1 gives "0.1" and 1.0 gives "1".
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

void append_hex_escape(std::string& out, unsigned code) {
    static const char digits[] = "0123456789abcdef";
    out += "\\u{";
    out += digits[(code >> 4) & 0xF];
    out += digits[code & 0xF];
    out += '}';
}

// `with_quotes` also escapes '"' and '\\', as needed inside String("...").
void append_escaped(std::string& out, std::string_view s, bool with_quotes) {
    // Walks bytes, not characters. Multi-byte UTF-8 passes through unchanged except for the
    // two-byte C1 sequences.
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // With quotes, '"' and '\\' are escaped before anything else, so the result can sit inside
        // String("...").
        if (with_quotes && (c == '"' || c == '\\')) {
            out += '\\';
            out += static_cast<char>(c);
            continue;
        }
        switch (c) {
            case '\n':
                out += "\\n";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\r':
                out += "\\r";
                continue;
            default:
                break;
        }
        if (c < 0x20 || c == 0x7F) {
            append_hex_escape(out, c);
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            // C1 controls are as invisible as C0 ones in a terminal.
            append_hex_escape(out, static_cast<unsigned char>(s[i + 1]));
            ++i;
        } else {
            // All remaining bytes, including the bytes of other multi-byte characters, are copied
            // verbatim; the input is not checked as UTF-8 here.
            out += static_cast<char>(c);
        }
    }
}

void append_quoted(std::string& out, std::string_view s) {
    out += '"';
    append_escaped(out, s, true);
    out += '"';
}

// Produces the debug form used by Node::debug and by repeated-key messages. Recursion follows the
// depth of the tree, which the parser has already bounded.
void render(const Node& n, std::string& out) {
    switch (n.kind) {
        case Kind::Null:
            out += "Null";
            return;
        case Kind::Bool:
            out += n.boolean ? "Bool(true)" : "Bool(false)";
            return;
        case Kind::Int:
            // Int and Float render the same way, so Int 1 and Float 1.0 both show as Number(1).
            out += "Number(" + int_to_string(n) + ")";
            return;
        case Kind::Float:
            out += "Number(" + float_to_string(n.real) + ")";
            return;
        case Kind::String:
            out += "String(";
            append_quoted(out, n.text);
            out += ')';
            return;
        case Kind::Sequence: {
            out += "Sequence [";
            bool first = true;
            for (const Node& item : n.items) {
                if (!first) out += ", ";
                first = false;
                render(item, out);
            }
            out += ']';
            return;
        }
        case Kind::Mapping: {
            out += "Mapping {";
            bool first = true;
            for (const auto& [k, v] : n.entries) {
                if (!first) out += ", ";
                first = false;
                render(k, out);
                out += ": ";
                render(v, out);
            }
            out += '}';
            return;
        }
        case Kind::Tagged:
            out += "TaggedValue { tag: ";
            out += n.tag;
            out += ", value: ";
            // A Tagged node without items renders its value as Null instead of failing.
            if (n.items.empty()) {
                out += "Null";
            } else {
                render(n.items.front(), out);
            }
            out += " }";
            return;
    }
}

}  // namespace

// Escapes control characters without adding quotes. Error texts use it for scalar values and keys,
// so a tab or newline in a value cannot break the message's layout.
std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text, false);
    return out;
}

// Reserves for the text plus the two quotes; escapes can still make the string grow.
std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_quoted(out, text);
    return out;
}

// Renders into one buffer, which render appends to recursively.
std::string Node::debug() const {
    std::string out;
    render(*this, out);
    return out;
}

// ---------------------------------------------------------------------------
// Core schema resolution. Hand-written matchers rather than std::regex: the
// latter recurses per character and would put long scalars at the mercy of
// the native stack.

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character already accepted by is_hex; the octal path reuses it because '0' to '7' take
// the digit branch.
unsigned hex_value(char c) {
    if (is_digit(c)) return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    return static_cast<unsigned>(c - 'A' + 10);
}

// An empty plain scalar resolves to null, as do the four spellings listed.
bool is_null_text(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Writes `value` only on a match. Only the three spellings of each word count, so "yes" or "on"
// stay strings.
bool bool_text(std::string_view s, bool& value) {
    if (s == "true" || s == "True" || s == "TRUE") {
        value = true;
        return true;
    }
    if (s == "false" || s == "False" || s == "FALSE") {
        value = false;
        return true;
    }
    return false;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool float_syntax(std::string_view s) {
    // Accepts "1.", ".5" and "1e5", and rejects ".", "1e" and "e5". Plain integers also match,
    // which is why int_text runs first.
    size_t i = 0;
    const size_t n = s.size();
    if (i < n && (s[i] == '-' || s[i] == '+')) ++i;
    if (i < n && s[i] == '.') {
        ++i;
        size_t start = i;
        while (i < n && is_digit(s[i])) ++i;
        if (i == start) return false;
    } else {
        size_t start = i;
        while (i < n && is_digit(s[i])) ++i;
        if (i == start) return false;
        if (i < n && s[i] == '.') {
            ++i;
            while (i < n && is_digit(s[i])) ++i;
        }
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '-' || s[i] == '+')) ++i;
        size_t start = i;
        while (i < n && is_digit(s[i])) ++i;
        if (i == start) return false;
    }
    return i == n;
}

// Converts text already known to match float_syntax. from_chars rejects a
// leading '+' and leaves the value untouched when out of range, so both are
// handled here: the decimal order of magnitude tells overflow from underflow.
double decimal_to_double(std::string_view s) {
    bool negative = false;
    // from_chars takes no '+', so the sign is removed here and put back at the end, negative or
    // not.
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    double value = 0.0;
    // The text already matched float_syntax, so the only failure left is a value out of range.
    auto res = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    // On out of range, from_chars leaves `value` at 0.0, so the code works out whether the number
    // overflowed or underflowed from its digits.
    if (res.ec == std::errc::result_out_of_range) {
        // Position of the first significant digit relative to the point, plus
        // the exponent: positive means too large, otherwise too small.
        long long magnitude = 0;
        bool seen_point = false, seen_significant = false;
        long long int_digits = 0, leading_fraction_zeros = 0;
        size_t i = 0;
        // Scans the mantissa up to the exponent marker. It counts the integer digits from the
        // first nonzero one, or, when there are none, the zeros that lead the fraction.
        for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
            char c = s[i];
            if (c == '.') {
                seen_point = true;
                continue;
            }
            if (!seen_point) {
                if (seen_significant || c != '0') {
                    seen_significant = true;
                    ++int_digits;
                }
            } else if (!seen_significant) {
                if (c == '0') {
                    ++leading_fraction_zeros;
                } else {
                    seen_significant = true;
                }
            }
        }
        // Traces: "1e400" gives 1 + 400 = 401, so infinity. "0.0001e-400" gives -3 - 400 = -403,
        // so zero. "123e-400" gives 3 - 400, so zero.
        magnitude = int_digits > 0 ? int_digits : -leading_fraction_zeros;
        if (i < s.size()) {
            // Saturate the exponent: only its sign matters past this size.
            long long exp = 0;
            bool exp_negative = false;
            size_t j = i + 1;
            if (j < s.size() && (s[j] == '+' || s[j] == '-')) {
                exp_negative = s[j] == '-';
                ++j;
            }
            for (; j < s.size(); ++j) {
                // Caps the exponent at 1e9 so a thousand-digit exponent cannot overflow long long;
                // past that size only its sign matters.
                exp = std::min<long long>(exp * 10 + (s[j] - '0'), 1'000'000'000LL);
            }
            magnitude += exp_negative ? -exp : exp;
        }
        // Positive magnitude gives infinity, anything else gives zero; the sign removed earlier is
        // applied on return, giving -inf or -0.0.
        value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    }
    return negative ? -value : value;
}

bool special_float(std::string_view s, double& value) {
    // The infinity check allows a sign, but the NaN check compares the whole text, so "-.nan" is
    // not special here and, failing float_syntax too, stays a String.
    std::string_view body = s;
    bool negative = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    if (body == ".inf" || body == ".Inf" || body == ".INF") {
        value = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        return true;
    }
    if (s == ".nan" || s == ".NaN" || s == ".NAN") {
        value = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    return false;
}

// Special spellings are tried before the decimal syntax, since ".inf" fails float_syntax.
bool float_text(std::string_view s, double& value) {
    if (special_float(s, value)) return true;
    if (!float_syntax(s)) return false;
    value = decimal_to_double(s);
    return true;
}

// TooLarge means the text has integer syntax but no int64 or uint64 value fits it. A plain scalar
// then becomes a Float; one tagged !!int is an error.
enum class IntMatch { None, Fits, TooLarge };

// The form int_text fills: as_float is meaningful only on TooLarge.
struct IntValue {
    int64_t integer = 0;
    bool above_int64 = false;
    double as_float = 0.0;  // only for TooLarge
};

// Magnitude accumulation with overflow detection; false once it exceeds
// uint64.
bool accumulate(uint64_t& acc, unsigned base, unsigned digit) {
    // Tests acc*base+digit <= max without overflowing. Base 10 with acc 1844674407370955161: digit
    // 5 gives (max-5)/10 = 1844674407370955161, which passes and makes 18446744073709551615; digit
    // 6 gives 1844674407370955160, which fails.
    if (acc > (std::numeric_limits<uint64_t>::max() - digit) / base) return false;
    acc = acc * base + digit;
    return true;
}

// A negative value fits down to -2^63. That one is set to INT64_MIN directly, because negating
// 2^63 as int64 is out of range. A positive value fits up to 2^64-1, flagged above_int64 beyond
// int64 max. "-9223372036854775809" is TooLarge.
IntMatch finish_int(bool negative, bool overflow, uint64_t magnitude, IntValue& out) {
    constexpr uint64_t kInt64Max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (!overflow) {
        if (negative) {
            if (magnitude <= kInt64Max + 1) {
                out.integer =
                    magnitude == kInt64Max + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
                out.above_int64 = false;
                return IntMatch::Fits;
            }
        } else {
            out.integer = static_cast<int64_t>(magnitude);
            out.above_int64 = magnitude > kInt64Max;
            return IntMatch::Fits;
        }
    }
    return IntMatch::TooLarge;
}

// Hex digits (no prefix) to the nearest double.
double hex_digits_to_double(std::string_view digits) {
    double value = 0.0;
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), value, std::chars_format::hex);
    if (res.ec == std::errc::result_out_of_range) {
        value = std::numeric_limits<double>::infinity();
    }
    return value;
}

// [-+]?[0-9]+ | 0o[0-7]+ | 0x[0-9a-fA-F]+
IntMatch int_text(std::string_view s, IntValue& out) {
    // Prefixes are only lowercase "0x" and "0o", take no sign and need at least one digit: "0X1"
    // and a bare "0x" fall to the decimal branch, fail there, and go on to the float and string
    // checks.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
        const bool hex = s[1] == 'x';
        std::string_view digits = s.substr(2);
        uint64_t acc = 0;
        bool overflow = false;
        for (char c : digits) {
            if (hex ? !is_hex(c) : !is_octal(c)) return IntMatch::None;
            // After overflow the digits are still checked, so a bad character later in the text
            // still gives None rather than TooLarge.
            if (!overflow) overflow = !accumulate(acc, hex ? 16 : 8, hex_value(c));
        }
        IntMatch m = finish_int(false, overflow, acc, out);
        if (m == IntMatch::TooLarge) {
            if (hex) {
                out.as_float = hex_digits_to_double(digits);
            } else {
                // Regroup the octal digits' bits into hex digits so the conversion
                // rounds exactly like the hex case.
                std::string bits;
                bits.reserve(digits.size() * 3);
                for (char c : digits) {
                    unsigned d = static_cast<unsigned>(c - '0');
                    bits += (d & 4) ? '1' : '0';
                    bits += (d & 2) ? '1' : '0';
                    bits += (d & 1) ? '1' : '0';
                }
                // Pads on the left to a multiple of four bits so groups line up with the low end:
                // "0o17" gives 001111, padded to 00001111, read as "0f".
                bits.insert(0, (4 - bits.size() % 4) % 4, '0');
                std::string hexdigits;
                static const char map[] = "0123456789abcdef";
                for (size_t i = 0; i < bits.size(); i += 4) {
                    unsigned v = static_cast<unsigned>((bits[i] - '0') * 8 + (bits[i + 1] - '0') * 4 +
                                                       (bits[i + 2] - '0') * 2 + (bits[i + 3] - '0'));
                    hexdigits += map[v];
                }
                out.as_float = hex_digits_to_double(hexdigits);
            }
        }
        return m;
    }
    // Decimal form: an optional sign, then digits only. Leading zeros are allowed, so "007" is 7.
    size_t i = 0;
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        i = 1;
    }
    // A lone sign is not an integer.
    if (i == s.size()) return IntMatch::None;
    uint64_t acc = 0;
    bool overflow = false;
    for (size_t j = i; j < s.size(); ++j) {
        if (!is_digit(s[j])) return IntMatch::None;
        if (!overflow) overflow = !accumulate(acc, 10, static_cast<unsigned>(s[j] - '0'));
    }
    IntMatch m = finish_int(negative, overflow, acc, out);
    // decimal_to_double takes the sign itself, so "18446744073709551616" (2^64) becomes Float
    // 1.8446744073709552e19 and its negative becomes the negated value.
    if (m == IntMatch::TooLarge) out.as_float = decimal_to_double(s);
    return m;
}

// Leaves the node's text alone; only kind and value change.
void set_int(Node& n, const IntValue& v) {
    n.kind = Kind::Int;
    n.integer = v.integer;
    n.above_int64 = v.above_int64;
}

// Tries null, bool, int, float and falls back to string, in that order. "0x10" becomes Int 16,
// "1.0" fails int on the '.' and becomes Float 1.0, and "1_000" stays a String.
void resolve_plain(Node& n) {
    const std::string& s = n.text;
    if (is_null_text(s)) {
        n.kind = Kind::Null;
        return;
    }
    bool b;
    if (bool_text(s, b)) {
        n.kind = Kind::Bool;
        n.boolean = b;
        return;
    }
    IntValue iv;
    switch (int_text(s, iv)) {
        case IntMatch::Fits:
            set_int(n, iv);
            return;
        case IntMatch::TooLarge:
            n.kind = Kind::Float;
            n.real = iv.as_float;
            return;
        case IntMatch::None:
            break;
    }
    double d;
    if (float_text(s, d)) {
        n.kind = Kind::Float;
        n.real = d;
        return;
    }
    n.kind = Kind::String;
}

// ---------------------------------------------------------------------------
// libyaml plumbing. libyaml's event parser is the reader: it never recurses,
// and every failure comes back as a problem text with a position.

std::string at(Mark m) { return text::fmt(texts::kAt, m.line, m.column); }

// libyaml counts lines and columns from 0, columns in code points.
Mark to_mark(const yaml_mark_t& m) {
    // libyaml counts from 0 while Mark counts from 1.
    return Mark{static_cast<uint32_t>(m.line + 1), static_cast<uint32_t>(m.column + 1)};
}

// An empty view may have a null data(), so libyaml is given a static byte instead, never a null
// pointer.
const unsigned char* bytes_of(std::string_view text) {
    static const unsigned char empty[1] = {0};
    return text.empty() ? empty : reinterpret_cast<const unsigned char*>(text.data());
}

// A missing libyaml string (no anchor, no handle) becomes an empty string.
std::string text_of(const yaml_char_t* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

// One libyaml parser over `text`, read as UTF-8 whatever its first bytes
// say: the text comes from a Python str, so bytes that look like a UTF-16
// byte order mark are a fault to report, not an encoding to switch to.
class Reader {
public:
    // The parser reads `text` in place, so the text must outlive the Reader. A failed
    // initialisation is reported only as bad_alloc.
    explicit Reader(std::string_view text) {
        if (!yaml_parser_initialize(&parser_)) throw std::bad_alloc();
        yaml_parser_set_input_string(&parser_, bytes_of(text), text.size());
        yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader() { yaml_parser_delete(&parser_); }
    yaml_parser_t* get() { return &parser_; }

private:
    yaml_parser_t parser_;
};

// Owns one parsed event. live_ records whether libyaml filled it, so the destructor frees only an
// event that was parsed. run makes a fresh Event for each step.
class Event {
public:
    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    ~Event() {
        if (live_) yaml_event_delete(&event_);
    }
    // False when the reader failed; the problem is then on the parser.
    bool next(yaml_parser_t* p) {
        // A zero return means failure: nothing to free, and the error sits on the parser.
        live_ = yaml_parser_parse(p, &event_) != 0;
        return live_;
    }
    const yaml_event_t& operator*() const { return event_; }

private:
    yaml_event_t event_{};
    bool live_ = false;
};

// The same ownership for scanner tokens, which only WrittenTags reads.
class Token {
public:
    Token() = default;
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token() {
        if (live_) yaml_token_delete(&token_);
    }
    bool next(yaml_parser_t* p) {
        live_ = yaml_parser_scan(p, &token_) != 0;
        return live_;
    }
    const yaml_token_t& operator*() const { return token_; }

private:
    yaml_token_t token_{};
    bool live_ = false;
};

// Events carry tags already resolved against the %TAG directives, but error
// texts and Tagged nodes show a tag as its author wrote it (`!!binary`, not
// `tag:yaml.org,2002:binary`). Only the scanner's tag tokens keep the handle,
// so a second reader scans alongside, on demand: tags are asked for in
// document order, so the text is scanned at most once more, and only when it
// has tags.
class WrittenTags {
public:
    explicit WrittenTags(std::string_view text) : text_(text) {}

    // The first tag token at or after character `index`, where its node starts
    // (the node's anchor may come first).
    std::string at_or_after(size_t index, const std::string& resolved) {
        // The second reader is made on the first request, so a text whose only tags are "!" or
        // none is never scanned twice.
        if (!reader_) reader_ = std::make_unique<Reader>(text_);
        // Once the scanner ends or fails, exhausted_ stays set and every later call returns the
        // resolved tag straight away.
        while (!exhausted_) {
            Token t;
            if (!t.next(reader_->get()) || (*t).type == YAML_STREAM_END_TOKEN) {
                exhausted_ = true;
                break;
            }
            // Tokens before the node are skipped and the matched token is consumed. Because
            // requests arrive in document order, the scanner never needs to go back.
            if ((*t).type != YAML_TAG_TOKEN || (*t).start_mark.index < index) continue;
            const std::string handle = text_of((*t).data.tag.handle);
            const std::string suffix = text_of((*t).data.tag.suffix);
            // A verbatim tag `!<...>` is the one kind without a handle.
            return handle.empty() ? "!<" + suffix + ">" : handle + suffix;
        }
        // When no tag token is found, the resolved tag is what error texts and Tagged nodes show.
        return resolved;
    }

private:
    std::string_view text_;
    std::unique_ptr<Reader> reader_;
    bool exhausted_ = false;
};

// Marks "no draft": no root yet, or a draft that is not an alias.
constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

// None has no tag; NonSpecific ("!") forces a scalar to String; Standard tags are checked and then
// dropped; Custom tags are kept as a Tagged wrapper.
enum class TagClass { None, NonSpecific, Standard, Custom };

struct TagInfo {
    TagClass cls = TagClass::None;
    std::string standard;  // "str", "int", ... for TagClass::Standard
    std::string written;   // as the author wrote it
};

// Until materialised, the document is a DAG: an alias is a reference to an
// earlier draft. That keeps aliases free until the very end, where the budget
// has already been checked, so a hostile document costs only its own size.
struct Draft {
    Node node;                   // kind, mark, scalar fields and tag; no children
    std::vector<uint32_t> kids;  // Mapping: key, value, key, value...
    // The index of the draft this alias stands for. Targets are never aliases, since anchors are
    // registered only on scalars and collections.
    uint32_t alias_of = kNone;
    uint64_t size = 1;    // nodes it expands to
    uint32_t height = 0;  // nested collection levels it expands to
    // Set when the draft's subtree is closed. An alias to a draft that is not yet complete sits
    // inside the node it names.
    bool complete = false;
    // Set by on_alias; build then copies this draft instead of moving out of it, so every alias
    // can still expand it.
    bool referenced = false;  // an alias points here: never move out of it
};

// One open collection. For a mapping, `keys` holds the canonical encoding of each key seen so far
// with its first mark, for the repeated-key message.
struct Frame {
    uint32_t collection;                         // the Sequence/Mapping draft
    uint32_t outer;                              // its Tagged wrapper, or the collection itself
    std::unordered_map<std::string, Mark> keys;  // canonical key -> first mark
};

// Used once: run reads the whole text, and build moves content out of the drafts.
class Builder {
public:
    // tags_ is initialised from text_ after the BOM is stripped, which needs tags_ to stay
    // declared after text_.
    Builder(std::string_view text, const Limits& limits) : text_(without_bom(text)), limits_(limits), tags_(text_) {}

    Node run() {
        Reader reader(text_);
        int documents = 0;
        bool ended = false;
        for (;;) {
            Event ev;
            // A failed step stops the parse; the problem is read from the parser state.
            if (!ev.next(reader.get())) {
                // libyaml wants `---` before every document after a `...`; content
                // without one is still a second document.
                if (ended && reader.get()->error == YAML_PARSER_ERROR) {
                    throw second_document(to_mark(reader.get()->problem_mark));
                }
                throw syntax_error(*reader.get());
            }
            const yaml_event_t& e = *ev;
            switch (e.type) {
                case YAML_DOCUMENT_START_EVENT:
                    // Any second document start is refused at its own mark.
                    if (++documents > 1) throw second_document(to_mark(e.start_mark));
                    break;
                case YAML_DOCUMENT_END_EVENT:
                    ended = true;
                    break;
                case YAML_SCALAR_EVENT:
                    on_scalar(e);
                    break;
                case YAML_ALIAS_EVENT:
                    on_alias(e);
                    break;
                case YAML_SEQUENCE_START_EVENT:
                case YAML_MAPPING_START_EVENT:
                    on_collection_start(e);
                    break;
                case YAML_SEQUENCE_END_EVENT:
                case YAML_MAPPING_END_EVENT:
                    on_collection_end();
                    break;
                // Stream start and the remaining event kinds add no node.
                default:
                    break;
            }
            if (e.type == YAML_STREAM_END_EVENT) break;
        }
        if (root_ == kNone) {
            Node empty;
            empty.mark = Mark{1, 1};
            return empty;
        }
        // Starts with copy false, so drafts no alias references are moved, not copied.
        return build(root_, false);
    }

private:
    // A leading byte order mark is not content; without it the first line's
    // columns are the ones the author sees.
    static std::string_view without_bom(std::string_view text) {
        if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
        return text;
    }

    static ParseError second_document(Mark m) { return ParseError(text::fmt(texts::kSecondDocument, at(m)), m); }

    // Builds the error rather than throwing it, except for memory errors, which are thrown as
    // bad_alloc here.
    ParseError syntax_error(const yaml_parser_t& p) const {
        if (p.error == YAML_MEMORY_ERROR) throw std::bad_alloc();
        std::string msg = p.problem ? p.problem : texts::kInvalidYaml;
        Mark m;
        // Reader errors carry a byte offset rather than a usable mark, so the position is worked
        // out from the text. The offset is clamped to the text's size.
        if (p.error == YAML_READER_ERROR) {
            // Undecodable input comes with a byte offset and the offending value;
            // a bad trailing byte is shown where its character starts.
            size_t offset = std::min(p.problem_offset, text_.size());
            if (msg == "invalid trailing UTF-8 octet") {
                // Steps back at most three bytes to the nearest lead byte (top two bits set), so
                // the mark names the character the bad byte belongs to.
                for (size_t back = 1; back <= 3 && back <= offset; ++back) {
                    if ((static_cast<unsigned char>(text_[offset - back]) & 0xC0) == 0xC0) {
                        offset -= back;
                        break;
                    }
                }
            }
            m = position_of(offset);
            // A negative problem_value means libyaml gave no byte; otherwise the byte is appended
            // in hex.
            if (p.problem_value >= 0) {
                char value[24];
                std::snprintf(value, sizeof value, texts::kProblemValue, static_cast<unsigned>(p.problem_value));
                msg += value;
            }
        } else {
            m = to_mark(p.problem_mark);
            // Tabs are the usual culprit: YAML reads them as separators only where
            // they cannot be taken for indentation.
            if (char_at(p.problem_mark.index) == '\t' && msg.find("tab") == std::string::npos) {
                msg += texts::kTabHint;
            }
        }
        msg = text::fmt(texts::kSyntaxError, msg, at(m));
        // The context is added for non-reader errors. Its position is repeated only when it
        // differs from the problem's, so the message does not name one place twice.
        if (p.context && p.error != YAML_READER_ERROR) {
            const Mark c = to_mark(p.context_mark);
            msg += c.line != m.line || c.column != m.column ? text::fmt(texts::kContextAt, p.context, at(c))
                                                            : text::fmt(texts::kContext, p.context);
        }
        return ParseError(msg, m);
    }

    // The byte at a character index as libyaml counts them, or NUL past the end.
    char char_at(size_t index) const {
        // Counts characters by skipping continuation bytes (top bits 10). It rescans from the
        // start on each call, which happens once per error.
        size_t chars = 0;
        for (size_t i = 0; i < text_.size(); ++i) {
            if ((static_cast<unsigned char>(text_[i]) & 0xC0) == 0x80) continue;
            if (chars++ == index) return text_[i];
        }
        return '\0';
    }

    // Line and column of a byte offset, with line breaks as libyaml counts them
    // (CR LF, CR, LF, NEL, LS, PS) and columns in code points.
    Mark position_of(size_t offset) const {
        Mark m{1, 1};
        const size_t end = std::min(offset, text_.size());
        for (size_t i = 0; i < end;) {
            const auto byte = [&](size_t k) { return static_cast<unsigned char>(text_[k]); };
            const unsigned char c = byte(i);
            size_t width = 1;
            bool line_break = c == '\n' || c == '\r';
            // Lookahead stops at `end`, so a sequence that the offset cuts through is counted by
            // its first byte alone.
            if (c == '\r' && i + 1 < end && byte(i + 1) == '\n') {
                width = 2;
            } else if (c == 0xC2 && i + 1 < end && byte(i + 1) == 0x85) {
                line_break = true;
                width = 2;
            } else if (c == 0xE2 && i + 2 < end && byte(i + 1) == 0x80 && (byte(i + 2) & 0xFE) == 0xA8) {
                line_break = true;
                width = 3;
            }
            if (line_break) {
                ++m.line;
                m.column = 1;
            } else if ((c & 0xC0) != 0x80) {
                ++m.column;
            }
            i += width;
        }
        return m;
    }

    // "!" is classified without asking the scanner; its token is skipped later because later
    // requests start past it.
    TagInfo classify_tag(const yaml_char_t* tag, const yaml_mark_t& start) {
        TagInfo info;
        if (!tag) return info;
        const std::string resolved = text_of(tag);
        if (resolved == "!") {
            info.cls = TagClass::NonSpecific;
            info.written = resolved;
            return info;
        }
        info.written = tags_.at_or_after(start.index, resolved);
        // Judge by the resolved tag, so `%TAG !e! tag:yaml.org,2002:` + `!e!int`
        // and the verbatim form behave like `!!int`.
        static constexpr std::string_view kPrefix = "tag:yaml.org,2002:";
        // The size test makes the bare prefix a Custom tag. Names outside the seven listed, such
        // as binary or timestamp, are also Custom and kept as written.
        if (resolved.size() > kPrefix.size() && resolved.compare(0, kPrefix.size(), kPrefix) == 0) {
            std::string name = resolved.substr(kPrefix.size());
            if (name == "str" || name == "int" || name == "float" || name == "bool" || name == "null" ||
                name == "seq" || name == "map") {
                info.cls = TagClass::Standard;
                info.standard = std::move(name);
                return info;
            }
        }
        info.cls = TagClass::Custom;
        return info;
    }

    // count_ is cumulative over the whole document, alias expansions included. The error names the
    // alias when one pushed the count over max_nodes.
    void charge(uint64_t nodes, Mark m, const std::string& alias) {
        count_ += nodes;
        if (count_ <= limits_.max_nodes) return;
        if (!alias.empty()) {
            throw ParseError(text::fmt(texts::kAliasOverBudget, limits_.max_nodes, alias, at(m)), m);
        }
        throw ParseError(text::fmt(texts::kOverBudget, limits_.max_nodes, at(m)), m);
    }

    // Indices must stay below kNone so the sentinel cannot match a real draft. push_back may
    // reallocate drafts_, so a Draft& must not be held across a call to add.
    uint32_t add(Draft d) {
        if (drafts_.size() >= kNone - 1) {
            throw ParseError(text::fmt(texts::kTooLarge, at(d.node.mark)), d.node.mark);
        }
        drafts_.push_back(std::move(d));
        return static_cast<uint32_t>(drafts_.size() - 1);
    }

    // Wraps `inner` in a Tagged draft when the tag is one we keep.
    uint32_t wrap(uint32_t inner, const TagInfo& tag, Mark m) {
        if (tag.cls != TagClass::Custom) return inner;
        Draft w;
        w.node.kind = Kind::Tagged;
        w.node.mark = m;
        w.node.tag = tag.written;
        w.kids.push_back(inner);
        return add(std::move(w));
    }

    // A reused anchor name replaces the earlier binding, so later aliases see the newest node.
    void register_anchor(const yaml_char_t* anchor, uint32_t idx) {
        if (anchor) anchors_[text_of(anchor)] = idx;
    }

    void on_scalar(const yaml_event_t& e) {
        const auto& s = e.data.scalar;
        const Mark m = to_mark(e.start_mark);
        const TagInfo tag = classify_tag(s.tag, e.start_mark);
        // A custom-tagged scalar costs two nodes, the wrapper and the scalar.
        charge(tag.cls == TagClass::Custom ? 2 : 1, m, {});

        Draft d;
        d.node.mark = m;
        d.node.text.assign(reinterpret_cast<const char*>(s.value), s.length);
        if (tag.cls == TagClass::Standard) {
            apply_standard_scalar_tag(d.node, tag);
        } else if (tag.cls == TagClass::NonSpecific || s.style != YAML_PLAIN_SCALAR_STYLE) {
            d.node.kind = Kind::String;
        } else {
            resolve_plain(d.node);
        }
        d.complete = true;
        const uint32_t inner = add(std::move(d));
        const uint32_t idx = wrap(inner, tag, m);
        // A wrapped scalar expands to two nodes and no collection levels, so the height stays 0.
        if (idx != inner) {
            drafts_[idx].size = 2;
            drafts_[idx].complete = true;
        }
        // The anchor names the wrapper, so an alias repeats the tag along with the value.
        register_anchor(s.anchor, idx);
        attach(idx);
    }

    // Strict where plain resolution is lenient: "!!int 1.5" does not fit, "!!int
    // 99999999999999999999" is out of range, and "!!float 1" becomes Float 1.0 because digits
    // match float_syntax. !!seq or !!map on a scalar is an error.
    void apply_standard_scalar_tag(Node& n, const TagInfo& tag) {
        const std::string& s = n.text;
        auto mismatch = [&](const char* why) {
            return ParseError(text::fmt(texts::kTagMismatch, escape_controls(s), why, tag.written, at(n.mark)), n.mark);
        };
        if (tag.standard == "str") {
            n.kind = Kind::String;
        } else if (tag.standard == "null") {
            if (!is_null_text(s)) throw mismatch(texts::kDoesNotFit);
            n.kind = Kind::Null;
        } else if (tag.standard == "bool") {
            if (!bool_text(s, n.boolean)) throw mismatch(texts::kDoesNotFit);
            n.kind = Kind::Bool;
        } else if (tag.standard == "int") {
            IntValue iv;
            switch (int_text(s, iv)) {
                case IntMatch::Fits:
                    set_int(n, iv);
                    break;
                case IntMatch::TooLarge:
                    throw mismatch(texts::kOutOfRange);
                case IntMatch::None:
                    throw mismatch(texts::kDoesNotFit);
            }
        } else if (tag.standard == "float") {
            if (!float_text(s, n.real)) throw mismatch(texts::kDoesNotFit);
            n.kind = Kind::Float;
        } else {
            throw ParseError(text::fmt(texts::kTagNotForScalar, tag.written, at(n.mark)), n.mark);
        }
    }

    void on_alias(const yaml_event_t& e) {
        const std::string name = text_of(e.data.alias.anchor);
        const Mark m = to_mark(e.start_mark);
        auto it = anchors_.find(name);
        if (it == anchors_.end()) {
            throw ParseError(text::fmt(texts::kUnknownAlias, name, at(m)), m);
        }
        const uint32_t target = it->second;
        // An incomplete target is a collection still open on the stack, i.e. one that contains
        // this alias.
        if (!drafts_[target].complete) {
            throw ParseError(text::fmt(texts::kAliasContainsItself, name, at(m)), m);
        }
        // Checks that the open levels plus the target's height stay within max_depth, so expansion
        // cannot nest deeper than the limit.
        if (stack_.size() + drafts_[target].height > limits_.max_depth) {
            throw ParseError(text::fmt(texts::kAliasTooDeep, limits_.max_depth, name, at(m)), m);
        }
        // The full expansion is charged each time: a 10-node sequence aliased three times costs 30
        // on top of its own 10.
        charge(drafts_[target].size, m, name);
        drafts_[target].referenced = true;
        Draft d;
        d.node.mark = m;
        d.alias_of = target;
        // Copying size and height lets enclosing collections count the expansion without walking
        // it.
        d.size = drafts_[target].size;
        d.height = drafts_[target].height;
        d.complete = true;
        attach(add(std::move(d)));
    }

    void on_collection_start(const yaml_event_t& e) {
        const bool is_map = e.type == YAML_MAPPING_START_EVENT;
        const Mark m = to_mark(e.start_mark);
        // Checked before the push. With max_depth 2, a mapping holding a sequence is allowed, and
        // a third level throws.
        if (stack_.size() + 1 > limits_.max_depth) {
            throw ParseError(text::fmt(texts::kTooDeep, limits_.max_depth, at(m)), m);
        }
        const yaml_char_t* anchor = is_map ? e.data.mapping_start.anchor : e.data.sequence_start.anchor;
        const TagInfo tag = classify_tag(is_map ? e.data.mapping_start.tag : e.data.sequence_start.tag, e.start_mark);
        // A standard tag on a collection must name its own kind: !!map on a sequence, or !!str on
        // either, is an error.
        if (tag.cls == TagClass::Standard && tag.standard != (is_map ? "map" : "seq")) {
            throw ParseError(
                text::fmt(texts::kTagNotForCollection, tag.written, is_map ? texts::kMapping : texts::kSequence, at(m)),
                m);
        }
        charge(tag.cls == TagClass::Custom ? 2 : 1, m, {});
        Draft d;
        d.node.kind = is_map ? Kind::Mapping : Kind::Sequence;
        d.node.mark = m;
        const uint32_t inner = add(std::move(d));
        const uint32_t outer = wrap(inner, tag, m);
        // The anchor goes on the outer draft, so aliases keep the tag.
        register_anchor(anchor, outer);
        stack_.push_back(Frame{inner, outer, {}});
    }

    void on_collection_end() {
        // Nothing is open, so there is nothing to close.
        if (stack_.empty()) return;
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        Draft& c = drafts_[f.collection];
        // Size is one plus the kids' sizes; height is one more than the tallest kid. For [a, [b]],
        // the inner list has size 2 and height 1, and the outer one has size 4 and height 2.
        uint64_t size = 1;
        uint32_t height = 0;
        for (uint32_t k : c.kids) {
            size += drafts_[k].size;
            height = std::max(height, drafts_[k].height);
        }
        c.size = size;
        c.height = height + 1;
        c.complete = true;
        if (f.outer != f.collection) {
            Draft& w = drafts_[f.outer];
            // The wrapper adds one node but no level.
            w.size = size + 1;
            w.height = height + 1;
            w.complete = true;
        }
        attach(f.outer);
    }

    void attach(uint32_t idx) {
        // A node with no open parent is the document's root.
        if (stack_.empty()) {
            root_ = idx;
            return;
        }
        Frame& parent = stack_.back();
        Draft& p = drafts_[parent.collection];
        p.kids.push_back(idx);
        // An odd count of kids means the node just added is a key. Its canonical form sees through
        // aliases, and a repeat is reported at the later key, naming where the first one stood.
        if (p.node.kind == Kind::Mapping && p.kids.size() % 2 == 1) {
            std::string key;
            canonical(idx, key);
            auto [it, inserted] = parent.keys.emplace(std::move(key), drafts_[idx].node.mark);
            if (!inserted) {
                const Mark m = drafts_[idx].node.mark;
                throw ParseError(text::fmt(texts::kRepeatedKey, key_label(idx), at(m), at(it->second)), m);
            }
        }
    }

    const Draft& resolved(uint32_t idx) const {
        const Draft* d = &drafts_[idx];
        while (d->alias_of != kNone) d = &drafts_[d->alias_of];
        return *d;
    }

    // An injective encoding of a key's value, so that keys equal in kind and
    // value collide whatever their quoting or spelling (`1` and `0x1`, `a` and
    // "a"). Recursion is bounded by the depth limit already enforced.
    void canonical(uint32_t idx, std::string& out) const {
        // Keys equal in kind and value encode the same: 1 and 0x1 both give "I1;", and a and "a"
        // both give "S1:a". Int 1 ("I1;") and Float 1.0 ("F1;") stay distinct. The length prefix
        // keeps strings from running into what follows them.
        const Draft& d = resolved(idx);
        const Node& n = d.node;
        switch (n.kind) {
            case Kind::Null:
                out += 'N';
                return;
            case Kind::Bool:
                out += n.boolean ? "B1" : "B0";
                return;
            case Kind::Int:
                out += 'I' + int_to_string(n) + ';';
                return;
            case Kind::Float: {
                // -0.0 == 0.0, so both encode as 0, and every NaN encodes as "nan"; two such keys
                // count as repeats.
                double v = n.real == 0.0 ? 0.0 : n.real;
                out += 'F' + (std::isnan(v) ? std::string("nan") : float_to_string(v)) + ';';
                return;
            }
            case Kind::String:
                out += 'S' + std::to_string(n.text.size()) + ':' + n.text;
                return;
            case Kind::Tagged:
                // The tag is part of the key, so the same value under two different tags is two
                // keys.
                out += 'T' + std::to_string(n.tag.size()) + ':' + n.tag;
                canonical(d.kids.front(), out);
                return;
            case Kind::Sequence:
            case Kind::Mapping:
                out += n.kind == Kind::Sequence ? 'Q' : 'M';
                out += std::to_string(d.kids.size()) + '[';
                for (uint32_t k : d.kids) canonical(k, out);
                out += ']';
                return;
        }
    }

    std::string key_label(uint32_t idx) {
        // Tagged keys are labelled by the value inside them. A collection key is shown through a
        // copying build, so the drafts stay intact for the real build later.
        const Draft* d = &resolved(idx);
        while (d->node.kind == Kind::Tagged) d = &resolved(d->kids.front());
        if (d->node.kind == Kind::Sequence || d->node.kind == Kind::Mapping) {
            std::string s = build(idx, true).debug();
            constexpr size_t kMax = 160;
            // Long labels are cut to 160 bytes plus "...".
            if (s.size() > kMax) {
                size_t cut = kMax;
                while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
                s.resize(cut);
                s += "...";
            }
            return s;
        }
        return "'" + escape_controls(d->node.text) + "'";
    }

    // Turns a draft into the final tree. Drafts reachable through an alias are
    // copied; everything else is moved out, as it is used exactly once.
    Node build(uint32_t idx, bool copy) {
        Draft& d = drafts_[idx];
        if (d.alias_of != kNone) {
            Node n = build(d.alias_of, true);
            n.mark = d.node.mark;
            return n;
        }
        copy = copy || d.referenced;
        Node n = copy ? d.node : std::move(d.node);
        switch (n.kind) {
            case Kind::Sequence:
            case Kind::Tagged:
                n.items.reserve(d.kids.size());
                for (uint32_t k : d.kids) n.items.push_back(build(k, copy));
                break;
            case Kind::Mapping:
                n.entries.reserve(d.kids.size() / 2);
                // A closed mapping always has an even number of kids, so pairs line up as key and
                // value.
                for (size_t i = 0; i + 1 < d.kids.size(); i += 2) {
                    Node key = build(d.kids[i], copy);
                    Node value = build(d.kids[i + 1], copy);
                    n.entries.emplace_back(std::move(key), std::move(value));
                }
                break;
            default:
                break;
        }
        return n;
    }

    std::string_view text_;
    Limits limits_;
    WrittenTags tags_;
    // Indexed by the uint32 ids stored in kids, alias_of, anchors_ and root_.
    std::vector<Draft> drafts_;
    std::vector<Frame> stack_;
    std::unordered_map<std::string, uint32_t> anchors_;
    // Nodes charged so far, aliases at their expanded size.
    uint64_t count_ = 0;
    uint32_t root_ = kNone;
};

}  // namespace

// A fresh Builder per call, since a Builder cannot be run twice.
Node parse(std::string_view text, const Limits& limits) {
    Builder builder(text, limits);
    return builder.run();
}

}  // namespace norva::yaml
