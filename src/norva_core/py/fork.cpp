#include "fork.hpp"

#include "borrow.hpp"
#include "nogil.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <chrono>
#include <new>

namespace py {

[[noreturn]] void park_forever() noexcept {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void restore_thread(PyThreadState* state, void (*before_parking)(void*), void* arg) noexcept {
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        // The interpreter is finalizing and ends this thread: it stays here instead.
        if (before_parking != nullptr) before_parking(arg);
        park_forever();
    }
}

BorrowRecord* BorrowRecord::head = nullptr;
Mutex BorrowRecord::lock_;

namespace {

// What waiters block on: one condition for every flag (waits are rare and short), and a count
// of the releases that woke anyone, so that a release between a waiter's last look at its flag
// and its wait is never missed.
struct Releases {
    fork::Mutex mutex;
    fork::CondVar freed;
    std::uint64_t count = 0;
};
Releases& releases() {
    static Releases* r = new Releases;  // never destroyed: daemon threads may wait at exit
    return *r;
}

}  // namespace

bool BorrowRecord::held_here(const BorrowFlag& flag) noexcept {
    const std::thread::id me = std::this_thread::get_id();
    for (const BorrowRecord* r = head; r != nullptr; r = r->next_) {
        if (&r->flag_ == &flag && r->holder_ == me) return true;
    }
    return false;
}

bool BorrowRecord::held_here(const BorrowFlag& flag, Kind kind) noexcept {
    const std::thread::id me = std::this_thread::get_id();
    for (const BorrowRecord* r = head; r != nullptr; r = r->next_) {
        if (&r->flag_ == &flag && r->holder_ == me && r->kind_ == kind) return true;
    }
    return false;
}

void BorrowRecord::notify_waiters() noexcept {
    Releases& r = releases();
    {
        std::lock_guard lock(r.mutex);
        ++r.count;
    }
    r.freed.notify_all();
}

void BorrowRecord::wait_for_release(BorrowFlag& flag, Lock& borrows) {
    Releases& r = releases();
    // Counted under the borrow lock, like the flag: a holder that gives the flag back from now on
    // sees the waiter and signals.
    ++flag.waiting;
    std::uint64_t seen;
    {
        std::lock_guard lock(r.mutex);
        seen = r.count;
    }
    borrows.unlock();
    PyThreadState* state = PyEval_SaveThread();
    {
        std::unique_lock lock(r.mutex);
        // A release made while this thread let the interpreter lock go bumps the count; the
        // time-out only bounds a wait whose wake-up went to a thread that gave up meanwhile.
        r.freed.wait_for(lock, std::chrono::milliseconds(50), [&] { return r.count != seen; });
    }
    restore_thread(state);
    borrows.lock();
    --flag.waiting;
}

void BorrowRecord::release_abandoned(std::thread::id survivor) noexcept {
    // Alone in the child: the lock may have been held by a thread that is gone.
    lock_.reset_after_fork();
    for (BorrowRecord* r = head; r != nullptr;) {
        BorrowRecord* next = r->next_;
        if (r->holder_ != survivor) {
            // Its thread is gone and its destructor will never run.
            switch (r->kind_) {
                case Kind::Exclusive:
                    r->flag_.state = 0;
                    break;
                case Kind::Shared:
                    --r->flag_.state;
                    break;
                case Kind::Presence:
                    --r->flag_.present;
                    break;
            }
            r->unlink();
        }
        r = next;
    }
}

namespace fork {

Epoch epoch;

// The repairs reinitialise a lock in place, without destroying it first: its old state belongs
// to threads that are gone, and nobody in this process can be waiting on it yet (every waiter
// repairs first, under `epoch.repair`).
void Mutex::repair(std::uint64_t now) const noexcept {
    std::lock_guard guard(epoch.repair);
    if (made_in_.load(std::memory_order_relaxed) == now) return;
    const bool survivor_holds =
        owner_.load(std::memory_order_relaxed) == epoch.survivor.load(std::memory_order_relaxed) &&
        made_in_.load(std::memory_order_relaxed) >= epoch.survivor_since.load(std::memory_order_relaxed);
    if (!survivor_holds) {
        owner_.store(std::thread::id{}, std::memory_order_relaxed);
        new (&m_) std::mutex();
    }
    made_in_.store(now, std::memory_order_release);
}

void CondVar::repair(std::uint64_t now) noexcept {
    std::lock_guard guard(epoch.repair);
    if (made_in_.load(std::memory_order_relaxed) == now) return;
    new (&cv_) std::condition_variable();
    made_in_.store(now, std::memory_order_release);
}

namespace {

// Runs in the child, on the thread that forked, before any other thread can exist; it still holds
// the interpreter lock that os.fork() took.
void after_fork_in_child() noexcept {
    const std::thread::id me = std::this_thread::get_id();
    const std::uint64_t parent = epoch.generation.load(std::memory_order_relaxed);
    new (&epoch.repair) std::mutex();
    if (parent == 0 || epoch.survivor.load(std::memory_order_relaxed) != me) {
        epoch.survivor_since.store(parent, std::memory_order_relaxed);
    }
    epoch.survivor.store(me, std::memory_order_relaxed);
    BorrowRecord::release_abandoned(me);
    epoch.generation.store(parent + 1, std::memory_order_release);
}

[[maybe_unused]] const int registered = ::pthread_atfork(nullptr, nullptr, after_fork_in_child);

}  // namespace

}  // namespace fork

}  // namespace py
