#include "memory_registry.hpp"

#include "../text/format.hpp"
#include "texts.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace norva::shm {

// ---- one record as JSON -------------------------------------------------------------------

namespace {

void append_json_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t plain = 0;  // start of the run of bytes copied as they are
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.substr(plain, i - plain));
        plain = i + 1;
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            default:
                out.append("\\u00");
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xf]);
        }
    }
    out.append(s.substr(plain));
    out.push_back('"');
}

template <class T>
void append_number(std::string& out, T v) {
    char buf[32];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// Shortest text that reads back to the same double, always marked as a float ("0.0", "1.5").
void append_float(std::string& out, double v) {
    char buf[64];
    char* end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out.append(buf, end);
    if (std::find_if(buf, end, [](char c) { return c == '.' || c == 'e'; }) == end) out.append(".0");
}

}  // namespace

void append_json(std::string& out, std::string_view name, std::uint32_t pid, std::string_view session,
                 std::uint64_t size, double ts) {
    out.append("{\"name\":");
    append_json_string(out, name);
    out.append(",\"pid\":");
    append_number(out, pid);
    out.append(",\"session\":");
    append_json_string(out, session);
    out.append(",\"size\":");
    append_number(out, size);
    out.append(",\"ts\":");
    append_float(out, std::isfinite(ts) ? ts : 0.0);
    out.push_back('}');
}

namespace {

// Reads one record through the JSON reader's event interface, which sees every key as it comes
// (a document reader would keep only one of two repeated keys). Returning false stops the parse.
class RecordReader {
public:
    using json = nlohmann::json;

    bool complete() const { return form_ != Form::None && depth_ == 0 && seen_ == all_fields; }
    AllocRecord take() { return std::move(record_); }

    bool null() { return scalar_mismatch(); }
    bool boolean(bool) { return scalar_mismatch(); }
    bool number_integer(json::number_integer_t v) {  // negative numbers (and -0)
        if (v >= 0) return number_unsigned(static_cast<json::number_unsigned_t>(v));
        int f = 0;
        if (!enter_value(f)) return false;
        if (f == ts) record_.ts = static_cast<double>(v);
        return f == skip || f == ts;
    }
    bool number_unsigned(json::number_unsigned_t v) {
        int f = 0;
        if (!enter_value(f)) return false;
        switch (f) {
            case skip:
                return true;
            case pid:
                if (v > UINT32_MAX) return false;
                record_.pid = static_cast<std::uint32_t>(v);
                return true;
            case size:
                record_.size = v;
                return true;
            case ts:
                record_.ts = static_cast<double>(v);
                return true;
            default:
                return false;
        }
    }
    bool number_float(json::number_float_t v, const json::string_t&) {
        int f = 0;
        if (!enter_value(f)) return false;
        if (f == skip) return true;
        if (f != ts) return false;
        record_.ts = v;  // the reader refuses numbers that overflow to infinity
        return true;
    }
    bool string(json::string_t& v) {
        int f = 0;
        if (!enter_value(f)) return false;
        switch (f) {
            case skip:
                return true;
            case name:
                record_.name = std::move(v);
                return true;
            case session:
                record_.session = std::move(v);
                return true;
            default:
                return false;
        }
    }
    bool binary(json::binary_t&) { return false; }

    bool start_object(std::size_t) { return start_container(Form::Object); }
    bool start_array(std::size_t) { return start_container(Form::Array); }
    bool end_object() { return --depth_, true; }
    bool end_array() { return --depth_, true; }

    bool key(json::string_t& k) {
        if (depth_ != 1) return true;  // inside a skipped value
        static constexpr std::array<std::string_view, field_count> names = {"name", "pid", "session", "size", "ts"};
        auto it = std::find(names.begin(), names.end(), k);
        next_ = it == names.end() ? skip : static_cast<int>(it - names.begin());
        if (next_ == skip) return true;
        if (seen_ & (1u << next_)) return false;  // a repeated field
        seen_ |= 1u << next_;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    enum Field { skip = -1, name = 0, pid, session, size, ts, field_count };
    static constexpr unsigned all_fields = (1u << field_count) - 1;
    enum class Form { None, Object, Array };

    // A value begins at `depth_`: decide which field it fills (`skip` for unknown keys and for
    // everything nested inside them). False when no value may stand here.
    bool enter_value(int& field) {
        if (depth_ == 0) return false;  // a bare value, not a record
        if (depth_ > 1) {
            field = skip;
            return true;
        }
        if (form_ == Form::Array) {
            if (index_ >= field_count) return false;  // more than five values
            next_ = static_cast<int>(index_++);
            seen_ |= 1u << next_;
        }
        field = next_;
        return true;
    }
    bool scalar_mismatch() {
        int f = 0;
        return enter_value(f) && f == skip;
    }
    bool start_container(Form form) {
        if (depth_ == 0) {
            form_ = form;
        } else {
            int f = 0;
            if (!enter_value(f) || f != skip) return false;  // a known field never holds a container
        }
        ++depth_;
        return true;
    }

    AllocRecord record_{};
    Form form_ = Form::None;
    int depth_ = 0;
    int next_ = skip;
    std::size_t index_ = 0;
    unsigned seen_ = 0;
};

}  // namespace

namespace {

// Reads the lines this module writes itself, {"name":"…","pid":N,"session":"…","size":N,"ts":0.0}
// with strings of plain ASCII, without the general JSON reader: a journal is mostly such lines,
// and a scan reads all of them. Whatever it does not recognise goes to the general reader, so it
// only ever accepts what that reader accepts, with the same values.
class CanonicalLine {
public:
    explicit CanonicalLine(std::string_view line) : rest_(line) {}

    std::optional<AllocRecord> read() {
        AllocRecord r{};
        if (literal("{\"name\":") && plain_string(r.name) && literal(",\"pid\":") && number(r.pid) &&
            literal(",\"session\":") && plain_string(r.session) && literal(",\"size\":") && number(r.size) &&
            literal(",\"ts\":0.0}") && rest_.empty()) {
            r.ts = 0.0;
            return r;
        }
        return std::nullopt;
    }

private:
    bool literal(std::string_view text) {
        if (!rest_.starts_with(text)) return false;
        rest_.remove_prefix(text.size());
        return true;
    }
    // A string without escapes, control characters or bytes beyond ASCII.
    bool plain_string(std::string& out) {
        if (!literal("\"")) return false;
        for (std::size_t i = 0; i < rest_.size(); ++i) {
            const auto c = static_cast<unsigned char>(rest_[i]);
            if (c == '"') {
                out.assign(rest_.substr(0, i));
                rest_.remove_prefix(i + 1);
                return true;
            }
            if (c < 0x20 || c >= 0x80 || c == '\\') return false;
        }
        return false;
    }
    // Digits without a leading zero (JSON has none), in range.
    template <class T>
    bool number(T& out) {
        if (rest_.size() > 1 && rest_[0] == '0' && rest_[1] >= '0' && rest_[1] <= '9') return false;
        auto [end, ec] = std::from_chars(rest_.data(), rest_.data() + rest_.size(), out);
        if (ec != std::errc{} || end == rest_.data()) return false;
        rest_.remove_prefix(static_cast<std::size_t>(end - rest_.data()));
        return true;
    }

    std::string_view rest_;
};

}  // namespace

std::optional<AllocRecord> parse_record_json(std::string_view line) {
    RecordReader reader;
    // Strict: the whole line must be the one value (whitespace aside). The reader also refuses
    // bytes that are not UTF-8, inside strings and out.
    const bool ok = nlohmann::json::sax_parse(line.begin(), line.end(), &reader, nlohmann::json::input_format_t::json,
                                              /*strict=*/true);
    if (!ok || !reader.complete()) return std::nullopt;
    return reader.take();
}

std::optional<AllocRecord> parse_record(std::string_view line) {
    if (auto record = CanonicalLine(line).read()) return record;
    return parse_record_json(line);
}

// ---- segments and processes ---------------------------------------------------------------

void unlink_segment(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return;
    const std::string n(name);
    ::shm_unlink(n.c_str());
}

bool ProcTable::contains(std::uint32_t pid) {
    if (!loaded_) {
        loaded_ = true;
        if (DIR* dir = ::opendir("/proc")) {
            snapshot_ = true;
            while (const dirent* e = ::readdir(dir)) {
                std::uint32_t id = 0;
                const char* end = e->d_name + std::strlen(e->d_name);
                auto [p, ec] = std::from_chars(e->d_name, end, id);
                if (ec == std::errc{} && p == end) pids_.push_back(id);
            }
            ::closedir(dir);
            std::sort(pids_.begin(), pids_.end());
        }
    }
    if (snapshot_) return std::binary_search(pids_.begin(), pids_.end(), pid);
    // 0 and ids beyond pid_t would address process groups or every process, not one process.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// ---- the journal file ---------------------------------------------------------------------

namespace {

std::string describe(int err) { return text::fmt(texts::kOsError, std::system_category().message(err), err); }

Diagnostic error_line(std::string text) { return {Stream::Err, std::move(text)}; }

// Journal descriptors open in this process. A forked child gets a copy of each, and with it a
// share of the open file that flock's lock belongs to: a lock that a thread of the parent holds
// would stay held for as long as the child lives, and every other process would wait for it. So
// the child closes its copies at once (the parent's thread goes on with its own). Descriptors are
// opened and closed under `mutex`, which a fork waits for, so none is missing from the list.
struct OpenJournals {
    std::mutex mutex;
    std::vector<int> fds;
};

OpenJournals& open_journals() {
    static auto* journals = new OpenJournals;  // never destroyed: a thread may be appending at exit
    return *journals;
}

void before_fork() { open_journals().mutex.lock(); }
void after_fork_in_parent() { open_journals().mutex.unlock(); }
void after_fork_in_child() {
    OpenJournals& j = open_journals();
    for (int fd : j.fds) ::close(fd);
    j.fds.clear();
    j.mutex.unlock();
}

[[maybe_unused]] const int registered =
    (open_journals(), ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child));

int open_journal(const std::string& path, int flags) {
    OpenJournals& j = open_journals();
    std::lock_guard lock(j.mutex);
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd < 0) return fd;
    try {
        j.fds.push_back(fd);
    } catch (const std::bad_alloc&) {
        ::close(fd);
        errno = ENOMEM;
        return -1;
    }
    return fd;
}

void close_journal(int fd) {
    OpenJournals& j = open_journals();
    std::lock_guard lock(j.mutex);
    std::erase(j.fds, fd);
    ::close(fd);
}

// The journal opened and locked. Closing the descriptor releases the lock.
struct Locked {
    int fd = -1;
    struct stat st {};

    Locked() = default;
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    ~Locked() { close(); }
    void close() {
        if (fd >= 0) close_journal(std::exchange(fd, -1));
    }
};

// Take the journal's lock. Where the file system has no flock, work goes on unlocked rather than
// not at all. A holder that stays is waited for in short sleeps, asking `keep_waiting` after each.
void lock_journal(int fd, const KeepWaiting& keep_waiting) {
    if (!keep_waiting) {
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {}
        return;
    }
    constexpr auto longest = std::chrono::milliseconds(32);
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, longest);
        if (!keep_waiting()) throw LockWaitAbandoned{};
    }
}

// Open the journal and take its lock. The journal is rewritten in place, never replaced, so the
// lock always guards the file that the name refers to. False with errno set when the file cannot
// be opened.
bool open_locked(const std::string& path, int flags, Locked& out, const KeepWaiting& keep_waiting) {
    out.fd = open_journal(path, flags);
    if (out.fd < 0) return false;
    lock_journal(out.fd, keep_waiting);
    if (::fstat(out.fd, &out.st) != 0) {
        const int err = errno;
        out.close();
        errno = err;
        return false;
    }
    return true;
}

// Write all of `data` at `offset` (or, with -1, where the descriptor stands), resuming after
// partial writes and interrupted calls; false with errno set.
bool write_all(int fd, std::string_view data, off_t offset = -1) {
    while (!data.empty()) {
        const ssize_t n =
            offset < 0 ? ::write(fd, data.data(), data.size()) : ::pwrite(fd, data.data(), data.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
        if (offset >= 0) offset += n;
    }
    return true;
}

// Make `text` the whole content of the file: overwrite from the start, then cut what is left.
bool replace_content(int fd, std::string_view text) {
    return write_all(fd, text, 0) && ::ftruncate(fd, static_cast<off_t>(text.size())) == 0;
}

bool read_all(int fd, std::size_t size_hint, std::string& out) {
    out.resize(size_hint);
    std::size_t filled = 0;
    for (;;) {
        if (filled == out.size()) out.resize(out.size() + 65536);
        const ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    out.resize(filled);
    return true;
}

// Each line without its newline (and without a carriage return before it); a last line without a
// newline counts as a line.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        f(line);
    }
}

// Replace the journal's content by the kept records, under the lock the scan holds. `write_error`
// is why the journal could be opened for reading only. Should writing fail half-way, the previous
// content is put back as far as the file lets us.
void rewrite(const Locked& journal, int write_error, std::string_view previous, const std::vector<AllocRecord>& kept,
             Diagnostics& out) {
    if (write_error != 0) {
        out.push_back(error_line(text::fmt(texts::kCreateFailedLine, describe(write_error))));
        return;
    }
    std::string text;
    for (const AllocRecord& r : kept) {
        append_json(text, r);
        text.push_back('\n');
    }
    if (!replace_content(journal.fd, text)) {
        const int err = errno;
        replace_content(journal.fd, previous);
        out.push_back(error_line(text::fmt(texts::kWriteFailedLine, describe(err))));
        return;
    }
    out.push_back(error_line(texts::kRewrittenLine));
}

}  // namespace

Diagnostics append_line(const std::string& path, std::string_view line, const KeepWaiting& keep_waiting) {
    Diagnostics out;
    Locked journal;
    if (!open_locked(path, O_WRONLY | O_APPEND | O_CREAT, journal, keep_waiting)) {
        out.push_back(error_line(text::fmt(texts::kAppendFailedLine, describe(errno))));
        return out;
    }
    if (!write_all(journal.fd, line)) {
        const int err = errno;
        // Take back a partial line, or the next record would be glued onto it and lost as well.
        if (::ftruncate(journal.fd, journal.st.st_size) != 0) {
            // Nothing more can be done; the error below is reported either way.
        }
        out.push_back(error_line(text::fmt(texts::kAppendFailedLine, describe(err))));
    }
    return out;
}

Diagnostics scan_journal(const std::string& path, std::uint32_t self_pid, ProcessTable& processes,
                         const KeepWaiting& keep_waiting) {
    Diagnostics out;
    Locked journal;
    // A missing journal means nothing was ever registered here; an unreadable one is not ours. One
    // we may read but not write is still scanned (and its segments unlinked), but not rewritten.
    int write_error = 0;
    if (!open_locked(path, O_RDWR, journal, keep_waiting)) {
        write_error = errno;
        if (write_error == ENOENT || !open_locked(path, O_RDONLY, journal, keep_waiting)) return out;
    }
    std::string text;
    if (!read_all(journal.fd, static_cast<std::size_t>(journal.st.st_size), text)) return out;

    std::vector<AllocRecord> kept;
    std::size_t lines = 0, dropped = 0;
    for_each_line(text, [&](std::string_view line) {
        ++lines;
        std::optional<AllocRecord> record = parse_record(line);
        if (!record) return;
        if (record->pid == self_pid) {
            kept.push_back(std::move(*record));
        } else if (processes.contains(record->pid)) {
            if (record->pid == 99999999) {
                out.push_back({Stream::Out, text::fmt(texts::kPidAliveLine, processes.name())});
            }
            kept.push_back(std::move(*record));
        } else {
            unlink_segment(record->name);
            ++dropped;
        }
    });

    if (dropped > 0 || kept.size() < lines) {
        out.push_back(error_line(text::fmt(texts::kGcRewritingLine, lines, kept.size(), dropped)));
        rewrite(journal, write_error, text, kept, out);
    } else {
        out.push_back(error_line(texts::kGcNothingLine));
    }
    return out;
}

// ---- one registry's own segments ----------------------------------------------------------

void Allocations::record(std::string_view name, std::uint64_t size) {
    std::lock_guard lock(mutex_);
    auto it = sizes_.find(name);
    if (it != sizes_.end())
        it->second = size;
    else
        sizes_.emplace(std::string(name), size);
}

std::vector<std::string> Allocations::names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(sizes_.size());
    for (const auto& [name, size] : sizes_) out.push_back(name);
    return out;
}

}  // namespace norva::shm
