#include "data/cache/bytes.h"
#include "data/cache/pattern_test_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <vector>

namespace kivo::data::cache {
namespace {

bool same(const BlobBytes& a, const std::vector<std::uint8_t>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Sizes on both sides of the switch to mapped storage, and growth and shrinking across it: a
// buffer given back through the other kind of storage than it came from crashes or corrupts.
TEST(BlobBytes, KeepsContentAcrossTheStorageSwitch) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, kMappedBytes - 1, kMappedBytes,
                        kMappedBytes + 1, std::size_t{(1 << 20) + 3}}) {
    const auto want = pattern(n);
    BlobBytes b = copy_blob_bytes(want);
    EXPECT_TRUE(same(b, want)) << n;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % 64, 0u) << n;

    BlobBytes grown = copy_blob_bytes(std::span(want).first(n / 2));
    grown.insert(grown.end(), want.begin() + static_cast<std::ptrdiff_t>(n / 2), want.end());
    EXPECT_TRUE(same(grown, want)) << n;
    grown.resize(n / 3);
    grown.shrink_to_fit();
    EXPECT_TRUE(same(grown, std::vector<std::uint8_t>(
                                want.begin(), want.begin() + static_cast<std::ptrdiff_t>(n / 3))))
        << n;
  }
}

// Cached contents are dropped in any order. A dropped large buffer must give its pages back to
// the system even when a later one is still held; from the allocator's heap they stayed resident
// (the freed range lies below the live one), so the process grew past the cache's budget.
TEST(BlobBytes, DroppedLargeBuffersLeaveTheResidentSet) {
  // Once a large block has been freed, the allocator serves blocks up to its size from its heap.
  { std::vector<std::uint8_t> raise(4 << 20, 1); }
  constexpr std::size_t kCount = 64, kSize = 512 << 10;
  std::vector<BlobBytes> held;
  for (std::size_t i = 0; i < kCount; ++i) {
    held.emplace_back(kSize);
    std::fill(held.back().begin(), held.back().end(), static_cast<std::uint8_t>(i));
  }
  const std::uint64_t before = resident_bytes();
  held.erase(held.begin(), held.end() - 1);
  const std::uint64_t after = resident_bytes();
  EXPECT_GE(before - std::min(before, after), (kCount - 1) * kSize * 3 / 4)
      << "resident " << before << " bytes before, " << after << " after";
  EXPECT_EQ(held.back()[kSize - 1], kCount - 1);
}

}  // namespace
}  // namespace kivo::data::cache
