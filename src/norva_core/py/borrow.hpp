// Shared and exclusive access to one object for the length of a call.
//
// A method that calls back into Python can be re-entered on the same object: by the callback
// itself, on the same thread, or by another thread that runs while the call lets the interpreter
// lock go. The two are told apart:
//  - another thread waits: a borrow that clashes with one held by a different thread blocks,
//    without the interpreter lock, until the holder gives it back (threads never fail because
//    another thread is inside the object);
//  - the same thread is refused: a clash with a borrow this thread already holds raises
//    RuntimeError "Already mutably borrowed" / "Already borrowed", since waiting for itself would
//    never end.
// A third kind, presence, says that the thread runs Python code on the object's behalf without
// reading or changing it (a worker called by a dispatch): other threads go on as if it were not
// there, and only this thread's exclusive access is refused as a re-entry.
//
// The flags' counters and the list below are touched only under the borrow lock: on a build with
// the GIL that is the interpreter lock itself (the Mutex is a no-op), on one without it a short
// process-wide lock held for the check and the count, never while waiting or running Python
// code. Waiting uses one process-wide condition, signalled only when a flag that someone waits
// for comes free. Lock order: a native lock taken for a call (a commit lock) comes before the
// borrows taken inside it, never after; the borrow lock comes before the condition's lock.
//
// A borrow is held across Python code, and so across an os.fork() made by another thread. Every
// borrow in force is on one list, which tells whether this thread holds a given flag and lets a
// forked child give back the borrows of the threads that did not survive the fork (fork.cpp).
#pragma once

#include "ref.hpp"
#include "sync.hpp"
#include "texts.hpp"

#include <cstdint>
#include <mutex>
#include <thread>

namespace py {

struct BorrowFlag {
    std::int32_t state = 0;     // > 0: that many shared borrows; -1: one exclusive borrow
    std::uint16_t present = 0;  // presence borrows in force (see PresenceBorrow)
    std::uint16_t waiting = 0;  // threads waiting for this flag to come free
};

enum class Access { None, Shared, Exclusive, Presence };

// One borrow in force, linked into the list of all of them.
class BorrowRecord {
public:
    enum class Kind : std::uint8_t { Shared, Exclusive, Presence };

    BorrowRecord(const BorrowRecord&) = delete;
    BorrowRecord& operator=(const BorrowRecord&) = delete;

    // Called in a forked child, alone: undo the borrows of every thread but `survivor`.
    static void release_abandoned(std::thread::id survivor) noexcept;

    // Does this thread hold a borrow of `flag` (of kind `kind`, or of any kind)? Asked under the
    // borrow lock.
    static bool held_here(const BorrowFlag& flag) noexcept;
    static bool held_here(const BorrowFlag& flag, Kind kind) noexcept;

protected:
    using Lock = std::unique_lock<Mutex>;
    static Mutex lock_;  // the borrow lock

// A record lives on its holder's stack; its constructor takes the flag with `acquire(flag, lock)`
// (which may wait, or throw: then nothing is linked) and links the record, under the borrow lock;
// the destructor of each kind gives the flag back and unlinks, under it too.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
    template <class Acquire>
    BorrowRecord(BorrowFlag& flag, Kind kind, Acquire acquire)
        : flag_(flag), holder_(std::this_thread::get_id()), kind_(kind) {
        Lock lock(lock_);
        acquire(flag, lock);
        next_ = head;
        if (next_ != nullptr) next_->prev_ = this;
        head = this;
    }
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic pop
#endif
    ~BorrowRecord() = default;

    // Wait, without the interpreter lock and without `lock` (the borrow lock, taken again before
    // returning), until `flag` may have changed: the caller checks again. Raises only what
    // reacquiring the interpreter lock may raise.
    static void wait_for_release(BorrowFlag& flag, Lock& lock);
    // Wake the threads waiting for a flag that has just come free.
    static void released(BorrowFlag& flag) noexcept {
        if (flag.waiting != 0) notify_waiters();
    }

    BorrowFlag& flag_;

    void unlink() noexcept {
        if (prev_ != nullptr)
            prev_->next_ = next_;
        else
            head = next_;
        if (next_ != nullptr) next_->prev_ = prev_;
    }

private:
    static void notify_waiters() noexcept;

    static BorrowRecord* head;

    std::thread::id holder_;
    Kind kind_;
    BorrowRecord* prev_ = nullptr;
    BorrowRecord* next_ = nullptr;
};

class SharedBorrow : BorrowRecord {
public:
    explicit SharedBorrow(BorrowFlag& flag) : BorrowRecord(flag, Kind::Shared, share) {}
    ~SharedBorrow() {
        Lock lock(lock_);
        if (--flag_.state == 0) released(flag_);
        unlink();
    }

private:
    static void share(BorrowFlag& flag, Lock& lock) {
        while (flag.state < 0) [[unlikely]] {
                if (held_here(flag, Kind::Exclusive)) throw error(PyExc_RuntimeError, texts::kAlreadyMutablyBorrowed);
                wait_for_release(flag, lock);
            }
        ++flag.state;
    }
};

class ExclusiveBorrow : BorrowRecord {
public:
    explicit ExclusiveBorrow(BorrowFlag& flag) : BorrowRecord(flag, Kind::Exclusive, take) {}
    ~ExclusiveBorrow() {
        Lock lock(lock_);
        flag_.state = 0;
        released(flag_);
        unlink();
    }

private:
    static void take(BorrowFlag& flag, Lock& lock) {
        if (flag.state != 0 || flag.present != 0) [[unlikely]] {
            if (held_here(flag)) throw error(PyExc_RuntimeError, texts::kAlreadyBorrowed);
            while (flag.state != 0) {
                wait_for_release(flag, lock);
                // Nothing this thread holds can have appeared meanwhile: only the wait changed.
            }
        }
        flag.state = -1;
    }
};

// The thread runs Python code for the object (a worker, a callback) and reaches none of its
// state meanwhile: nothing waits for it, but that code's exclusive access to the same object
// on this thread is refused as a re-entry ("Already borrowed").
class PresenceBorrow : BorrowRecord {
public:
    explicit PresenceBorrow(BorrowFlag& flag) noexcept
        : BorrowRecord(flag, Kind::Presence, [](BorrowFlag& f, Lock&) noexcept { ++f.present; }) {}
    ~PresenceBorrow() {
        Lock lock(lock_);
        --flag_.present;
        unlink();
    }
};

}  // namespace py
