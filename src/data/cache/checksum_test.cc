/*
 * Tests checksum64 against its scalar definition across stripe and tail boundaries and pins its
 * output on fixed inputs. It also checks that a new seed, single-bit flips, swapping two stripes
 * and dropping a byte each change the sum.
 */
#include "data/cache/checksum.h"

#include <gtest/gtest.h>

#include <vector>

#include "data/cache/pattern_test_util.h"

namespace kivo::data::cache {
namespace {

TEST(Checksum, VectorPathMatchesPortableDefinition) {
  // Sizes straddle the 64-byte stripe: none, tail only, exactly one stripe, one stripe plus a
  // byte, and larger.
  for (std::size_t n : {0, 1, 63, 64, 65, 1000, 4096, 65537}) {
    const auto v = pattern(n);
    EXPECT_EQ(checksum64(v, 3), checksum64_portable(v, 3)) << n;
  }
}

// Persisted entries carry these values: a change here makes every disk tier read as misses.
TEST(Checksum, KnownValues) {
  EXPECT_EQ(checksum64({}, 0), 13141533469823278623u);
  EXPECT_EQ(checksum64(pattern(100), 0), 16045412290357146815u);
}

TEST(Checksum, CatchesFlipsSwapsAndSeed) {
  const auto base = pattern(4096);
  const std::uint64_t sum = checksum64(base, 1);
  EXPECT_NE(checksum64(base, 2), sum);
  for (std::size_t pos : {0, 7, 64, 2049, 4095}) {
    auto flipped = base;
    flipped[pos] ^= 0x80;
    EXPECT_NE(checksum64(flipped, 1), sum) << pos;
  }
  auto swapped = base;
  std::swap_ranges(swapped.begin(), swapped.begin() + 64, swapped.begin() + 64);
  EXPECT_NE(checksum64(swapped, 1), sum);
  auto shorter = base;
  shorter.pop_back();
  EXPECT_NE(checksum64(shorter, 1), sum);
}

}  // namespace
}  // namespace kivo::data::cache
