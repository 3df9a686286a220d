#include "fork.hpp"

#include "borrow.hpp"

#include <new>

#include <pthread.h>

namespace py {

BorrowRecord* BorrowRecord::head = nullptr;

void BorrowRecord::release_abandoned(std::thread::id survivor) noexcept {
    for (BorrowRecord* r = head; r != nullptr;) {
        BorrowRecord* next = r->next_;
        if (r->holder_ != survivor) {
            // Its thread is gone and its destructor will never run.
            if (r->exclusive_)
                r->flag_.state = 0;
            else
                --r->flag_.state;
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
