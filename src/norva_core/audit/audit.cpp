#include "audit.hpp"

#include "texts.hpp"

#include <charconv>
#include <ctime>
#include <limits>

namespace norva::audit {

std::string_view level_name(Level level) noexcept {
    switch (level) {
        case Level::Stop:
            return "Stop";
        case Level::Abort:
            return "Abort";
        case Level::Block:
            return "Block";
        case Level::Count:
            return "Count";
    }
    return "?";
}

double wall_clock_seconds() noexcept {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return 0.0;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

namespace {

// Reuse a slot's storage for the common short texts, but do not let one huge message pin its
// memory in the slot for as long as the process lives.
void store(std::string& slot, std::string_view text) {
    if (slot.capacity() > 4 * text.size() + 256)
        slot = std::string(text);
    else
        slot.assign(text);
}

// "Fail #12": built on the stack, so counting a failure allocates nothing for its message.
struct CountText {
    char buf[64];
    std::size_t len;
    std::string_view view() const { return {buf, len}; }
};

CountText counted(std::string_view prefix, std::uint32_t a) {
    CountText t{};
    prefix.copy(t.buf, prefix.size());
    auto end = std::to_chars(t.buf + prefix.size(), t.buf + sizeof t.buf, a).ptr;
    t.len = static_cast<std::size_t>(end - t.buf);
    return t;
}

// "WARN: Approaching threshold (2/3)"
CountText approaching(std::string_view prefix, std::uint32_t count, std::uint32_t threshold) {
    CountText t = counted(prefix, count);
    char* p = t.buf + t.len;
    *p++ = '/';
    p = std::to_chars(p, t.buf + sizeof t.buf, threshold).ptr;
    *p++ = ')';
    t.len = static_cast<std::size_t>(p - t.buf);
    return t;
}

}  // namespace

void RingBuffer::write(std::string_view key, std::string_view message) {
    const double timestamp = wall_clock_seconds();
    std::lock_guard lock(mutex_);
    // A buffer of capacity 0 keeps nothing but still counts what was written to it.
    if (capacity_ > 0) {
        if (entries_.size() < capacity_) {
            entries_.push_back({std::string(key), std::string(message), timestamp});
        } else {
            LogEntry& oldest = entries_[head_];
            store(oldest.key, key);
            store(oldest.message, message);
            oldest.timestamp = timestamp;
        }
        head_ = (head_ + 1) % capacity_;
    }
    ++total_;
}

std::vector<LogEntry> RingBuffer::entries() const {
    std::lock_guard lock(mutex_);
    std::vector<LogEntry> out;
    out.reserve(entries_.size());
    // Until the buffer is full, head_ is its size and the entries are in insertion order; after,
    // the oldest entry is the one at head_.
    const std::size_t start = entries_.size() < capacity_ ? 0 : head_;
    for (std::size_t i = 0; i < entries_.size(); ++i) out.push_back(entries_[(start + i) % entries_.size()]);
    return out;
}

std::size_t RingBuffer::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::uint64_t RingBuffer::total() const {
    std::lock_guard lock(mutex_);
    return total_;
}

std::shared_ptr<RingBuffer> global_buffer(std::size_t capacity) {
    static std::mutex mutex;
    static std::shared_ptr<RingBuffer> buffer;
    std::lock_guard lock(mutex);
    if (!buffer) buffer = std::make_shared<RingBuffer>(capacity);
    return buffer;
}

AuditSystem::AuditSystem(Recipe recipe, std::shared_ptr<RingBuffer> buffer)
    : recipe_(recipe), buffer_(std::move(buffer)) {}

std::uint32_t& AuditSystem::count_of(std::string_view key) {
    auto it = counts_.find(key);
    if (it == counts_.end()) it = counts_.emplace(std::string(key), 0).first;
    return it->second;
}

Verdict AuditSystem::log_fail(std::string_view key, std::optional<Level> level,
                              std::optional<std::uint32_t> threshold_max) {
    std::uint32_t& count = count_of(key);
    // Saturate: wrapping to 0 after 2^32 failures would silently lift a block.
    if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
    const std::uint32_t n = count;
    buffer_->write(key, counted(texts::kFailPrefix, n).view());

    const std::uint32_t threshold = threshold_max.value_or(recipe_.threshold_max);
    using A = Verdict::Action;
    switch (level.value_or(recipe_.level)) {
        case Level::Stop:
            return {A::Stop, n, threshold};
        case Level::Abort:
            return {A::Abort, n, threshold};
        case Level::Block:
            if (n > threshold) return {A::Block, n, threshold};
            if (recipe_.threshold_min >= 1 && n >= recipe_.threshold_min) return {A::Warn, n, threshold};
            return {A::None, n, threshold};
        case Level::Count:
            break;
    }
    return {A::None, n, threshold};
}

void AuditSystem::log_warning(std::string_view key, const Verdict& verdict) {
    buffer_->write(key, approaching(texts::kApproachingPrefix, verdict.count, verdict.threshold).view());
}

void AuditSystem::log_success(std::string_view key) {
    buffer_->write(key, texts::kSuccess);
    if (recipe_.reset_on_success) count_of(key) = 0;
}

void AuditSystem::log(std::string_view key, std::string_view message) { buffer_->write(key, message); }

std::uint32_t AuditSystem::get_count(std::string_view key) const {
    auto it = counts_.find(key);
    return it == counts_.end() ? 0 : it->second;
}

}  // namespace norva::audit
