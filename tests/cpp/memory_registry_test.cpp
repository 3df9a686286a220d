// The journal's records and the scan, with a process table the test controls: what no real
// process table on this machine can show (a live pid 99999999) and records written then read back.
#include <gtest/gtest.h>

#include "shm/memory_registry.hpp"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace norva::shm;

namespace {

// The set of live pids is filled in by the test, so scan results never depend on this machine. The
// name "fake" shows up in the warning text.
struct FakeTable final : ProcessTable {
    std::set<std::uint32_t> alive;
    bool contains(std::uint32_t pid) override { return alive.count(pid) != 0; }
    std::string_view name() const override { return "fake"; }
};

// Each instance gets a fresh directory with the journal path inside it. The directory and
// everything in it are removed on destruction.
struct TempJournal {
    std::filesystem::path dir;
    std::string path;
    TempJournal() {
        // mkdtemp rewrites the X's in place, so the template must be a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/norva_journal_XXXXXX";
        dir = ::mkdtemp(tmpl);
        path = (dir / ".norva_memory_registry.jsonl").string();
    }
    ~TempJournal() { std::filesystem::remove_all(dir); }
    // The default ofstream mode truncates, so each write replaces the whole journal.
    void write(const std::string& text) const { std::ofstream(path, std::ios::binary) << text; }
    std::string read() const {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

// This builds one record exactly as the journal stores it: the serialized JSON plus a trailing
// newline.
std::string line(const AllocRecord& r) {
    std::string out;
    append_json(out, r);
    return out + "\n";
}

}  // namespace

TEST(MemoryRegistry, RecordsReadBackAsWritten) {
    std::string every_control;
    for (char c = 1; c < 0x20; ++c) every_control.push_back(c);
    // The records cover the edges: a name with an embedded NUL (built with an explicit length of 5
    // so it is not cut short), the largest pid and size, quotes, backslash and non-ASCII text,
    // every control byte, empty strings, negative zero, a huge value, the smallest subnormal and
    // 0.1.
    const AllocRecord records[] = {
        {"/seg", 1, "s", 0, 0.0},
        {std::string("/\0nul", 5), std::numeric_limits<std::uint32_t>::max(), "\"q\" \\ / é 😀",
         std::numeric_limits<std::uint64_t>::max(), -0.0},
        {every_control, 7, "", 1, 1e300},
        {"", 0, "x", 2, 5e-324},
        {"/f", 3, "y", 3, 0.1},
        {"/g", 4, "z", 4, 123456789.0},
    };
    for (const AllocRecord& r : records) {
        std::string text = line(r);
        ASSERT_EQ(text.find('\n'), text.size() - 1) << text;  // one line, whatever the strings hold
        auto back = parse_record(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(back->name, r.name);
        EXPECT_EQ(back->pid, r.pid);
        EXPECT_EQ(back->session, r.session);
        EXPECT_EQ(back->size, r.size);
        // -0.0 == 0.0 compares true, so the sign bit is checked separately to see that negative
        // zero survives.
        EXPECT_EQ(back->ts, r.ts) << text;
        EXPECT_EQ(std::signbit(back->ts), std::signbit(r.ts)) << text;
    }
    // This fixes the exact bytes: the key order, no spaces, and a zero timestamp written with a
    // decimal point.
    EXPECT_EQ(line({"/a", 12, "s", 4096, 0.0}),
              "{\"name\":\"/a\",\"pid\":12,\"session\":\"s\",\"size\":4096,\"ts\":0.0}\n");
}

// The short road for this module's own lines must agree with the general reader on every line
// near one: each byte removed, or replaced by a byte that matters to JSON.
TEST(MemoryRegistry, OwnLinesReadAsTheGeneralReaderReadsThem) {
    // Two failed parses count as agreement; otherwise every field must match.
    auto same = [](const std::optional<AllocRecord>& a, const std::optional<AllocRecord>& b) {
        if (!a || !b) return !a && !b;
        return a->name == b->name && a->pid == b->pid && a->session == b->session && a->size == b->size &&
               a->ts == b->ts;
    };
    const std::string seeds[] = {
        line({"/psm_0a1b", 4294967295u, "session", 18446744073709551615ull, 0.0}),
        line({"/a", 0, "", 10, 0.0}),
        line({"/x", 120, "s", 0, 0.0}),
    };
    // These are bytes that change a JSON or number reading, plus a control byte and a high byte.
    const char replacements[] = {'0', '1', '9', '"', '\\', ' ', '-', '+', '.', 'e', 'x', ',', '}', ']', '\x01', '\x80'};
    for (std::string seed : seeds) {
        seed.pop_back();  // the newline
        ASSERT_TRUE(parse_record(seed)) << seed;
        // i runs one past the end so that insertion after the last byte is tried. Removal and
        // replacement need a byte at i.
        for (std::size_t i = 0; i <= seed.size(); ++i) {
            std::vector<std::string> near;
            if (i < seed.size()) near.push_back(seed.substr(0, i) + seed.substr(i + 1));
            for (char c : replacements) {
                if (i < seed.size()) near.push_back(seed.substr(0, i) + c + seed.substr(i + 1));
                near.push_back(seed.substr(0, i) + c + seed.substr(i));
            }
            for (const std::string& m : near) {
                // Both readers must accept or reject the same text and, when accepting, yield the
                // same record.
                EXPECT_TRUE(same(parse_record(m), parse_record_json(m))) << m;
            }
        }
    }
}

// The journal holds four lines. Self (40) is kept. 99999999 is alive in the table, so it is kept
// but warned about on Out. 41 is absent from the table, so it is dropped. 42 is alive and kept
// silently. The two Err lines report 4 read, 3 kept, then the rewrite.
TEST(MemoryRegistry, ScanAgainstAProcessTable) {
    TempJournal j;
    const std::uint32_t self = 40;
    j.write(line({"/mine", self, "s", 1, 0.0}) + line({"/odd", 99999999, "s", 2, 0.0}) +
            line({"/nvt_cpp_dead_segment", 41, "s", 3, 0.0}) + line({"/live", 42, "s", 4, 0.0}));
    FakeTable table;
    table.alive = {99999999, 42};
    Diagnostics out = scan_journal(j.path, self, table);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].stream, Stream::Out);
    EXPECT_EQ(out[0].text, "[NorvaCore] WARNING: PID 99999999 is ALIVE according to fake!\n");
    EXPECT_EQ(out[1].stream, Stream::Err);
    EXPECT_EQ(out[1].text, "[NorvaCore] Registry GC: 4 lines read, 3 kept (1 dropped). Rewriting...\n");
    EXPECT_EQ(out[2].text, "[NorvaCore] Cleanup SUCCESS. File rewritten.\n");
    // The rewritten journal keeps the survivors in their original order.
    EXPECT_EQ(j.read(), line({"/mine", self, "s", 1, 0.0}) + line({"/odd", 99999999, "s", 2, 0.0}) +
                            line({"/live", 42, "s", 4, 0.0}));
}

TEST(MemoryRegistry, AppendsAreWholeLines) {
    TempJournal j;
    // An empty diagnostics list means the append succeeded; lines land in call order.
    EXPECT_TRUE(append_line(j.path, "{\"a\":1}\n").empty());
    EXPECT_TRUE(append_line(j.path, "{\"b\":2}\n").empty());
    EXPECT_EQ(j.read(), "{\"a\":1}\n{\"b\":2}\n");
    // A failed append is reported as one diagnostic carrying the OS error text, not as an
    // exception.
    Diagnostics out = append_line(j.dir.string(), "x\n");  // a directory cannot take a line
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].text, "[NorvaCore] Journal ERROR: Failed to append to reg file: Is a directory (os error 21)\n");
}

// A lock held through another open of the file conflicts like one held by another process.
TEST(MemoryRegistry, AWaitForTheLockCanBeGivenUpWithNothingDone) {
    TempJournal j;
    j.write(line({"/dead", 41, "s", 1, 0.0}));
    // flock locks belong to the open file description, so a second open in this same process still
    // blocks the code under test.
    const int holder = ::open(j.path.c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    int asked = 0;
    // The callback is asked whether to keep waiting: yes the first time, no the second. asked == 2
    // shows it is consulted once per wait, until it says no.
    auto twice = [&] { return ++asked < 2; };
    EXPECT_THROW(append_line(j.path, "{\"a\":1}\n", twice), LockWaitAbandoned);
    EXPECT_EQ(asked, 2);
    FakeTable table;
    // The scan gives up the same way, and the check below confirms that neither call touched the
    // file.
    EXPECT_THROW(scan_journal(j.path, 40, table, [] { return false; }), LockWaitAbandoned);
    EXPECT_EQ(j.read(), line({"/dead", 41, "s", 1, 0.0}));
    ::close(holder);  // the lock goes with it
    // Once the lock is free, a callback that would refuse to wait does not stop the append.
    EXPECT_TRUE(append_line(j.path, "{\"a\":1}\n", [] { return false; }).empty());
    EXPECT_EQ(j.read(), line({"/dead", 41, "s", 1, 0.0}) + "{\"a\":1}\n");
}

TEST(MemoryRegistry, ProcTableKnowsThisProcessAndNotTheImpossible) {
    // This reads the real process table: this process and pid 1 always exist, while pid 0 is never
    // listed and 99999999 is above Linux's largest pid.
    ProcTable table;
    EXPECT_TRUE(table.contains(static_cast<std::uint32_t>(::getpid())));
    EXPECT_TRUE(table.contains(1));
    EXPECT_FALSE(table.contains(0));
    EXPECT_FALSE(table.contains(99999999));
    EXPECT_EQ(table.name(), "procfs");
}
