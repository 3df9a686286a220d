// The journal of shared-memory segments, and the clean-up of segments whose process is gone.
//
// A named POSIX shared-memory segment outlives a process that dies before unlinking it. Every
// process that creates one appends a line to `.norva_memory_registry.jsonl` in its working
// directory; every new registry scans that journal, unlinks the segments of processes that no
// longer exist and rewrites the journal without them.
//
// Between processes the journal is guarded by an advisory lock (flock) on the file: an append and
// a whole scan (read, unlink, rewrite) each hold it, so no process loses another's line. The
// journal is rewritten in place, so the lock always guards the file its name refers to; it keeps
// its owner and mode too. A forked child closes the journal descriptors it inherits, so that it
// never keeps a lock that a thread of its parent took.
//
// Plain C++ with no Python calls, so the Python face can run it without the interpreter lock.
// Diagnostics are returned as lines for the caller to print.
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

namespace norva::shm {

inline constexpr const char* journal_name = ".norva_memory_registry.jsonl";

struct AllocRecord {
    std::string name;  // the segment's name exactly as passed to shm_open
    std::uint32_t pid;
    std::string session;
    std::uint64_t size;
    double ts;
};

// Append the record as one compact JSON object, keys in field order, without a newline.
void append_json(std::string& out, std::string_view name, std::uint32_t pid, std::string_view session,
                 std::uint64_t size, double ts);
inline void append_json(std::string& out, const AllocRecord& r) {
    append_json(out, r.name, r.pid, r.session, r.size, r.ts);
}

// Read one journal line: an object with the five keys in any order (unknown keys skipped) or an
// array of the five values in field order. Missing, repeated or mistyped fields, anything after
// the value, or text that is not UTF-8 make the line unreadable (nullopt).
std::optional<AllocRecord> parse_record(std::string_view line);
// The same through the general JSON reader alone (parse_record reads its own lines faster).
std::optional<AllocRecord> parse_record_json(std::string_view line);

// Remove a segment's name; a segment already gone, or any other failure, is ignored. A name with
// a NUL byte is never passed on, since the system would read it as a shorter, other name.
void unlink_segment(std::string_view name);

// Answers whether a process id exists.
class ProcessTable {
public:
    virtual ~ProcessTable() = default;
    virtual bool contains(std::uint32_t pid) = 0;
    virtual std::string_view name() const = 0;  // named in diagnostics
};

// A snapshot of the system's processes, read from /proc on first use. Without a readable /proc it
// asks the kernel about each pid instead (kill with signal 0), so that it never takes a live
// process for a dead one.
class ProcTable final : public ProcessTable {
public:
    bool contains(std::uint32_t pid) override;
    std::string_view name() const override { return "procfs"; }

private:
    bool loaded_ = false;
    bool snapshot_ = false;
    std::vector<std::uint32_t> pids_;  // sorted
};

enum class Stream { Out, Err };
struct Diagnostic {
    Stream stream;
    std::string text;  // one line, newline included
};
using Diagnostics = std::vector<Diagnostic>;

// While another holder has the journal lock: asked every few milliseconds whether to go on
// waiting. Without one, a wait lasts until the lock is free.
using KeepWaiting = std::function<bool()>;
// Thrown when KeepWaiting gave up; nothing was read or written.
struct LockWaitAbandoned {};

// Append one journal line (newline included) to the journal at `path` with a single write under
// the journal lock, creating the file if needed (0666 before the umask). Failures are reported as a
// diagnostic; the journal is never truncated or recreated, and a line that could be written only
// in part is taken back.
Diagnostics append_line(const std::string& path, std::string_view line, const KeepWaiting& keep_waiting = {});

// Scan the journal at `path`: keep the records of `self_pid` and of live processes, unlink the
// segments of dead ones, and rewrite the journal when anything was dropped or unreadable.
Diagnostics scan_journal(const std::string& path, std::uint32_t self_pid, ProcessTable& processes,
                         const KeepWaiting& keep_waiting = {});

// The segments one registry has reported, name to size; a name reported again replaces its size.
class Allocations {
public:
    void record(std::string_view name, std::uint64_t size);
    std::vector<std::string> names() const;

private:
    mutable std::mutex mutex_;
    text::StringMap<std::uint64_t> sizes_;
};

struct MemoryRegistry {
    static constexpr bool holds_no_objects = true;
    std::string session_id;                                                      // written into every record
    std::unique_ptr<Allocations> allocations = std::make_unique<Allocations>();  // a mutex cannot move
};

}  // namespace norva::shm
