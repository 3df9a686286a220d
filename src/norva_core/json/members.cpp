#include "members.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <unordered_map>

namespace norva::json {

namespace {

// The bytes that end a number or a literal.
constexpr auto kEndsScalar = [] {
    std::array<bool, 256> ends{};
    for (unsigned char c : {',', '}', ']', ' ', '\n', '\r', '\t'}) ends[c] = true;
    return ends;
}();

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

std::uint64_t fnv1a(std::string_view key) {
    std::uint64_t h = kFnvOffset;
    for (unsigned char c : key) h = (h ^ c) * kFnvPrime;
    return h;
}

// The keys asked below one object: a trie of the paths. The scan looks every key of a large
// object up among the few asked, so they are also kept in an open-addressing table by a hash the
// scan computes as it reads the key.
struct Node {
    std::unordered_map<std::string_view, std::size_t> children;  // key -> node index
    std::vector<std::size_t> paths;                              // the paths that end here
    struct Slot {
        std::string_view key;
        std::size_t child = 0;
        bool used = false;
    };
    std::vector<Slot> table;  // a power of two, at least twice the children
    std::uint64_t mask = 0;

    void index() {
        std::size_t size = 4;
        while (size < 2 * children.size()) size *= 2;
        table.assign(size, Slot{});
        mask = size - 1;
        for (const auto& [key, child] : children) {
            std::uint64_t at = fnv1a(key) & mask;
            while (table[at].used) at = (at + 1) & mask;
            table[at] = Slot{key, child, true};
        }
    }

    // The child asked under `key` (whose hash is `hash`), or -1.
    long find(std::string_view key, std::uint64_t hash) const {
        for (std::uint64_t at = hash & mask;; at = (at + 1) & mask) {
            const Slot& slot = table[at];
            if (!slot.used) return -1;
            if (slot.key.size() == key.size() && std::memcmp(slot.key.data(), key.data(), key.size()) == 0)
                return static_cast<long>(slot.child);
        }
    }
};

class Scanner {
public:
    Scanner(std::string_view text, std::vector<Node>& nodes, std::vector<std::optional<Span>>& out)
        : p_(text.data()), end_(text.data() + text.size()), base_(text.data()), nodes_(nodes), out_(out) {}

    bool root() {
        skip_space();
        if (at_end() || *p_ != '{') return false;
        return object(0);
    }

private:
    bool at_end() const { return p_ >= end_; }

    void skip_space() {
        // The store's texts are compact: the first test is almost always the last.
        while (p_ < end_ && static_cast<unsigned char>(*p_) <= ' ' &&
               (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
            ++p_;
    }

    // p_ at the opening quote; afterwards just past the closing one.
    bool skip_string() {
        ++p_;
        while (p_ < end_) {
            const char c = *p_;
            if (c == '"') {
                ++p_;
                return true;
            }
            p_ += c == '\\' ? 2 : 1;
        }
        return false;
    }

    // Any value, skipped whole.
    bool skip_value() {
        if (at_end()) return false;
        const char c = *p_;
        if (c == '"') return skip_string();
        if (c == '{' || c == '[') {
            int depth = 0;
            while (p_ < end_) {
                const char d = *p_;
                if (d == '"') {
                    if (!skip_string()) return false;
                    continue;
                }
                if (d == '{' || d == '[') {
                    ++depth;
                } else if (d == '}' || d == ']') {
                    if (--depth == 0) {
                        ++p_;
                        return true;
                    }
                }
                ++p_;
            }
            return false;
        }
        // A number, true, false or null: up to the next delimiter.
        const char* start = p_;
        while (p_ < end_ && !kEndsScalar[static_cast<unsigned char>(*p_)]) ++p_;
        return p_ > start;
    }

    // p_ at the '{' of an object whose asked keys are node `index`'s children.
    bool object(std::size_t index) {
        const Node& node = nodes_[index];
        std::vector<bool> seen(nodes_.size(), false);  // by node: the keys found in this object
        ++p_;
        skip_space();
        if (!at_end() && *p_ == '}') {
            ++p_;
        } else {
            while (true) {
                skip_space();
                if (at_end() || *p_ != '"') return false;
                // The key, hashed as it is read; one with an escape would need decoding to compare.
                const char* key_begin = ++p_;
                std::uint64_t hash = kFnvOffset;
                while (p_ < end_ && *p_ != '"') {
                    if (*p_ == '\\') return false;
                    hash = (hash ^ static_cast<unsigned char>(*p_)) * kFnvPrime;
                    ++p_;
                }
                if (at_end()) return false;
                const std::string_view key(key_begin, static_cast<std::size_t>(p_ - key_begin));
                ++p_;
                skip_space();
                if (at_end() || *p_ != ':') return false;
                ++p_;
                skip_space();
                const long child = node.find(key, hash);
                if (child < 0) {
                    if (!skip_value()) return false;
                } else {
                    const auto at = static_cast<std::size_t>(child);
                    if (seen[at]) return false;  // twice in one object
                    seen[at] = true;
                    const Node& below = nodes_[at];
                    const char* value = p_;
                    if (!below.children.empty()) {
                        if (at_end() || *p_ != '{') return false;  // a path through what is no object
                        if (!object(at)) return false;
                    } else if (!skip_value()) {
                        return false;
                    }
                    for (std::size_t path : below.paths)
                        out_[path] =
                            Span{static_cast<std::size_t>(value - base_), static_cast<std::size_t>(p_ - base_)};
                }
                skip_space();
                if (at_end()) return false;
                if (*p_ == ',') {
                    ++p_;
                    continue;
                }
                if (*p_ != '}') return false;
                ++p_;
                break;
            }
        }
        // A key missing here ends the paths that stop here (absent) and gives up on those that
        // go on below it.
        for (const auto& [key, child] : node.children) {
            if (seen[child]) continue;
            if (!nodes_[child].children.empty()) return false;
        }
        return true;
    }

    const char* p_;
    const char* end_;
    const char* base_;
    std::vector<Node>& nodes_;
    std::vector<std::optional<Span>>& out_;
};

}  // namespace

bool find_members(std::string_view text, const std::vector<std::vector<std::string>>& paths,
                  std::vector<std::optional<Span>>& out) {
    std::vector<Node> nodes(1);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (paths[i].empty()) return false;
        std::size_t at = 0;
        for (const std::string& key : paths[i]) {
            auto found = nodes[at].children.find(key);
            if (found == nodes[at].children.end()) {
                nodes.emplace_back();
                found = nodes[at].children.emplace(key, nodes.size() - 1).first;
            }
            at = found->second;
        }
        nodes[at].paths.push_back(i);
    }
    for (Node& node : nodes) node.index();
    out.assign(paths.size(), std::nullopt);
    Scanner scanner(text, nodes, out);
    return scanner.root();
}

}  // namespace norva::json
