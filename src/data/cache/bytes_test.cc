#include "data/cache/bytes.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "data/cache/pattern_test_util.h"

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

using bytes_detail::PageBlocks;
constexpr std::size_t kPage = PageBlocks::kPageBytes;

// Resident pages of [p, p + size), or -1 when the range is not mapped.
long resident_pages(const void* p, std::size_t size) {
  std::vector<unsigned char> in_core((size + kPage - 1) / kPage);
  if (::mincore(const_cast<void*>(p), size, in_core.data()) != 0) return -1;
  return std::count_if(in_core.begin(), in_core.end(), [](unsigned char c) { return c & 1; });
}

std::uintptr_t block_of(const void* p) {
  return reinterpret_cast<std::uintptr_t>(p) & ~std::uintptr_t{kBlockBytes - 1};
}

// Sizes on both sides of the switch to mapped storage, and growth and shrinking across it: a
// buffer given back through the other kind of storage than it came from crashes or corrupts.
TEST(BlobBytes, KeepsContentAcrossTheStorageSwitch) {
  for (std::size_t n :
       {std::size_t{0}, std::size_t{1}, kMappedBytes - 1, kMappedBytes, kMappedBytes + 1,
        std::size_t{(1 << 20) + 3}, kBlockBytes, kBlockBytes + 1}) {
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

// Sizes at the page and block boundaries: each buffer is page-aligned, lies in one block, keeps
// what is written to every byte of it while its neighbours are written, and a request that does
// not fit the free run left in a block takes a new one.
TEST(PageBlocks, CarvesDisjointPageRunsAcrossSizes) {
  struct Case {
    std::size_t size;
    std::size_t block;  // index of the block it lands in
  };
  const Case cases[] = {
      {kMappedBytes, 0},             // 16 pages
      {kMappedBytes + 1, 0},         // 17
      {1 << 20, 0},                  // 256
      {kBlockBytes - kPage, 1},      // 511: does not fit the 223 left in block 0
      {kBlockBytes - kPage + 1, 2},  // a whole block
      {kPage * 223, 0},              // exactly what block 0 has left
      {1, 1},                        // block 1's last page
      {kBlockBytes, 3},
  };
  PageBlocks blocks;
  std::vector<std::uint8_t*> got;
  std::vector<std::uintptr_t> bases;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto* p = static_cast<std::uint8_t*>(blocks.allocate(cases[i].size));
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(p) % kPage, 0u) << i;
    EXPECT_EQ(block_of(p), block_of(p + cases[i].size - 1)) << i;
    if (cases[i].block == bases.size()) bases.push_back(block_of(p));
    ASSERT_LT(cases[i].block, bases.size()) << i;
    EXPECT_EQ(block_of(p), bases[cases[i].block]) << i;
    std::memset(p, static_cast<int>(i + 1), cases[i].size);
    got.push_back(p);
  }
  EXPECT_EQ(blocks.block_count(), 4u);
  EXPECT_EQ(blocks.used_pages(), 289u + 511 + 512 + 223 + 1 + 512);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_TRUE(std::all_of(got[i], got[i] + cases[i].size, [&](std::uint8_t b) {
      return b == i + 1;
    })) << i;
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) blocks.free(got[i], cases[i].size);
  EXPECT_EQ(blocks.block_count(), 0u);
}

// A freed run is the first one offered again, adjacent freed runs serve one request together,
// and a freed run too short for a request is passed over.
TEST(PageBlocks, ReusesFreedRuns) {
  PageBlocks blocks;
  void* a = blocks.allocate(kMappedBytes);
  void* b = blocks.allocate(kMappedBytes);
  void* c = blocks.allocate(kMappedBytes);
  void* d = blocks.allocate(kMappedBytes);

  blocks.free(b, kMappedBytes);
  void* longer = blocks.allocate(kMappedBytes + 1);
  EXPECT_GT(longer, d);
  void* again = blocks.allocate(kMappedBytes);
  EXPECT_EQ(again, b);

  blocks.free(a, kMappedBytes);
  blocks.free(again, kMappedBytes);
  void* joined = blocks.allocate(2 * kMappedBytes);
  EXPECT_EQ(joined, a);
  EXPECT_EQ(blocks.block_count(), 1u);

  for (auto [p, n] : {std::pair{joined, 2 * kMappedBytes},
                      {c, kMappedBytes},
                      {d, kMappedBytes},
                      {longer, kMappedBytes + 1}}) {
    blocks.free(p, n);
  }
  EXPECT_EQ(blocks.block_count(), 0u);
}

// A freed run leaves the resident set at once though its block stays; the block's last run
// freed unmaps it.
TEST(PageBlocks, GivesFreedPagesBackAndUnmapsAnEmptyBlock) {
  PageBlocks blocks;
  constexpr std::size_t kBig = 1 << 20;
  void* big = blocks.allocate(kBig);
  void* small = blocks.allocate(kMappedBytes);
  ASSERT_EQ(block_of(big), block_of(small));
  std::memset(big, 1, kBig);
  std::memset(small, 2, kMappedBytes);
  EXPECT_EQ(resident_pages(big, kBig), static_cast<long>(kBig / kPage));

  blocks.free(big, kBig);
  EXPECT_EQ(resident_pages(big, kBig), 0);
  EXPECT_EQ(static_cast<std::uint8_t*>(small)[kMappedBytes - 1], 2);
  EXPECT_EQ(blocks.block_count(), 1u);

  blocks.free(small, kMappedBytes);
  EXPECT_EQ(blocks.block_count(), 0u);
  EXPECT_EQ(resident_pages(reinterpret_cast<void*>(block_of(small)), kBlockBytes), -1);
}

// Waits for the worker to have made `count` spares; false if it has not within a generous bound.
bool spares_reach(const PageBlocks& blocks, std::size_t count) {
  for (int i = 0; i < 30000 && blocks.spare_count() != count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return blocks.spare_count() == count;
}

// Spares are made once a first block is needed, resident and up to their count, and each is handed
// out once: whole blocks taken while spares are ready are distinct, aligned and keep their bytes.
TEST(PageBlocks, MakesSparesAheadAndHandsEachOutOnce) {
  PageBlocks blocks(2);
  EXPECT_EQ(blocks.spare_count(), 0u);
  std::vector<std::uint8_t*> taken{static_cast<std::uint8_t*>(blocks.allocate(kBlockBytes))};
  ASSERT_TRUE(spares_reach(blocks, 2));
  for (int i = 1; i < 5; ++i) {
    taken.push_back(static_cast<std::uint8_t*>(blocks.allocate(kBlockBytes)));
    ASSERT_TRUE(spares_reach(blocks, 2));
  }
  for (std::size_t i = 0; i < taken.size(); ++i) {
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(taken[i]) % kBlockBytes, 0u);
    EXPECT_EQ(resident_pages(taken[i], kBlockBytes), static_cast<long>(PageBlocks::kPagesPerBlock));
    std::memset(taken[i], static_cast<int>(i + 1), kBlockBytes);
  }
  EXPECT_EQ(blocks.block_count(), taken.size());
  for (std::size_t i = 0; i < taken.size(); ++i) {
    EXPECT_EQ(taken[i][0], i + 1);
    EXPECT_EQ(taken[i][kBlockBytes - 1], i + 1);
    blocks.free(taken[i], kBlockBytes);
  }
  EXPECT_EQ(blocks.block_count(), 0u);
  EXPECT_EQ(blocks.spare_count(), 2u);
}

// Destroying the blocks while the worker is making a spare stops it: the test finishes (no hang,
// no use after free under the sanitizers).
TEST(PageBlocks, TeardownWhileAWorkerMakesASpareFinishes) {
  for (int i = 0; i < 20; ++i) {
    PageBlocks blocks(2);
    void* block = blocks.allocate(kMappedBytes);
    ASSERT_NE(block, nullptr);
    blocks.free(block, kMappedBytes);
  }
}

// Threads allocating and freeing at once never share a page: each marks every page of the buffers
// it holds and checks the marks before freeing them. With spares, blocks also come from the
// worker while the threads take them.
class PageBlocksConcurrency : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PageBlocksConcurrency, AllocateAndFreeKeepBuffersApart) {
  PageBlocks blocks(GetParam());
  constexpr int kThreads = 4, kRounds = 100, kHeld = 6;
  std::vector<std::thread> threads;
  std::vector<int> corrupt(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      std::uniform_int_distribution<std::size_t> size(kMappedBytes, kBlockBytes);
      std::vector<std::pair<std::uint8_t*, std::size_t>> held;
      auto release = [&](std::size_t i) {
        auto [p, n] = held[i];
        for (std::size_t at = 0; at < n; at += kPage) corrupt[t] += p[at] != t + 1;
        blocks.free(p, n);
        held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
      };
      for (int r = 0; r < kRounds; ++r) {
        const std::size_t n = size(rng);
        auto* p = static_cast<std::uint8_t*>(blocks.allocate(n));
        for (std::size_t at = 0; at < n; at += kPage) p[at] = static_cast<std::uint8_t>(t + 1);
        held.emplace_back(p, n);
        if (held.size() > kHeld) release(rng() % held.size());
      }
      while (!held.empty()) release(0);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(corrupt, std::vector<int>(kThreads, 0));
  EXPECT_EQ(blocks.block_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Spares, PageBlocksConcurrency, ::testing::Values(0, 2));

}  // namespace
}  // namespace kivo::data::cache
