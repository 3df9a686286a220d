// What each commit through an engine wrote, kept for a while, so that a run that read the state
// at one commit can tell at its own commit whether anything it observed has been written since.
//
// Paths are compared in a canonical form: the path's segments joined by a unit separator, keys
// as their text and list positions in decimal. A path overlaps another when one is a prefix of
// the other segment by segment: a write of `domain.stock` stales a read of `domain.stock.apple`
// and the other way round, while `domain.stock.pear` leaves it alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norva::engine {

inline constexpr char kPathSeparator = '\x1f';

// The canonical form of a path text.
std::string canonical_path(std::string_view path);
// A canonical path written back as dotted text, for messages.
std::string display_path(std::string_view canonical);

// Does one canonical path lie on the other's way (equal, ancestor or descendant)?
bool overlaps(std::string_view a, std::string_view b);

class CommitHistory {
public:
    // The number of the last commit recorded (0 before the first).
    std::uint64_t head() const;
    // Record the next commit: the canonical paths it wrote, or (nullopt) an install whose
    // changes are unknown, such as a State handed to commit_state. Only while some run watches
    // are commits kept: with none, nothing can ask about them, and the history is emptied.
    // `own_watches` watchers are the committing run's own, which never ask about its commit.
    void record(std::optional<std::vector<std::string>> written, std::size_t own_watches = 0);
    // Runs that will validate register before they read their snapshot and leave when they are
    // done; a commit needs to work out its paths only while `recording()`. A run that registers
    // after reading its snapshot may find commits since then not kept, and is then validated
    // conservatively.
    void watch();
    void unwatch();
    // Does a run other than the `own_watches` of the asking commit watch?
    bool recording(std::size_t own_watches = 0) const;
    // The observed paths that a commit after `since` wrote, and the written paths whose container
    // one of them replaced (a write through a proper ancestor), each once, in canonical form.
    // When commits after `since` are no longer kept, every observed path counts as stale.
    std::vector<std::string> stale(std::uint64_t since, const std::vector<std::string>& observed,
                                   const std::vector<std::string>& written) const;

private:
    struct Entry {
        std::uint64_t seq;
        bool everything;
        std::vector<std::string> written;
    };
    // Enough for runs that span thousands of commits; an older snapshot is validated
    // conservatively (a false conflict costs a retry, never a lost write).
    static constexpr std::size_t kKeep = 8192;
    mutable std::mutex mutex_;  // guards entries_; recorders also take it to number commits
    std::deque<Entry> entries_;
    // Read without the mutex. A recorder stores head_ before it reads watchers_, a watcher adds
    // itself before it reads head_: either the commit sees the watcher and is kept, or the
    // watcher's snapshot already includes the commit.
    std::atomic<std::uint64_t> head_{0};
    std::atomic<std::size_t> watchers_{0};
};

// A transaction's registration as a watcher of its engine's history, undone when dropped.
class HistoryWatch {
public:
    HistoryWatch() = default;
    explicit HistoryWatch(std::shared_ptr<CommitHistory> history) : history_(std::move(history)) {
        if (history_) history_->watch();
    }
    HistoryWatch(HistoryWatch&&) noexcept = default;
    HistoryWatch& operator=(HistoryWatch&& other) noexcept {
        if (this != &other) {
            reset();
            history_ = std::move(other.history_);
        }
        return *this;
    }
    HistoryWatch(const HistoryWatch&) = delete;
    HistoryWatch& operator=(const HistoryWatch&) = delete;
    ~HistoryWatch() { reset(); }

    explicit operator bool() const { return history_ != nullptr; }
    void reset() {
        if (history_) std::exchange(history_, nullptr)->unwatch();
    }

private:
    std::shared_ptr<CommitHistory> history_;
};

}  // namespace norva::engine
