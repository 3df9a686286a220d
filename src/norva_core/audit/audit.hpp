// Audit counting: failures per key against a recipe, and the process-wide ring buffer of events.
//
// Plain C++: the counting decides what should happen (raise, warn, nothing) and the Python face
// carries it out, so the escalation rules can be read and tested without an interpreter.
#pragma once

#include "../text/string_map.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace norva::audit {

enum class Level : std::uint8_t { Stop = 0, Abort = 1, Block = 2, Count = 3 };

inline constexpr Level all_levels[] = {Level::Stop, Level::Abort, Level::Block, Level::Count};

std::string_view level_name(Level level) noexcept;  // "Stop", "Abort", "Block", "Count"

struct Recipe {
    static constexpr bool holds_no_objects = true;
    Level level = Level::Block;
    std::uint32_t threshold_max = 3;
    std::uint32_t threshold_min = 0;
    bool reset_on_success = true;
};

struct LogEntry {
    static constexpr bool holds_no_objects = true;
    std::string key;
    std::string message;
    double timestamp;  // seconds since the Unix epoch, 0.0 before it
};

// Whole seconds plus nanoseconds / 10^9 of the wall clock; 0.0 if the clock is before the epoch.
double wall_clock_seconds() noexcept;

// A bounded log that overwrites its oldest entry once full, and counts every write ever made.
// One mutex guards it, held only while an entry is stored or the entries are copied.
class RingBuffer {
public:
    explicit RingBuffer(std::size_t capacity) : capacity_(capacity) {}
    RingBuffer(const RingBuffer&) = delete;
    RingBuffer& operator=(const RingBuffer&) = delete;

    void write(std::string_view key, std::string_view message);
    std::vector<LogEntry> entries() const;  // oldest first
    std::size_t size() const;
    std::uint64_t total() const;
    std::size_t capacity() const noexcept { return capacity_; }

private:
    mutable std::mutex mutex_;
    std::vector<LogEntry> entries_;  // grows to capacity_, then slots are reused in place
    const std::size_t capacity_;
    std::size_t head_ = 0;  // the slot written next once the buffer is full
    std::uint64_t total_ = 0;
};

// GLOBAL_AUDIT_BUFFER: created by the first call with that call's capacity; every later call
// returns the same buffer whatever capacity it asks for.
std::shared_ptr<RingBuffer> global_buffer(std::size_t capacity);

// What a failure calls for once it has been counted and logged.
struct Verdict {
    enum class Action { None, Stop, Abort, Block, Warn };
    Action action;
    std::uint32_t count;      // the key's count after this failure
    std::uint32_t threshold;  // the threshold in force for this call
};

class AuditSystem {
public:
    static constexpr bool holds_no_objects = true;
    AuditSystem(Recipe recipe, std::shared_ptr<RingBuffer> buffer);

    // Count one failure of `key` and log "Fail #n"; the per-call level and threshold replace the
    // recipe's for this call only.
    Verdict log_fail(std::string_view key, std::optional<Level> level, std::optional<std::uint32_t> threshold_max);
    // Log the entry that follows a warning the caller has issued for `verdict`.
    void log_warning(std::string_view key, const Verdict& verdict);
    void log_success(std::string_view key);
    void log(std::string_view key, std::string_view message);

    std::uint32_t get_count(std::string_view key) const;
    const std::shared_ptr<RingBuffer>& buffer() const noexcept { return buffer_; }

private:
    std::uint32_t& count_of(std::string_view key);

    Recipe recipe_;  // a copy: later changes to the caller's recipe do not reach the system
    text::StringMap<std::uint32_t> counts_;
    std::shared_ptr<RingBuffer> buffer_;
};

}  // namespace norva::audit
