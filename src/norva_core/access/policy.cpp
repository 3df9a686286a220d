/*
 * Decides which declared paths reach a given path and keeps one shared copy of each distinct
 * declaration. covers and covers_itself build on below, and may_access and only_an_ancestor scan
 * both lists with them. intern_policy first tries the last interned policy without the lock, then
 * searches by hash under the mutex, building any missing policy outside it.
 */
#include "policy.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace norva::access {

namespace {

bool below(std::string_view path, std::string_view ancestor, bool brackets) noexcept {
    // The path must be strictly longer and continue at a boundary. "a.bc" is not below "a.b", and
    // "a.b[0]" is below "a.b" only when brackets count.
    if (path.size() <= ancestor.size() || !path.starts_with(ancestor)) return false;
    const char next = path[ancestor.size()];
    return next == '.' || (brackets && next == '[');
}

struct Interned {
    std::size_t hash;
    SharedPolicy policy;
};

struct Registry {
    std::mutex lock;
    std::unordered_multimap<std::size_t, std::unique_ptr<const Interned>> policies;
    // The policy interned last: guards for one process are made again and again with the same
    // declaration, and this answers them without the lock. Policies never go away.
    std::atomic<const Interned*> last{nullptr};
};

Registry& registry() {
    static auto* r = new Registry;  // process-wide, never destroyed: policy ids stay valid
    return *r;
}

}  // namespace

bool covers_itself(std::string_view declared, std::string_view path) noexcept {
    return path == declared || below(path, declared, true);
}

bool covers(std::string_view declared, std::string_view path) noexcept {
    // The second test runs the other way and accepts dots only. Declared "domain.counter" covers
    // "domain", but declared "a[0]" does not cover "a".
    return covers_itself(declared, path) || below(declared, path, false);
}

bool may_access(const SharedPolicy& policy, std::string_view path, bool write) noexcept {
    auto any = [&](const std::vector<std::string>& declared) {
        for (const std::string& d : declared)
            if (covers(d, path)) return true;
        return false;
    };
    return write ? any(policy.outputs) : any(policy.inputs) || any(policy.outputs);
}

bool only_an_ancestor(const SharedPolicy& policy, std::string_view path) noexcept {
    // Also returns true when no declaration covers path at all.
    for (const auto* declared : {&policy.inputs, &policy.outputs})
        for (const std::string& d : *declared)
            if (covers_itself(d, path)) return false;
    return true;
}

PolicyRef intern_policy(const Declaration& d) {
    Registry& r = registry();
    const Interned* last = r.last.load(std::memory_order_acquire);
    if (last != nullptr && last->hash == d.hash && d.matches(last->policy, d.data)) return &last->policy;
    const Interned* found = nullptr;
    {
        std::lock_guard guard(r.lock);
        auto [first, end] = r.policies.equal_range(d.hash);
        // Distinct declarations can share a hash, so each entry with that hash is tested with
        // matches.
        for (auto it = first; it != end && found == nullptr; ++it)
            if (d.matches(it->second->policy, d.data)) found = it->second.get();
    }
    if (found == nullptr) {
        // Built outside the lock (it allocates); another thread may intern the same meanwhile.
        auto made = std::make_unique<const Interned>(Interned{d.hash, d.make(d.data)});
        std::lock_guard guard(r.lock);
        auto [first, end] = r.policies.equal_range(d.hash);
        for (auto it = first; it != end && found == nullptr; ++it)
            if (it->second->policy == made->policy) found = it->second.get();
        if (found == nullptr) found = r.policies.emplace(d.hash, std::move(made))->second.get();
    }
    // Stored for slow-path results too, so the next call with the same declaration returns from
    // the lock-free check.
    r.last.store(found, std::memory_order_release);
    return &found->policy;
}

}  // namespace norva::access
