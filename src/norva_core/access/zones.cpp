/*
 * Maps context paths to zones and capability masks. resolve_zone walks a path's dot- or
 * bracket-separated segments and takes the zone of the first segment whose prefix claims one,
 * falling back to Data. zone_mask first asks a process-wide override registry: the exact path,
 * then its dotted prefixes, longest first. Without an override it uses the zone's fixed physics
 * entry. lens intersects a capability mask with that result, except that ADMIN opens everything
 * outside the Constant zone. The registry is guarded by a mutex, plus an atomic empty flag that
 * lets lookups skip the lock.
 */
#include "zones.hpp"

#include "../text/string_map.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>

namespace norva::access::zones {

namespace {

// zone_name and zone_physics index these arrays by the ContextZone value, so both must keep the
// enum's order and length.
constexpr std::string_view names[] = {"Data", "Signal", "Meta", "Heavy", "Log", "Constant", "Private"};
constexpr std::uint8_t physics[] = {15, 3, 5, 5, 3, 1, 0};

bool starts_with(std::string_view s, std::string_view prefix) noexcept {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// The zone a single segment claims, if any. The prefixes are disjoint, so order does not matter.
std::optional<ContextZone> classify(std::string_view seg) noexcept {
    // Every claimed name is at least three characters ("sig", "log"), so shorter segments cannot
    // match.
    if (seg.size() < 3) return std::nullopt;
    switch (seg[0]) {
        case 's':
            // Only the exact name or the underscore prefix counts: "signal" is neither "sig" nor
            // starts with "sig_", so it stays unclassified.
            if (seg == "sig" || starts_with(seg, "sig_")) return ContextZone::Signal;
            break;
        case 'c':
            if (starts_with(seg, "cmd_")) return ContextZone::Signal;
            if (starts_with(seg, "const_")) return ContextZone::Constant;
            break;
        case 'm':
            if (seg == "meta" || starts_with(seg, "meta_")) return ContextZone::Meta;
            break;
        case 'h':
            if (seg == "heavy" || starts_with(seg, "heavy_")) return ContextZone::Heavy;
            break;
        case 'l':
            if (seg == "log" || starts_with(seg, "log_")) return ContextZone::Log;
            break;
        case 'a':
            if (starts_with(seg, "audit_")) return ContextZone::Log;
            break;
        case 'i':
            if (starts_with(seg, "internal_")) return ContextZone::Private;
            break;
        default:
            break;
    }
    return std::nullopt;
}

bool is_separator(char c) noexcept { return c == '.' || c == '['; }

// Calls `visit(segment)` for each segment of the normalised path until it returns true. A segment
// that ends in its only ']' is viewed without it; one with any other ']' (rare) is rebuilt without
// them; every other segment is a view into `path`.
template <class Visit>
void for_each_segment(std::string_view path, Visit&& visit) {
    std::string scratch;
    std::size_t start = 0;
    while (true) {
        std::size_t end = start;
        bool has_close = false;
        while (end < path.size() && !is_separator(path[end])) {
            has_close |= path[end] == ']';
            ++end;
        }
        std::string_view seg = path.substr(start, end - start);
        // For "a[b]" the segments are "a" and "b]", and the second is viewed as "b". A segment
        // such as "x]]" falls through to the rebuild below.
        if (has_close && seg.back() == ']' && seg.find(']') == seg.size() - 1) {
            seg.remove_suffix(1);  // "key]" of an item path: no copy needed
            has_close = false;
        }
        if (has_close) {
            scratch.clear();
            for (char c : seg)
                if (c != ']') scratch.push_back(c);
            seg = scratch;
        }
        // An empty path still yields one empty segment, and a trailing separator yields a final
        // empty one.
        if (visit(seg)) return;
        if (end >= path.size()) return;
        start = end + 1;
    }
}

struct Registry {
    std::mutex lock;
    text::StringMap<std::uint8_t> map;
    std::atomic<bool> empty{true};  // read without the lock: the common case is no overrides at all
};

Registry& registry() {
    static auto* r = new Registry;  // process-wide, never destroyed
    return *r;
}

}  // namespace

std::optional<ContextZone> segment_zone(std::string_view segment) noexcept { return classify(segment); }

std::string_view zone_name(ContextZone zone) noexcept { return names[static_cast<int>(zone)]; }

std::uint8_t zone_physics(ContextZone zone) noexcept { return physics[static_cast<int>(zone)]; }

// The first claiming segment wins: "meta.sig_x" resolves to Meta and never looks at "sig_x".
ContextZone resolve_zone(std::string_view path) noexcept {
    ContextZone zone = ContextZone::Data;
    for_each_segment(path, [&](std::string_view seg) {
        if (auto z = classify(seg)) {
            zone = *z;
            return true;
        }
        return false;
    });
    return zone;
}

std::optional<std::uint8_t> get_physics_override(std::string_view path) {
    Registry& r = registry();
    // This acquire pairs with the release stores in register_physics_override and
    // clear_physics_overrides.
    if (r.empty.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard guard(r.lock);
    // The raw path is tried before normalising, so a key registered with brackets matches exactly.
    if (auto it = r.map.find(path); it != r.map.end()) return it->second;
    // The dotted prefixes of the normalised path, longest first.
    thread_local std::string normalised;
    // Brackets become dots and closing brackets are dropped, so "a[b]" is normalised to "a.b".
    normalised.clear();
    for (char c : path) {
        if (c == '[')
            normalised.push_back('.');
        else if (c != ']')
            normalised.push_back(c);
    }
    std::string_view full = normalised;
    std::size_t end = full.size();
    // For "a.b.c" this tries "a.b.c", "a.b", then "a". At that point rfind finds no dot and the
    // loop returns nullopt. An empty path tries "" once.
    while (true) {
        if (auto it = r.map.find(full.substr(0, end)); it != r.map.end()) return it->second;
        std::size_t dot = full.rfind('.', end == 0 ? 0 : end - 1);
        if (dot == std::string_view::npos || end == 0) return std::nullopt;
        end = dot;
    }
}

std::uint8_t zone_mask(std::string_view path) { return zone_mask(path, resolve_zone(path)); }

std::uint8_t zone_mask(std::string_view path, ContextZone zone) {
    // An override replaces the zone's physics outright rather than narrowing it.
    if (auto o = get_physics_override(path)) return *o;
    return zone_physics(zone);
}

std::uint8_t lens(std::uint8_t mask, std::string_view path) { return lens(mask, path, resolve_zone(path)); }

std::uint8_t lens(std::uint8_t mask, std::string_view path, ContextZone zone) {
    // The zone comes from the caller and may differ from resolve_zone(path). Inside Constant,
    // ADMIN gets only mask & zone_mask like any other mask.
    if ((mask & ADMIN) && zone != ContextZone::Constant) return ALL_MASK;
    return static_cast<std::uint8_t>(mask & zone_mask(path, zone));
}

void register_physics_override(std::string_view path, std::uint8_t caps) {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    // Registering the same path again replaces its earlier mask.
    r.map.insert_or_assign(std::string(path), caps);
    r.empty.store(false, std::memory_order_release);
}

void clear_physics_overrides() noexcept {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    r.map.clear();
    // Resetting the flag lets later lookups return early again without taking the lock.
    r.empty.store(true, std::memory_order_release);
}

}  // namespace norva::access::zones
