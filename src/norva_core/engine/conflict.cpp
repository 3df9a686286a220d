/*
 * Keeps a failure count per key and a single VIP holder, each behind its own mutex, taken counts
 * first and then VIP. report_conflict grows a key's wait exponentially while its count is below
 * max_retries; the first key to pass that point claims the VIP slot, after which every other key
 * is told to wait 50 ms. report_success clears the key's count and frees the slot if that key held
 * it, and is_blocked answers whether a requester is kept out by the holder.
 */
#include "conflict.hpp"

#include "../py/text.hpp"
#include "texts.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>

namespace norva::engine {

namespace {

double jitter() {
    // thread_local, so each thread has its own generator, seeded once from random_device, and
    // needs no lock.
    thread_local std::mt19937_64 gen{std::random_device{}()};
    thread_local std::uniform_real_distribution<double> dist(0.8, 1.2);
    return dist(gen);
}

}  // namespace

std::string RetryDecision::repr() const {
    return py::fmt(texts::kRetryDecisionRepr, should_retry ? "true" : "false", wait_ms);
}

ConflictManager::ConflictManager(std::uint32_t max_retries, std::uint64_t base_backoff_ms)
    : counts_(std::make_shared<Counts>()),
      vip_(std::make_shared<Vip>()),
      base_backoff_ms_(base_backoff_ms),
      max_retries_(max_retries) {}

std::uint64_t ConflictManager::backoff_ms(std::uint64_t base, std::uint32_t n, double factor) noexcept {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Capping the shift at 10 bounds growth at base × 1024 before jitter: base 2, n 3, jitter 1.0
    // gives 16 ms, and n 15 gives 2048 ms.
    const unsigned shift = std::min<std::uint32_t>(n, 10);
    // A shift that would push set bits past the top saturates instead of wrapping.
    const std::uint64_t shifted = base > (kMax >> shift) ? kMax : base << shift;
    const double wait = static_cast<double>(shifted) * factor;
    if (!(wait > 0.0)) return 0;  // negative or NaN
    // 2^64 as a double: converting a value at or above it would be undefined, so it saturates
    // instead.
    if (wait >= 18446744073709551616.0) return kMax;
    return static_cast<std::uint64_t>(wait);
}

RetryDecision ConflictManager::report_conflict(std::string_view key) {
    std::lock_guard counts_lock(counts_->mutex);
    auto it = counts_->table.find(key);
    // A key seen for the first time starts at 0, so its first wait uses no shift.
    if (it == counts_->table.end()) it = counts_->table.emplace(std::string(key), 0).first;
    std::lock_guard vip_lock(vip_->mutex);
    auto& holder = vip_->holder;
    const std::uint32_t n = it->second;
    // Tested before the count grows, so a key kept waiting by another's VIP turn does not use up
    // its own retries.
    if (holder && *holder != key) return {true, 50};
    if (n < max_retries_) {
        it->second = n + 1;
        return {true, backoff_ms(base_backoff_ms_, n, jitter())};
    }
    // Past max_retries the count stops growing and the key is told to wait 1 ms; only the first
    // key to get here claims the slot, and it keeps it until report_success.
    if (!holder) holder = std::string(key);
    return {true, 1};
}

void ConflictManager::report_success(std::string_view key) {
    std::lock_guard counts_lock(counts_->mutex);
    if (auto it = counts_->table.find(key); it != counts_->table.end()) counts_->table.erase(it);
    std::lock_guard vip_lock(vip_->mutex);
    if (vip_->holder && *vip_->holder == key) vip_->holder.reset();
}

std::uint32_t ConflictManager::get_failure_count(std::string_view key) const {
    std::lock_guard lock(counts_->mutex);
    auto it = counts_->table.find(key);
    return it == counts_->table.end() ? 0 : it->second;
}

bool ConflictManager::is_blocked(std::optional<std::string_view> requester) const {
    std::lock_guard lock(vip_->mutex);
    if (!vip_->holder) return false;
    if (!requester) return true;
    return *requester != *vip_->holder;
}

}  // namespace norva::engine
