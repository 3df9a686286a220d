// ContextGuard's decisions, apart from the Python class that applies them (context_guard_py.cpp):
// the paths it checks, what a strict process may declare, how a value it reads is handed out and
// what a write needs. Plain C++: no Python here.
#pragma once

#include "policy.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace norva::access {

// `name` below `prefix` in attribute form; just `name` under an empty prefix.
std::string guard_path(std::string_view prefix, std::string_view name);

// The first input of a strict process that lies in a restricted zone (signals and meta data steer
// the system: a strict process may not even read them); null when there is none.
const std::string* restricted_input(const SharedPolicy& policy);

// Types whose values are handed back as they are, by the name of the type alone (a module prefix
// before the last dot does not count).
bool primitive_type_name(std::string_view type_name);

// Types wrapped in a proxy like dicts and lists, by the name of the type alone.
bool dict_or_list_type_name(std::string_view type_name);

// How a value read at `path` is handed out: private data is hidden from all but an administrator;
// otherwise the capability mask of the proxy (or child guard) and whether it may write.
struct ReadRule {
    bool hidden;
    bool writable;
    std::uint8_t mask;
};
ReadRule read_rule(const SharedPolicy& policy, std::string_view path, bool is_admin);

// What the zone of the path allows: signals, logs and private data only to an administrator,
// constants to no one; heavy values are written in place without logging.
enum class WriteKind { Logged, Direct, Refused };
WriteKind write_kind(std::string_view path, bool is_admin);

}  // namespace norva::access
