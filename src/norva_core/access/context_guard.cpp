/*
 * Turns a path's zone and the declared policy into the guard's decisions, without any Python.
 * read_rule and write_kind both start from zones::resolve_zone. read_rule also asks may_access
 * whether an output covers the path, and an administrator lifts most zone limits.
 */
#include "context_guard.hpp"

#include "zones.hpp"

namespace norva::access {

using zones::ContextZone;

namespace {

std::string_view unqualified(std::string_view type_name) {
    // Keeps only the text after the last dot, so "pkg.int64" becomes "int64". A name without a dot
    // comes back unchanged.
    if (auto dot = type_name.rfind('.'); dot != std::string_view::npos) type_name.remove_prefix(dot + 1);
    return type_name;
}

}  // namespace

std::string guard_path(std::string_view prefix, std::string_view name) {
    if (prefix.empty()) return std::string(name);
    std::string out;
    out.reserve(prefix.size() + 1 + name.size());
    out.append(prefix).push_back('.');
    out.append(name);
    return out;
}

const std::string* restricted_input(const SharedPolicy& policy) {
    for (const std::string& input : policy.inputs) {
        ContextZone zone = zones::resolve_zone(input);
        // Points into the policy's own inputs. Interned policies are never freed, so the pointer
        // stays valid.
        if (zone == ContextZone::Signal || zone == ContextZone::Meta) return &input;
    }
    return nullptr;
}

bool primitive_type_name(std::string_view type_name) {
    std::string_view name = unqualified(type_name);
    for (std::string_view p : {"int", "str", "bool", "float", "NoneType", "int8", "int16", "int32", "int64", "uint8",
                               "uint16", "uint32", "uint64", "float32", "float64", "bool_", "Transaction"})
        if (name == p) return true;
    return false;
}

bool dict_or_list_type_name(std::string_view type_name) {
    std::string_view name = unqualified(type_name);
    return name == "dict" || name == "list";
}

ReadRule read_rule(const SharedPolicy& policy, std::string_view path, bool is_admin) {
    const ContextZone zone = zones::resolve_zone(path);
    if (zone == ContextZone::Private && !is_admin) return {true, false, 0};
    const std::uint8_t zone_mask = zone == ContextZone::Private ? 0 : zones::zone_physics(zone);
    const bool writable = is_admin || may_access(policy, path, true);
    // A writable path keeps the zone's bits, and a read-only one keeps at most bit 1. With zone
    // bits 5, a writable path gets 5 and a read-only one gets 1. A private zone gives 0 here,
    // before the override below.
    std::uint8_t mask = static_cast<std::uint8_t>((writable ? 15 : 1) & zone_mask);
    // An administrator gets the full mask 15 in every zone but Constant, where the zone-limited
    // mask stands.
    if (is_admin && zone != ContextZone::Constant) mask = 15;
    return {false, writable, mask};
}

WriteKind write_kind(std::string_view path, bool is_admin) {
    switch (zones::resolve_zone(path)) {
        case ContextZone::Data:
        case ContextZone::Meta:
            return WriteKind::Logged;
        case ContextZone::Heavy:
            return WriteKind::Direct;
        case ContextZone::Signal:
        case ContextZone::Log:
        case ContextZone::Private:
            return is_admin ? WriteKind::Logged : WriteKind::Refused;
        case ContextZone::Constant:
            break;
    }
    // Constant falls through to here and is refused, even to an administrator.
    return WriteKind::Refused;
}

}  // namespace norva::access
