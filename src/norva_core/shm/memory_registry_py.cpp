// Python face of MemoryRegistry. The journal work runs without the interpreter lock: it may wait
// for another process's lock on the journal, and it touches no Python object. Such a wait ends on
// Ctrl-C (KeyboardInterrupt, with nothing written).
#include "memory_registry_py.hpp"

#include "../py/gil_mutex.hpp"
#include "memory_registry.hpp"

#include <unistd.h>

namespace norva::shm {

namespace {

void print(const Diagnostics& lines) {
    for (const Diagnostic& d : lines) {
        if (d.stream == Stream::Err)
            py::write_stderr(d.text);
        else
            py::write_stdout_fd(d.text);
    }
}

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

// Relative: resolved against the working directory at each access.
const std::string& journal() {
    static const std::string path(journal_name);
    return path;
}

// Run journal work without the interpreter lock. Between attempts at a journal lock that another
// holder keeps, the work asks whether to keep waiting: the lock is taken back for that moment
// through this thread's own state, a pending signal handler runs, and one that raises (Ctrl-C)
// ends the wait. (Never through PyGILState_Ensure: once the interpreter has finalized, that makes
// a thread state for no interpreter and crashes a daemon thread still waiting here.)
template <class F>
Diagnostics unlocked(F&& work) {
    try {
        py::AllowThreads nogil;
        return work([&nogil] { return nogil.holding_gil([] { return PyErr_CheckSignals() == 0; }); });
    } catch (const LockWaitAbandoned&) {
        throw py::error_already_set{};  // the signal handler's exception
    }
}

void scan_zombies(MemoryRegistry&) {
    const std::string& path = journal();
    Diagnostics lines = unlocked([&](const KeepWaiting& keep_waiting) {
        ProcTable processes;
        return scan_journal(path, own_pid(), processes, keep_waiting);
    });
    print(lines);
}

MemoryRegistry make(std::string session_id) {
    MemoryRegistry registry{std::move(session_id)};
    scan_zombies(registry);
    return registry;
}

void log_allocation(MemoryRegistry& self, std::string_view name, std::uint64_t size) {
    std::string line;
    line.reserve(name.size() + self.session_id.size() + 80);
    append_json(line, name, own_pid(), self.session_id, size, 0.0);
    line.push_back('\n');
    const std::string& path = journal();
    Diagnostics lines =
        unlocked([&](const KeepWaiting& keep_waiting) { return append_line(path, line, keep_waiting); });
    // Recorded once the journal was reached: an interrupted call leaves no trace.
    self.allocations->record(name, size);
    print(lines);
}

void cleanup(MemoryRegistry& self) {
    const std::vector<std::string> names = self.allocations->names();
    py::AllowThreads nogil;
    for (const std::string& name : names) unlink_segment(name);
}

}  // namespace

PyTypeObject* memory_registry_type() {
    return py::define_class<MemoryRegistry, make>({
        .name = "MemoryRegistry",
        .signature = "(session_id)",
        .methods =
            {
                py::method<log_allocation>("log_allocation($self, name, size)"),
                py::method<scan_zombies>("scan_zombies($self)"),
                py::method<cleanup>("cleanup($self)"),
            },
    });
}

}  // namespace norva::shm
