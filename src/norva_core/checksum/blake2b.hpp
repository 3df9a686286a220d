// BLAKE2b (RFC 7693), unkeyed, for the store's record checksums: the same digest as Python's
// hashlib.blake2b(digest_size=N), computed without a Python object per record.
//
// Invariants: `update` may be called any number of times with any lengths; the last block is kept
// until `digest`, which compresses it with the final flag (as the RFC requires even when the
// input is a whole number of blocks, or empty). One hasher computes one digest.
#pragma once

#include <cstddef>
#include <cstdint>

namespace norva::checksum {

class Blake2b {
public:
    // `digest_size` in bytes, 1 to 64.
    explicit Blake2b(std::size_t digest_size) noexcept;

    void update(const void* data, std::size_t size) noexcept;

    // The first `digest_size` bytes of the hash, in the RFC's (little-endian) byte order.
    void digest(std::uint8_t* out) noexcept;

private:
    void compress(bool last) noexcept;

    std::uint64_t h_[8];
    std::uint64_t t_[2] = {0, 0};  // bytes hashed so far, a 128-bit counter
    std::uint8_t block_[128];
    std::size_t filled_ = 0;
    std::size_t digest_size_;
};

}  // namespace norva::checksum
