/*
 * Checks both SHA-256 forms against known digests, and checks the constant-time comparison on
 * equal and differing digests.
 */
#include "base/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// FIPS 180-4 example vectors and the two-block boundary.
TEST(Sha256, KnownDigests) {
  struct Case {
    std::string input;
    std::string hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::to_hex(base::sha256(c.input)), c.hex) << c.input;
    base::Sha256 pieces;
    // Feeding one byte at a time makes the incremental form cross each block boundary at every
    // offset; this includes the 56-byte vector, whose padding spills into a second block.
    for (char ch : c.input) pieces.update(std::string_view(&ch, 1));
    EXPECT_EQ(base::to_hex(pieces.finish()), c.hex) << "piecewise " << c.input;
  }
}

TEST(Sha256, ConstantTimeEquality) {
  auto a = base::sha256("token");
  auto b = base::sha256("token");
  // One trailing space changes the whole digest.
  auto c = base::sha256("token ");
  EXPECT_TRUE(base::equal_in_constant_time(a, b));
  EXPECT_FALSE(base::equal_in_constant_time(a, c));
  // Flipping a bit in the last byte checks that a difference at the very end is caught too.
  b[31] ^= 1;
  EXPECT_FALSE(base::equal_in_constant_time(a, b));
}

}  // namespace
