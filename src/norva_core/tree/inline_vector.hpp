// A vector that keeps its first N elements in the object itself and moves to the heap past them,
// as std::vector would: for the short sequences made and dropped on every commit (the steps of a
// path, the keys a run wrote into a dict), which then cost no allocation. Its iterators are
// pointers, so a span views it. Growing or a move of an inline vector moves the elements.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace norva::tree {

template <class T, std::size_t N>
class InlineVector {
    static_assert(std::is_nothrow_move_constructible_v<T>, "moving the elements must not fail");

public:
    static constexpr std::size_t kInline = N;

    InlineVector() noexcept = default;
    InlineVector(const InlineVector& other) {
        try {
            reserve(other.size_);
            for (const T& s : other) push_back(s);
        } catch (...) {
            release();  // no destructor runs for a constructor that throws
            throw;
        }
    }
    InlineVector(InlineVector&& other) noexcept { take(other); }
    InlineVector& operator=(const InlineVector& other) {
        if (this != &other) {
            clear();
            reserve(other.size_);
            for (const T& s : other) push_back(s);
        }
        return *this;
    }
    InlineVector& operator=(InlineVector&& other) noexcept {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }
    ~InlineVector() { release(); }

    T* begin() noexcept { return data_; }
    T* end() noexcept { return data_ + size_; }
    const T* begin() const noexcept { return data_; }
    const T* end() const noexcept { return data_ + size_; }
    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    T& operator[](std::size_t i) noexcept { return data_[i]; }
    const T& operator[](std::size_t i) const noexcept { return data_[i]; }
    T& front() noexcept { return data_[0]; }
    const T& front() const noexcept { return data_[0]; }
    T& back() noexcept { return data_[size_ - 1]; }
    const T& back() const noexcept { return data_[size_ - 1]; }

    void reserve(std::size_t wanted) {
        if (wanted <= capacity_) return;
        T* bigger = static_cast<T*>(::operator new(wanted * sizeof(T)));
        for (std::size_t i = 0; i < size_; ++i) {
            new (bigger + i) T(std::move(data_[i]));
            data_[i].~T();
        }
        if (data_ != inline_data()) ::operator delete(data_);
        data_ = bigger;
        capacity_ = wanted;
    }
    template <class... Args>
    T& emplace_back(Args&&... args) {
        T* at;
        if (size_ == capacity_) {
            T made(std::forward<Args>(args)...);  // before growing: the arguments may be elements of this vector
            reserve(2 * capacity_);
            at = new (data_ + size_) T(std::move(made));
        } else {
            at = new (data_ + size_) T(std::forward<Args>(args)...);
        }
        ++size_;  // counted once made: an element whose constructor threw is not one
        return *at;
    }
    void push_back(const T& s) { emplace_back(s); }
    void push_back(T&& s) { emplace_back(std::move(s)); }
    void pop_back() noexcept { data_[--size_].~T(); }
    // Removes the first element, moving the others down.
    void pop_front() noexcept {
        for (std::size_t i = 1; i < size_; ++i) data_[i - 1] = std::move(data_[i]);
        pop_back();
    }
    // Drops the elements from position `n` on.
    void truncate(std::size_t n) noexcept {
        while (size_ > n) pop_back();
    }
    void clear() noexcept {
        while (size_ > 0) pop_back();
    }

private:
    T* inline_data() noexcept { return reinterpret_cast<T*>(inline_); }
    void release() noexcept {
        clear();
        if (data_ != inline_data()) ::operator delete(data_);
        data_ = inline_data();
        capacity_ = kInline;
    }
    // Takes `other`'s elements (this one empty and inline): its heap block, or its inline elements moved.
    void take(InlineVector& other) noexcept {
        if (other.data_ != other.inline_data()) {
            data_ = std::exchange(other.data_, other.inline_data());
            capacity_ = std::exchange(other.capacity_, kInline);
            size_ = std::exchange(other.size_, 0);
            return;
        }
        for (std::size_t i = 0; i < other.size_; ++i) new (data_ + i) T(std::move(other.data_[i]));
        size_ = other.size_;
        other.clear();
    }

    alignas(T) unsigned char inline_[kInline * sizeof(T)];
    T* data_ = inline_data();
    std::size_t size_ = 0;
    std::size_t capacity_ = kInline;
};

}  // namespace norva::tree
