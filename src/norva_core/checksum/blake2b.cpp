/*
 * Computes an unkeyed BLAKE2b digest incrementally: the constructor seeds the chain state h_ from
 * kIv and the digest length, update gathers input into block_ and compresses a full block only
 * once more bytes arrive, and digest zero-pads the last partial block, compresses it as final and
 * writes the first digest_size_ bytes of h_. The running byte count t_ spans two words with the
 * carry done by hand. digest changes h_ and t_, so it must be the last call on an object.
 */
#include "blake2b.hpp"

#include <cstring>

namespace norva::checksum {

namespace {

// Seeds h_ in the constructor and the upper eight working words in every compress.
constexpr std::uint64_t kIv[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
};

// The message word schedule of each round; rounds 10 and 11 repeat the first two.
constexpr std::uint8_t kSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
};

// Rotates right; the only counts passed are 16, 24, 32 and 63, so neither shift reaches 64.
inline std::uint64_t rotr(std::uint64_t x, int n) noexcept { return (x >> n) | (x << (64 - n)); }

// Reads eight bytes as a little-endian word on any host: bytes 01 02 03 04 05 06 07 08 give
// 0x0807060504030201.
inline std::uint64_t load_le(const std::uint8_t* p) noexcept {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// One mixing step on four of the sixteen working words with two message words; each round applies
// it to the four columns and then to the four diagonals.
inline void mix(std::uint64_t* v, int a, int b, int c, int d, std::uint64_t x, std::uint64_t y) noexcept {
    v[a] = v[a] + v[b] + x;
    v[d] = rotr(v[d] ^ v[a], 32);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 24);
    v[a] = v[a] + v[b] + y;
    v[d] = rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 63);
}

}  // namespace

Blake2b::Blake2b(std::size_t digest_size) noexcept : digest_size_(digest_size) {
    std::memcpy(h_, kIv, sizeof h_);
    // The parameter block of an unkeyed hash: digest length, no key, fan-out 1, depth 1.
    h_[0] ^= 0x01010000ULL ^ static_cast<std::uint64_t>(digest_size);
}

void Blake2b::compress(bool last) noexcept {
    std::uint64_t m[16], v[16];
    for (int i = 0; i < 16; ++i) m[i] = load_le(block_ + 8 * i);
    for (int i = 0; i < 8; ++i) {
        v[i] = h_[i];
        v[i + 8] = kIv[i];
    }
    // The count of bytes hashed so far, this block included, enters the working state.
    v[12] ^= t_[0];
    v[13] ^= t_[1];
    // Inverting word 14 marks the final block; update always passes false.
    if (last) v[14] = ~v[14];
    for (const auto& s : kSigma) {
        mix(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
        mix(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
        mix(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
        mix(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
        mix(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
        mix(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
        mix(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
        mix(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    // Folds both halves of the working state back into the chain state.
    for (int i = 0; i < 8; ++i) h_[i] ^= v[i] ^ v[i + 8];
}

void Blake2b::update(const void* data, std::size_t size) noexcept {
    const auto* in = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        if (filled_ == sizeof block_) {
            // A full block is compressed only once more input follows: the last one is final.
            t_[0] += sizeof block_;
            // The low word wrapped below the amount just added, so carry into the high word.
            if (t_[0] < sizeof block_) ++t_[1];
            compress(false);
            filled_ = 0;
        }
        // Takes what fits in the block: with 100 bytes buffered of a 128-byte block and 50
        // offered, 28 go in now and 22 start the next block.
        const std::size_t take = size < sizeof block_ - filled_ ? size : sizeof block_ - filled_;
        std::memcpy(block_ + filled_, in, take);
        filled_ += take;
        in += take;
        size -= take;
    }
}

void Blake2b::digest(std::uint8_t* out) noexcept {
    // For empty input filled_ and t_ stay 0 and a single all-zero block is compressed as final.
    t_[0] += filled_;
    if (t_[0] < filled_) ++t_[1];
    std::memset(block_ + filled_, 0, sizeof block_ - filled_);
    compress(true);
    // Byte i comes from word i/8, least significant byte first: byte 9 is bits 8 to 15 of h_[1];
    // out must hold digest_size_ bytes.
    for (std::size_t i = 0; i < digest_size_; ++i) out[i] = static_cast<std::uint8_t>(h_[i / 8] >> (8 * (i % 8)));
}

}  // namespace norva::checksum
