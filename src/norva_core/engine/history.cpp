/*
 * Turns path text into canonical segment strings, tests two of them for overlap, and numbers
 * commits while keeping what each wrote in a bounded deque for as long as some run watches. record
 * and stale take the same mutex, so a commit's number and its entry appear together. stale
 * compares a run's observed and written paths against every kept entry after the run's snapshot,
 * and falls back to reporting every observed path when the entries right after it are gone.
 */
#include "history.hpp"

#include "../paths/paths.hpp"

#include <algorithm>

namespace norva::engine {

std::string canonical_path(std::string_view path) {
    // A plain key is its own canonical form, and a dotted path of plain keys needs only its dots
    // replaced (what proxies build for attribute reads).
    if (path.find('[') == std::string_view::npos && !path.starts_with('.') && !path.ends_with('.') &&
        path.find("..") == std::string_view::npos) {
        // For example "domain.stock" becomes domain, separator, stock; bracketed or empty segments
        // go through the parser below.
        std::string out(path);
        std::replace(out.begin(), out.end(), '.', kPathSeparator);
        return out;
    }
    std::string out;
    // Index segments are written in decimal and key segments as their text; a path that parses to
    // no segments gives an empty string.
    for (const paths::PathSegment& seg : paths::parse_path_segments(path)) {
        if (!out.empty()) out.push_back(kPathSeparator);
        if (seg.kind == paths::PathSegment::Kind::Index)
            out += std::to_string(seg.index);
        else
            out += seg.key;
    }
    return out;
}

std::string display_path(std::string_view canonical) {
    std::string out(canonical);
    std::replace(out.begin(), out.end(), kPathSeparator, '.');
    return out;
}

namespace {

// Is `a` a prefix of `b` that ends at a segment boundary?
bool prefix_of(std::string_view a, std::string_view b) {
    // The character after the prefix must be the separator, so "a" is a prefix of "a\x1fb" but not
    // of "ab".
    return b.size() >= a.size() && b.compare(0, a.size(), a) == 0 &&
           (b.size() == a.size() || b[a.size()] == kPathSeparator);
}

}  // namespace

bool overlaps(std::string_view a, std::string_view b) {
    // The shorter path is tested against the longer; at equal lengths this is plain equality.
    return a.size() <= b.size() ? prefix_of(a, b) : prefix_of(b, a);
}

std::uint64_t CommitHistory::head() const { return head_.load(); }

void CommitHistory::record(std::optional<std::vector<std::string>> written, std::size_t own_watches) {
    std::lock_guard lock(mutex_);
    // head_ is stored before watchers_ is read, the order the header's atomics rely on.
    const std::uint64_t seq = head_.load() + 1;
    head_.store(seq);
    // With no other watcher the kept entries are dropped; a later watcher then finds them missing
    // and is validated conservatively.
    if (watchers_.load() <= own_watches) {
        entries_.clear();
        return;
    }
    const bool everything = !written;
    entries_.push_back({seq, everything, everything ? std::vector<std::string>{} : std::move(*written)});
    while (entries_.size() > kKeep) entries_.pop_front();
}

void CommitHistory::watch() { watchers_.fetch_add(1); }

void CommitHistory::unwatch() { watchers_.fetch_sub(1); }

bool CommitHistory::recording(std::size_t own_watches) const { return watchers_.load() > own_watches; }

std::vector<std::string> CommitHistory::stale(std::uint64_t since, const std::vector<std::string>& observed,
                                              const std::vector<std::string>& written) const {
    std::vector<std::string> out;
    auto add = [&](const std::string& p) {
        if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    };
    std::lock_guard lock(mutex_);
    if (since >= head_) return out;
    // Example: since 5 with the front entry at 7 means commit 6 was dropped, so every observed
    // path is reported.
    const bool lost = entries_.empty() || entries_.front().seq > since + 1;
    for (const std::string& o : observed) {
        if (lost) {
            add(o);
            continue;
        }
        for (const Entry& e : entries_) {
            // Entries are in ascending seq, so older ones are skipped here.
            if (e.seq <= since) continue;
            if (e.everything ||
                std::any_of(e.written.begin(), e.written.end(), [&](const std::string& w) { return overlaps(o, w); })) {
                add(o);
                break;
            }
        }
    }
    // An "everything" entry has an empty written list, so it never flags a written path in this
    // loop.
    for (const std::string& w : written) {
        for (const Entry& e : entries_) {
            if (e.seq <= since) continue;
            // A container replaced since: writing into it would resurrect what was removed or
            // fail on what replaced it.
            if (std::any_of(e.written.begin(), e.written.end(),
                            [&](const std::string& h) { return h.size() < w.size() && prefix_of(h, w); })) {
                add(w);
                break;
            }
        }
    }
    return out;
}

}  // namespace norva::engine
