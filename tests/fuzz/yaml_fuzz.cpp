// A coverage-guided mutation fuzzer for the YAML value tree (norva::yaml::parse).
//
// Each input runs in a forked worker, so an input that kills the process (a
// signal, a sanitizer report) or never returns is caught, saved and, unless
// told otherwise, shrunk to a minimal form; the fuzzer then goes on with a
// fresh worker. Coverage comes from -fsanitize-coverage=trace-pc on whatever
// was compiled with it (the tree builder always; the YAML reader too when it
// is built from source with that flag): edges are hashed into a map shared
// with the worker, and an input that lights a new edge or a new hit-count
// bucket joins the corpus.
//
//   yaml_fuzz [-n ITERATIONS] [-T SECONDS] [-s SEED] [-t TIMEOUT_MS] [-m MAX_LEN] [-o DIR]
//             [--no-minimize] [--replay] [FILE|DIR]...
//
// -T stops generating new inputs after that many seconds, whichever of -n and
// -T comes first.
//
// FILE/DIR arguments add seeds to the built-in ones; with --replay they are
// instead run once each and reported. Exit status: 0 when nothing was found,
// 1 when an input crashed, hung or threw something other than ParseError.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "yaml/yaml_tree.hpp"

namespace {

// Number of coverage slots; a power of two, so an edge hash reduces to a slot with a mask.
constexpr size_t kMapSize = 1u << 16;
// Largest input the worker can receive. run copies the input into Shared::input as is, so every
// caller keeps inputs this short: -m is capped here, the mutator truncates to max_len, and replay
// truncates to this size.
constexpr size_t kMaxInput = 1u << 16;

// Lives in memory shared with the worker.
struct Shared {
    // One hit counter per slot, wrapping at 255; the parent clears them before each run and reads
    // them after it.
    uint8_t map[kMapSize];
    // Byte count of the current input; the worker builds its string from this length, so embedded
    // NUL bytes survive.
    uint32_t len;
    char input[kMaxInput];
};

// Null until main maps the shared block, so the coverage hook ignores edges hit before then.
Shared* g_shared = nullptr;
// Hashed location of the previous edge in this process; the worker resets it for each input.
uintptr_t g_prev = 0;

}  // namespace

// Called at every instrumented edge. This file itself is compiled without
// coverage, or the hook would call itself.
extern "C" void __sanitizer_cov_trace_pc() {
    if (!g_shared) return;
    // The return address identifies the instrumented site that called the hook.
    uintptr_t cur = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    // Mixes the address bits so that nearby sites spread over the map.
    cur = (cur ^ (cur >> 15)) * 0x2545F4914F6CDD1DULL;
    cur ^= cur >> 29;
    // The slot combines the current site with the previous one, so one site reached from different
    // predecessors counts separately.
    g_shared->map[(cur ^ g_prev) & (kMapSize - 1)]++;
    // Shifting the stored value makes order matter: A then B lands in a different slot than B then
    // A.
    g_prev = cur >> 1;
}

namespace {

// Values cross the result pipe as one byte and index the counts array in main, so their numbers
// must stay as they are.
enum class Outcome : uint8_t { Parsed = 0, Rejected = 1, Unexpected = 2, Crashed = 3, Hung = 4 };

const char* outcome_name(Outcome o) {
    switch (o) {
        case Outcome::Parsed:
            return "parsed";
        case Outcome::Rejected:
            return "rejected";
        case Outcome::Unexpected:
            return "unexpected-exception";
        case Outcome::Crashed:
            return "crash";
        case Outcome::Hung:
            return "hang";
    }
    return "?";
}

// Runs in the forked child: waits for a command byte, parses the shared input and writes back one
// Outcome byte, for as long as the parent keeps the pipes open.
[[noreturn]] void worker_loop(int cmd_fd, int res_fd) {
    for (;;) {
        char c;
        // End of file means the parent closed its end; _exit leaves without running exit handlers
        // or flushing stdio buffers inherited from the parent.
        if (read(cmd_fd, &c, 1) != 1) _exit(0);
        const std::string doc(g_shared->input, g_shared->len);
        // Clearing the predecessor keeps the first edge of this input from pairing with the last
        // edge of the previous one.
        g_prev = 0;
        Outcome o = Outcome::Parsed;
        // The parsed tree is discarded; only whether and how parsing throws matters. A crash or
        // endless loop never reaches the write below, which the parent sees as a closed pipe or a
        // timeout.
        try {
            norva::yaml::parse(doc);
        } catch (const norva::yaml::ParseError&) {
            o = Outcome::Rejected;
        } catch (...) {
            o = Outcome::Unexpected;
        }
        const auto byte = static_cast<uint8_t>(o);
        if (write(res_fd, &byte, 1) != 1) _exit(0);
    }
}

// Owns one worker process and its two pipes, forking on demand and again after each death, so a
// single Runner serves the whole run, minimisation included.
class Runner {
public:
    explicit Runner(int timeout_ms) : timeout_ms_(timeout_ms) {}
    ~Runner() { stop(); }

    // Returns the worker's verdict, or Crashed or Hung when it died or missed the deadline;
    // signal_out is written only on those two paths.
    Outcome run(const std::string& input, int* signal_out = nullptr) {
        // A pid at or below zero means no live worker, either before the first input or after
        // reap.
        if (pid_ <= 0) start();
        // Cleared here in the parent, so after this call the map holds only the edges of this
        // input.
        std::memset(g_shared->map, 0, kMapSize);
        g_shared->len = static_cast<uint32_t>(input.size());
        std::memcpy(g_shared->input, input.data(), input.size());
        const char go = 'r';
        // A failed write means the worker is already gone; with SIGPIPE ignored in main, the write
        // returns an error instead of killing the fuzzer.
        if (write(cmd_fd_, &go, 1) != 1) return reap(signal_out, false);
        pollfd p{res_fd_, POLLIN, 0};
        const int ready = poll(&p, 1, timeout_ms_);
        // Nothing arrived within timeout_ms, which counts as a hang.
        if (ready == 0) return reap(signal_out, true);
        uint8_t byte;
        // Zero bytes read means the worker exited or died mid-parse, which reap reports as a
        // crash.
        if (read(res_fd_, &byte, 1) != 1) return reap(signal_out, false);
        return static_cast<Outcome>(byte);
    }

private:
    // Must run after main has mapped the shared block, so the forked child inherits the same
    // mapping.
    void start() {
        int cmd[2], res[2];
        if (pipe(cmd) != 0 || pipe(res) != 0) {
            std::perror("pipe");
            std::exit(2);
        }
        pid_ = fork();
        if (pid_ < 0) {
            std::perror("fork");
            std::exit(2);
        }
        // The child keeps the command read end and result write end, and worker_loop never
        // returns, so it never reaches the parent's code below.
        if (pid_ == 0) {
            close(cmd[1]);
            close(res[0]);
            worker_loop(cmd[0], res[1]);
        }
        // Closing the child's ends in the parent lets a worker's death show up as end of file or a
        // broken pipe.
        close(cmd[0]);
        close(res[1]);
        cmd_fd_ = cmd[1];
        res_fd_ = res[0];
    }

    // Kills and collects a still running worker; used by the destructor.
    void stop() {
        if (pid_ <= 0) return;
        close(cmd_fd_);
        close(res_fd_);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    // Collects a dead or hung worker and marks the Runner empty, so the next run forks a fresh
    // one. A hung worker is killed first, so its reported signal is SIGKILL.
    Outcome reap(int* signal_out, bool hung) {
        if (hung) kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        close(cmd_fd_);
        close(res_fd_);
        pid_ = -1;
        // Zero when the worker exited normally rather than by a signal.
        if (signal_out) *signal_out = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        return hung ? Outcome::Hung : Outcome::Crashed;
    }

    int timeout_ms_;
    pid_t pid_ = -1;
    int cmd_fd_ = -1;
    int res_fd_ = -1;
};

// The reported family (explicit keys, tabs before block indicators, NUL) and
// the shapes the test suites read, as starting points.
std::vector<std::string> builtin_seeds() {
    using namespace std::string_literals;
    return {
        "? x:\t-"s,
        "? x:\t|"s,
        "? x:\t>"s,
        "? x:\t?"s,
        "? x:\t:"s,
        "? x:\t\0"s,
        "? a\n: b\n"s,
        "? [a, b]\n: c\n"s,
        "?\n?\n"s,
        "- ? a: 1\n  : b\n"s,
        "a:\n\t- x\n"s,
        "a:\t1\n"s,
        "- \tx\n"s,
        "steps: [a, {process: b}]\n"s,
        "steps:\n- flux: if\n  condition: x > 1\n  then: [a]\n  else: [b]\n"s,
        "steps:\n- flux: while\n  condition: n < 3\n  do:\n  - flux: run\n    steps: [a, b]\n"s,
        "context:\n  domain:\n    user_id:\n      type: int\n      required: true\n"s,
        "a: &x {k: [1, 2, 0x10]}\nb: *x\nc: [*x, *x]\n"s,
        "- !t x\n- 'q'\n- 1.5\n- \"a\\tb\"\n- !!int '7'\n"s,
        "l: |\n  text\nk: >-\n  a\n  b\n"s,
        "%TAG !e! tag:yaml.org,2002:\n--- !e!int '9'\n"s,
        "\xEF\xBB\xBF"
        "a: 1\n"s,
        "{[1, 2]: a, ? {x: 1} : b}\n"s,
        "---\na: 1\n...\n"s,
        "\"a\\0\": 1\n"s,
        "x: !t &anc 1\ny: &anc2 !t [1]\n"s,
    };
}

// Built once on first call; the s suffix keeps the NUL entry as a one-byte string instead of an
// empty one.
const std::vector<std::string>& dictionary() {
    using namespace std::string_literals;
    static const std::vector<std::string> words = {
        "?"s,
        "? "s,
        ":"s,
        ": "s,
        ":\t"s,
        "\t"s,
        "-"s,
        "- "s,
        "|"s,
        ">"s,
        "|-"s,
        ">+"s,
        "|2"s,
        "\0"s,
        "\xEF\xBB\xBF"s,
        "&a "s,
        "*a"s,
        "&b "s,
        "*b "s,
        "!t "s,
        "!!str "s,
        "!!int "s,
        "! "s,
        "!<tag:x,1:y> "s,
        "["s,
        "]"s,
        "{"s,
        "}"s,
        ", "s,
        "\n"s,
        "\r\n"s,
        "\r"s,
        "  "s,
        "    "s,
        "#c"s,
        " #c\n"s,
        "'"s,
        "\""s,
        "---"s,
        "--- "s,
        "..."s,
        "%YAML 1.2\n"s,
        "%TAG !e! tag:x,1:\n"s,
        "\\"s,
        "\"\\u00e9\""s,
        "<<"s,
        "~"s,
        "0x1F"s,
        "1e3"s,
        ".inf"s,
        "\xC2\x85"s,
        "\xE2\x80\xA8"s,
        "\xC3\xA9"s,
        "\xFF"s,
        "k"s,
        "v"s,
    };
    return words;
}

// Rewrites an input through a few random edits; its only state is the seeded generator, so the
// same seed and corpus repeat the same choices.
class Mutator {
public:
    explicit Mutator(uint64_t seed) : rng_(seed) {}

    // Uniform index in [0, n); returns 0 for n == 0, which lets edits on an empty string still
    // insert at position 0.
    size_t below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

    std::string mutate(const std::string& base, const std::vector<std::string>& corpus, size_t max_len) {
        std::string s = base;
        // One to six edits per call.
        const size_t rounds = 1 + below(6);
        for (size_t r = 0; r < rounds; ++r) {
            const auto& dict = dictionary();
            switch (below(8)) {
                case 0:  // insert a word
                    s.insert(below(s.size() + 1), dict[below(dict.size())]);
                    break;
                case 1:  // overwrite with a word
                    if (!s.empty()) {
                        const std::string& w = dict[below(dict.size())];
                        // Overwrites as many bytes as the word has; std::string::replace clamps a
                        // count that runs past the end.
                        s.replace(below(s.size()), std::min(w.size(), s.size()), w);
                    }
                    break;
                case 2:  // delete a range
                    if (!s.empty()) {
                        const size_t at = below(s.size());
                        // Removes 1 to 8 bytes, never past the end: at 10 in a 12-byte string the
                        // length is 1 + below(2), so at most 2.
                        s.erase(at, 1 + below(std::min<size_t>(8, s.size() - at)));
                    }
                    break;
                case 3:  // one byte, often a structural one
                    if (!s.empty()) {
                        // sizeof includes the terminating NUL, so sizeof - 1 still reaches the
                        // explicit NUL written before it.
                        static const char structural[] = "?:-|>\t \n[]{},#&*!'\"%\0";
                        s[below(s.size())] =
                            below(2) ? structural[below(sizeof structural - 1)] : static_cast<char>(below(256));
                    }
                    break;
                case 4:  // duplicate a range
                    if (!s.empty()) {
                        const size_t at = below(s.size());
                        // Copies 1 to 16 bytes starting at at and inserts them at any position,
                        // possibly inside the copied range.
                        const size_t n = 1 + below(std::min<size_t>(16, s.size() - at));
                        s.insert(below(s.size() + 1), s.substr(at, n));
                    }
                    break;
                case 5:  // splice with another corpus entry
                    if (!corpus.empty()) {
                        const std::string& other = corpus[below(corpus.size())];
                        if (!other.empty()) {
                            const size_t from = below(other.size());
                            // Inserts a slice of another corpus entry, from a random offset and 1
                            // byte up to the rest of that entry.
                            s.insert(below(s.size() + 1), other.substr(from, 1 + below(other.size() - from)));
                        }
                    }
                    break;
                case 6:  // change the indentation of a line
                {
                    // Searches from a random start, so the edit indents the line after the first
                    // newline at or beyond it by a tab or 1 to 4 spaces, and does nothing when
                    // none remains.
                    const size_t nl = s.find('\n', below(s.size() + 1));
                    if (nl != std::string::npos) {
                        s.insert(nl + 1, below(2) ? std::string("\t") : std::string(1 + below(4), ' '));
                    }
                } break;
                // Flips each space or tab with probability one in four.
                default:  // swap whitespace kinds
                    for (char& c : s) {
                        if ((c == ' ' || c == '\t') && below(4) == 0) c = c == ' ' ? '\t' : ' ';
                    }
                    break;
            }
            // Truncating after every round keeps each intermediate string within max_len too.
            if (s.size() > max_len) s.resize(max_len);
        }
        return s;
    }

private:
    std::mt19937_64 rng_;
};

// AFL's hit-count classes: a new class on a known edge also counts as new.
uint8_t bucket(uint8_t hits) {
    // Counts 1 to 3 keep their value; larger counts fall into power-of-two classes, so 5 hits
    // gives 8 and 200 gives 128.
    if (hits == 0) return 0;
    if (hits <= 3) return hits;
    if (hits <= 7) return 8;
    if (hits <= 15) return 16;
    if (hits <= 31) return 32;
    if (hits <= 127) return 64;
    return 128;
}

// Renders bytes as a double-quoted literal for reports, hex-escaping control and non-ASCII bytes,
// so findings with NUL or invalid UTF-8 print on one line.
std::string escaped(const std::string& s) {
    std::ostringstream out;
    out << '"';
    for (unsigned char c : s) {
        if (c == '\\' || c == '"') {
            out << '\\' << c;
        } else if (c == '\n') {
            out << "\\n";
        } else if (c == '\t') {
            out << "\\t";
        } else if (c == '\r') {
            out << "\\r";
        } else if (c < 0x20 || c >= 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out << buf;
        } else {
            out << c;
        }
    }
    out << '"';
    return out.str();
}

// 64-bit hash of the bytes, used to skip inputs already reported and to name saved files.
uint64_t fnv1a(const std::string& s) {
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
    return h;
}

// Reads raw bytes; a path that cannot be opened yields an empty string.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Directories are walked recursively for regular files; any other argument is kept as a path, even
// one that does not exist.
std::vector<std::filesystem::path> expand(const std::vector<std::string>& args) {
    std::vector<std::filesystem::path> files;
    for (const auto& a : args) {
        if (std::filesystem::is_directory(a)) {
            for (const auto& e : std::filesystem::recursive_directory_iterator(a)) {
                if (e.is_regular_file()) files.push_back(e.path());
            }
        } else {
            files.emplace_back(a);
        }
    }
    return files;
}

// Deletes chunks, then simplifies bytes, for as long as the input still
// ends the same bad way. Bounded, so a flaky finding cannot stall the run.
std::string minimize(Runner& runner, std::string input, Outcome bad) {
    // Caps worker runs across both passes at 4000; once spent, every candidate counts as not bad
    // and the smallest input so far is returned.
    size_t budget = 4000;
    auto still_bad = [&](const std::string& s) {
        if (budget == 0) return false;
        --budget;
        return runner.run(s) == bad;
    };
    // Chunk sizes halve from half the input down to 1, so a 10-byte input tries 5, 2, then 1.
    // After a successful deletion the offset stays put, since later bytes have moved there.
    for (size_t chunk = std::max<size_t>(1, input.size() / 2); chunk >= 1; chunk /= 2) {
        for (size_t at = 0; at < input.size();) {
            std::string candidate = input;
            candidate.erase(at, chunk);
            if (still_bad(candidate)) {
                input = std::move(candidate);
            } else {
                at += chunk;
            }
        }
        if (chunk == 1) break;
    }
    // Then tries replacing each byte with 'x', then ' ', keeping the first replacement that still
    // fails; tabs and newlines are never replaced.
    for (size_t i = 0; i < input.size(); ++i) {
        for (char simpler : {'x', ' '}) {
            if (input[i] == simpler || input[i] == '\t' || input[i] == '\n') continue;
            std::string candidate = input;
            candidate[i] = simpler;
            if (still_bad(candidate)) {
                input = std::move(candidate);
                break;
            }
        }
    }
    return input;
}

// Defaults: 200000 mutated inputs after the seeds, seed 1, a 2000 ms timeout per input, inputs of
// at most 512 bytes, minimisation on.
struct Options {
    uint64_t iterations = 200000;
    double seconds = 0;  // 0: no time limit
    uint64_t seed = 1;
    int timeout_ms = 2000;
    size_t max_len = 512;
    std::string out_dir;
    bool minimize = true;
    bool replay = false;
    std::vector<std::string> paths;
};

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument as the flag's value and advances i past it; a flag with nothing
        // after it ends the program with status 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "-n") {
            o.iterations = std::stoull(value());
        } else if (a == "-T") {
            o.seconds = std::stod(value());
        } else if (a == "-s") {
            o.seed = std::stoull(value());
        } else if (a == "-t") {
            o.timeout_ms = std::stoi(value());
        } else if (a == "-m") {
            o.max_len = std::min<size_t>(std::stoull(value()), kMaxInput);
        } else if (a == "-o") {
            o.out_dir = value();
        } else if (a == "--no-minimize") {
            o.minimize = false;
        } else if (a == "--replay") {
            o.replay = true;
        } else if (a == "-h" || a == "--help") {
            std::puts(
                "usage: yaml_fuzz [-n ITERATIONS] [-T SECONDS] [-s SEED] [-t TIMEOUT_MS] [-m MAX_LEN] [-o DIR]\n"
                "                 [--no-minimize] [--replay] [FILE|DIR]...");
            std::exit(0);
        } else {
            // Any other argument, unknown flags included, is taken as a seed file or directory.
            o.paths.push_back(a);
        }
    }
    return o;
}

// Runs each file once and prints its outcome, with no coverage tracking or minimisation; returns 1
// when any file crashed, hung or threw something other than ParseError.
int replay(const Options& o, Runner& runner) {
    int bad = 0;
    for (const auto& p : expand(o.paths)) {
        std::string input = read_file(p);
        if (input.size() > kMaxInput) input.resize(kMaxInput);
        int sig = 0;
        const Outcome r = runner.run(input, &sig);
        const bool is_bad = r == Outcome::Crashed || r == Outcome::Hung || r == Outcome::Unexpected;
        bad += is_bad;
        std::printf("%-22s %s%s %s\n", outcome_name(r), sig ? "signal " : "", sig ? std::to_string(sig).c_str() : "",
                    p.c_str());
    }
    return bad ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse_options(argc, argv);
    // One anonymous shared mapping holds the map and the input buffer; it must exist before the
    // Runner forks so the worker writes into the memory the parent reads.
    void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        std::perror("mmap");
        return 2;
    }
    g_shared = static_cast<Shared*>(mem);
    // Writing to a dead worker's pipe would otherwise kill the fuzzer with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    Runner runner(o.timeout_ms);
    if (o.replay) return replay(o, runner);

    std::vector<std::string> corpus = builtin_seeds();
    for (const auto& p : expand(o.paths)) {
        std::string s = read_file(p);
        // Seed files are truncated to max_len, like mutated inputs.
        if (s.size() > o.max_len) s.resize(o.max_len);
        corpus.push_back(std::move(s));
    }
    if (!o.out_dir.empty()) std::filesystem::create_directories(o.out_dir);

    // Union of bucket bits ever seen per slot over all runs that parsed or were rejected.
    std::vector<uint8_t> seen(kMapSize, 0);
    auto novel = [&]() {
        bool fresh = false;
        for (size_t i = 0; i < kMapSize; ++i) {
            const uint8_t b = bucket(g_shared->map[i]);
            // A bucket bit new to this slot marks the input as new: a slot seen with 1 hit, then
            // hit 5 times, gives bucket 8, a fresh bit.
            if (b & ~seen[i]) {
                seen[i] |= b;
                fresh = true;
            }
        }
        return fresh;
    };

    std::set<uint64_t> found_hashes;
    std::set<std::string> found_minimal;
    // Indexed by Outcome value.
    uint64_t counts[5] = {0, 0, 0, 0, 0};
    Mutator mutator(o.seed);
    const auto start = std::chrono::steady_clock::now();
    // Built-in and file seeds take the first indices, so each runs once, unmutated, before the
    // iteration budget goes to mutations.
    const size_t seeds = corpus.size();

    uint64_t total = 0;
    for (uint64_t it = 0; it < o.iterations + seeds; ++it) {
        // The clock is read only every 64 iterations and never during the seed pass, so -T may
        // overshoot slightly but never skips a seed.
        if (o.seconds > 0 && it >= seeds && (it & 63) == 0 &&
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= o.seconds) {
            break;
        }
        ++total;
        const std::string input =
            it < seeds ? corpus[it] : mutator.mutate(corpus[mutator.below(corpus.size())], corpus, o.max_len);
        int sig = 0;
        const Outcome r = runner.run(input, &sig);
        counts[static_cast<int>(r)]++;
        if (r == Outcome::Parsed || r == Outcome::Rejected) {
            // novel() runs first even for seeds, so their coverage fills seen; only mutated inputs
            // are appended, since seeds are already in the corpus.
            if (novel() && it >= seeds) corpus.push_back(input);
            continue;
        }
        // An identical input already reported is skipped without minimising again.
        if (!found_hashes.insert(fnv1a(input)).second) continue;
        std::string shown = input;
        // Crashes and hangs are shrunk unless --no-minimize is given; unexpected exceptions are
        // shown as found.
        if (o.minimize && r != Outcome::Unexpected) shown = minimize(runner, input, r);
        // Different inputs that shrink to the same form are marked known and counted once in the
        // summary.
        const bool new_class = found_minimal.insert(shown).second;
        std::printf("[%llu] %s%s%s: %s%s\n", static_cast<unsigned long long>(it), outcome_name(r),
                    sig ? " (signal " : "", sig ? (std::to_string(sig) + ")").c_str() : "", escaped(shown).c_str(),
                    new_class ? "" : " (known)");
        std::fflush(stdout);
        if (!o.out_dir.empty()) {
            char name[64];
            // The saved file holds the input as found, not the shrunk form, under a name built
            // from the outcome and the input hash.
            std::snprintf(name, sizeof name, "%s-%016llx", outcome_name(r),
                          static_cast<unsigned long long>(fnv1a(input)));
            std::ofstream(std::filesystem::path(o.out_dir) / name, std::ios::binary) << input;
        }
    }

    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    size_t edges = 0;
    for (uint8_t b : seen) edges += b != 0;
    std::printf(
        "%llu inputs in %.1f s (%.0f/s): %llu parsed, %llu rejected, %llu crashed, %llu hung, "
        "%llu unexpected exceptions; corpus %zu, coverage map %zu slots; %zu distinct minimal findings\n",
        static_cast<unsigned long long>(total), secs, static_cast<double>(total) / secs,
        static_cast<unsigned long long>(counts[0]), static_cast<unsigned long long>(counts[1]),
        static_cast<unsigned long long>(counts[3]), static_cast<unsigned long long>(counts[4]),
        static_cast<unsigned long long>(counts[2]), corpus.size(), edges, found_minimal.size());
    for (const auto& m : found_minimal) std::printf("  %s\n", escaped(m).c_str());
    // Exits 1 whenever any input crashed, hung or threw something other than ParseError.
    return found_hashes.empty() ? 0 : 1;
}
