// Locks that a forked child can still use.
//
// Only the thread that calls fork() lives on in the child. Whatever the other threads held at that
// moment (a commit lock, a slot lock, a channel's mutex, a borrow of an object) stays taken in the
// child's copy of memory, by threads that do not exist there, and the child's first use of it
// would wait or fail forever. Python itself cannot help: os.fork() holds the interpreter lock, but
// the locks below are exactly those that stay held while their holder runs without it.
//
// Every fork bumps a generation counter in the child (a pthread_atfork handler, so forks made
// from C count as well). A lock remembers the generation whose threads it describes; the first
// use in a newer generation repairs it: it keeps a lock held by the thread that forked, which
// still runs and will release it, and makes every other lock new. Borrow flags are repaired
// eagerly instead, in the handler itself (see borrow.hpp).
//
// A plain std::mutex that is taken only with the interpreter lock held, for work that runs no
// Python code and never lets the interpreter lock go, cannot be held by another thread when
// os.fork() runs, and needs none of this.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace py::fork {

struct Epoch {
    // Forks between the process that loaded this module and this one.
    std::atomic<std::uint64_t> generation{0};
    // The thread that made the last fork, and the first generation since which it has made every
    // fork: a lock it took in that generation or later is still held by it, and by nobody else.
    std::atomic<std::thread::id> survivor{};
    std::atomic<std::uint64_t> survivor_since{0};
    // Serializes repairs: two threads of a child may reach the same stale lock together.
    std::mutex repair;
};

extern Epoch epoch;

inline std::uint64_t generation() noexcept { return epoch.generation.load(std::memory_order_acquire); }

// A std::mutex that knows its holder (BasicLockable, so std::lock_guard and std::unique_lock
// take it).
class Mutex {
public:
    Mutex() noexcept : made_in_(generation()) {}
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() {
        refresh();
        m_.lock();
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    bool try_lock() {
        refresh();
        if (!m_.try_lock()) return false;
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        return true;
    }
    void unlock() noexcept {
        refresh();
        owner_.store(std::thread::id{}, std::memory_order_relaxed);
        m_.unlock();
    }
    bool held_by_this_thread() const noexcept {
        refresh();
        return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

private:
    friend class CondVar;

    void refresh() const noexcept {
        const std::uint64_t now = generation();
        if (made_in_.load(std::memory_order_acquire) != now) [[unlikely]]
            repair(now);
    }
    void repair(std::uint64_t now) const noexcept;

    mutable std::mutex m_;
    mutable std::atomic<std::thread::id> owner_{};
    mutable std::atomic<std::uint64_t> made_in_;
};

// A condition variable for a fork::Mutex. A child never inherits a waiter: one left behind by a
// vanished thread would make every later notify wait for it to wake.
class CondVar {
public:
    CondVar() noexcept : made_in_(generation()) {}
    CondVar(const CondVar&) = delete;
    CondVar& operator=(const CondVar&) = delete;

    void notify_all() noexcept {
        refresh();
        cv_.notify_all();
    }

    template <class Rep, class Period, class Predicate>
    bool wait_for(std::unique_lock<Mutex>& lock, const std::chrono::duration<Rep, Period>& timeout, Predicate ready) {
        refresh();
        Mutex& m = *lock.mutex();
        // The wait lets go of the native mutex and has it again when it returns, or throws (from
        // the predicate, which runs with it held): `lock` owns it again either way.
        std::unique_lock<std::mutex> inner(m.m_, std::adopt_lock);
        struct Handback {
            Mutex& m;
            std::unique_lock<std::mutex>& inner;
            ~Handback() {
                inner.release();
                m.owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
            }
        } handback{m, inner};
        m.owner_.store(std::thread::id{}, std::memory_order_relaxed);
        return cv_.wait_for(inner, timeout, ready);
    }

private:
    void refresh() noexcept {
        const std::uint64_t now = generation();
        if (made_in_.load(std::memory_order_acquire) != now) [[unlikely]]
            repair(now);
    }
    void repair(std::uint64_t now) noexcept;

    std::condition_variable cv_;
    std::atomic<std::uint64_t> made_in_;
};

}  // namespace py::fork
