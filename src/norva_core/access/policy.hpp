// What a guarded process declared: the paths it reads, the paths it writes, and strict mode. Equal
// declarations share one interned policy object for the life of the process, so a policy's
// address identifies it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace norva::access {

struct SharedPolicy {
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    bool strict_guards = false;

    bool operator==(const SharedPolicy&) const = default;
};

// Does the declared path `declared` cover `path`? Equal paths; a declared path below `path` by a
// dot (the way down to it is open); `path` below the declared path by a dot or a bracket. A
// bracketed ancestor is not covered, and a prefix must end at a dot or bracket.
bool covers(std::string_view declared, std::string_view path) noexcept;

// Covered by equality or as a descendant, not only as the dotted ancestor of a declared path.
bool covers_itself(std::string_view declared, std::string_view path) noexcept;

// Is `path` readable (some input or output covers it) or writable (some output covers it)?
bool may_access(const SharedPolicy& policy, std::string_view path, bool write) noexcept;

// Is every declaration that covers `path` below it, so that `path` is only a way down?
bool only_an_ancestor(const SharedPolicy& policy, std::string_view path) noexcept;

// A declaration as the caller holds it: its hash (any function of the contents, equal for equal
// declarations), a test against a registered policy and a way to build one. Neither runs Python
// code; `matches` runs under the registry's lock.
struct Declaration {
    std::size_t hash;
    bool (*matches)(const SharedPolicy& policy, const void* declaration);
    SharedPolicy (*make)(const void* declaration);
    const void* data;
};

// The process-wide registry of policies: the registered policy equal to the declaration, or a
// new one. Never emptied: an interned policy lives as long as the process, so holders keep a
// plain pointer to it.
using PolicyRef = const SharedPolicy*;
PolicyRef intern_policy(const Declaration& declaration);

}  // namespace norva::access
