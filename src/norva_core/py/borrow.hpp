// Shared and exclusive access to one object for the length of a call.
//
// A method that calls back into Python can be re-entered on the same object: by the callback
// itself, or by another thread that runs while the callback holds no lock. The flag turns the
// clashes that would corrupt the object into a RuntimeError instead. The counter is only touched
// while the caller holds the interpreter lock, so it needs no atomics.
//
// A borrow is held across Python code, and so across an os.fork() made by another thread. Every
// borrow in force is on one list (touched under the interpreter lock too), so that a forked child
// gives back the borrows of the threads that did not survive the fork (fork.cpp).
#pragma once

#include "ref.hpp"
#include "texts.hpp"

#include <thread>

namespace py {

struct BorrowFlag {
    Py_ssize_t state = 0;  // > 0: that many shared borrows; -1: one exclusive borrow
};

enum class Access { None, Shared, Exclusive };

// One borrow in force, linked into the list of all of them.
class BorrowRecord {
public:
    BorrowRecord(const BorrowRecord&) = delete;
    BorrowRecord& operator=(const BorrowRecord&) = delete;

    // Called in a forked child, alone: undo the borrows of every thread but `survivor`.
    static void release_abandoned(std::thread::id survivor) noexcept;

protected:
// A record lives on its holder's stack and leaves the list in its destructor.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
    BorrowRecord(BorrowFlag& flag, bool exclusive) noexcept
        : flag_(flag), holder_(std::this_thread::get_id()), exclusive_(exclusive), next_(head) {
        if (next_ != nullptr) next_->prev_ = this;
        head = this;
    }
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic pop
#endif
    ~BorrowRecord() { unlink(); }

    BorrowFlag& flag_;

private:
    void unlink() noexcept {
        if (prev_ != nullptr)
            prev_->next_ = next_;
        else
            head = next_;
        if (next_ != nullptr) next_->prev_ = prev_;
    }

    static BorrowRecord* head;

    std::thread::id holder_;
    bool exclusive_;
    BorrowRecord* prev_ = nullptr;
    BorrowRecord* next_;
};

class SharedBorrow : BorrowRecord {
public:
    explicit SharedBorrow(BorrowFlag& flag) : BorrowRecord(shareable(flag), false) { ++flag_.state; }
    ~SharedBorrow() { --flag_.state; }

private:
    static BorrowFlag& shareable(BorrowFlag& flag) {
        if (flag.state < 0) throw error(PyExc_RuntimeError, texts::kAlreadyMutablyBorrowed);
        return flag;
    }
};

class ExclusiveBorrow : BorrowRecord {
public:
    explicit ExclusiveBorrow(BorrowFlag& flag) : BorrowRecord(unborrowed(flag), true) { flag_.state = -1; }
    ~ExclusiveBorrow() { flag_.state = 0; }

private:
    static BorrowFlag& unborrowed(BorrowFlag& flag) {
        if (flag.state != 0) throw error(PyExc_RuntimeError, texts::kAlreadyBorrowed);
        return flag;
    }
};

}  // namespace py
