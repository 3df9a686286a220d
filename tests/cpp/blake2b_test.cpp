#include "checksum/blake2b.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    char two[3];
    for (std::uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

std::string blake2b(const std::string& input, std::size_t digest_size, std::size_t piece = 0) {
    norva::checksum::Blake2b h(digest_size);
    if (piece == 0) {
        h.update(input.data(), input.size());
    } else {
        for (std::size_t at = 0; at < input.size(); at += piece)
            h.update(input.data() + at, std::min(piece, input.size() - at));
    }
    std::vector<std::uint8_t> out(digest_size);
    h.digest(out.data());
    return hex(out);
}

// Digests as Python's hashlib.blake2b gives them (the first is RFC 7693's example).
TEST(Blake2b, MatchesKnownDigests) {
    EXPECT_EQ(blake2b("abc", 64),
              "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
              "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
    EXPECT_EQ(blake2b("", 8), "e4a6a0577479b2b4");
    EXPECT_EQ(blake2b("abc", 8), "d8bb14d833d59559");
}

// Block boundaries: the last block is compressed as final whether it is full or not, whatever
// the pieces the input came in.
TEST(Blake2b, SameDigestWhateverThePieces) {
    for (std::size_t size : {127u, 128u, 129u, 256u, 1000u}) {
        std::string input(size, 'x');
        for (std::size_t i = 0; i < size; ++i) input[i] = static_cast<char>('a' + i % 26);
        const std::string whole = blake2b(input, 8);
        for (std::size_t piece : {1u, 7u, 128u, 200u})
            EXPECT_EQ(blake2b(input, 8, piece), whole) << size << "/" << piece;
    }
}

}  // namespace
