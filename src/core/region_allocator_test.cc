#include "core/region_allocator.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace kivo::core {
namespace {

struct Memory {
  explicit Memory(std::size_t len) : bytes(std::make_unique<std::uint8_t[]>(len)), len(len) {}
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t len;
};

// Every block a fully merged region holds: the whole region but its header and end marker.
std::size_t whole_region_payload(const RegionAllocator& a) {
  auto view = a.check();
  if (!view || view->size() != 1 || view->front().free_blocks.size() != 1) return 0;
  return view->front().free_blocks.front();
}

TEST(RegionAllocatorTest, RefusesRegionsTooSmallForABlockAndTheEndMarker) {
  Memory m(256);
  for (std::size_t len : {0, 1, 16, 47}) {
    RegionAllocator a;
    EXPECT_FALSE(a.add_region(m.bytes.get(), len)) << len;
    EXPECT_EQ(a.region_count(), 0u);
  }
  RegionAllocator a;
  ASSERT_TRUE(a.add_region(m.bytes.get(), RegionAllocator::kMinRegion));
  EXPECT_NE(a.allocate(1), nullptr);
}

TEST(RegionAllocatorTest, AlignsToAtMostSixteenAndRefusesLarger) {
  Memory m(4096);
  RegionAllocator a;
  // An unaligned start: the allocator aligns the region itself.
  ASSERT_TRUE(a.add_region(m.bytes.get() + 3, m.len - 3));
  for (std::size_t align : {1, 2, 8, 16}) {
    void* p = a.allocate(5, align);
    ASSERT_NE(p, nullptr) << align;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % RegionAllocator::kAlign, 0u);
  }
  EXPECT_EQ(a.allocate(5, 32), nullptr);
  EXPECT_EQ(a.allocate(5, 3), nullptr);
  EXPECT_EQ(a.allocate(5, 0), nullptr);
  EXPECT_EQ(a.allocate(RegionAllocator::kMaxRequest + 1), nullptr);
}

TEST(RegionAllocatorTest, FillsARegionExactlyAndMergesBackWhenEverythingIsFreed) {
  Memory m(64 * 1024);
  RegionAllocator a;
  ASSERT_TRUE(a.add_region(m.bytes.get(), m.len));
  const std::size_t whole = whole_region_payload(a);
  ASSERT_EQ(whole, m.len - 2 * RegionAllocator::kAlign);
  EXPECT_EQ(a.free_bytes(), whole);

  // The whole payload in one block, then nothing more.
  void* all = a.allocate(whole);
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(a.allocate(1), nullptr);
  a.deallocate(all);
  EXPECT_EQ(whole_region_payload(a), whole);

  // Many small blocks until full, freed in an interleaved order.
  std::vector<void*> blocks;
  while (void* p = a.allocate(100)) blocks.push_back(p);
  EXPECT_GT(blocks.size(), 400u);
  for (std::size_t i = 0; i < blocks.size(); i += 2) a.deallocate(blocks[i]);
  ASSERT_TRUE(a.check());
  for (std::size_t i = 1; i < blocks.size(); i += 2) a.deallocate(blocks[i]);
  EXPECT_EQ(whole_region_payload(a), whole);
  EXPECT_EQ(a.free_bytes(), whole);
}

// Random allocations and frees over three regions, checked against a model of the live blocks:
// every block lies inside one region, overlaps no other, is writable over its whole size and
// keeps what was written until it is freed; the allocator's layout checks out along the way;
// after everything is freed each region is one free block again.
TEST(RegionAllocatorTest, RandomPatternsAgreeWithAModel) {
  std::vector<Memory> regions;
  regions.emplace_back(1 << 20);
  regions.emplace_back(256 << 10);
  regions.emplace_back(3000);
  RegionAllocator a;
  std::vector<std::size_t> whole;
  for (Memory& r : regions) ASSERT_TRUE(a.add_region(r.bytes.get(), r.len));
  const auto start = a.check();
  ASSERT_TRUE(start);
  for (const auto& v : *start) whole.push_back(v.free_blocks.at(0));

  struct Live {
    std::size_t size;
    std::uint8_t fill;
  };
  std::map<std::uintptr_t, Live> live;
  std::mt19937_64 rng(12345);
  auto inside_one_region = [&](std::uintptr_t p, std::size_t size) {
    for (const Memory& r : regions) {
      const auto lo = reinterpret_cast<std::uintptr_t>(r.bytes.get());
      if (p >= lo && p + size <= lo + r.len) return true;
    }
    return false;
  };
  auto intact = [](std::uintptr_t p, const Live& l) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(p);
    for (std::size_t i = 0; i < l.size; ++i) {
      if (bytes[i] != l.fill) return false;
    }
    return true;
  };
  auto free_one = [&](std::map<std::uintptr_t, Live>::iterator it) {
    ASSERT_TRUE(intact(it->first, it->second)) << "block overwritten while live";
    a.deallocate(reinterpret_cast<void*>(it->first));
    live.erase(it);
  };

  std::size_t failures = 0;
  for (int step = 0; step < 20000; ++step) {
    if (live.empty() || rng() % 100 < 55) {
      // Mostly small sizes, sometimes up to 64 KiB, now and then zero.
      const std::size_t size = rng() % 8 == 0 ? rng() % (64 << 10) : rng() % 300;
      void* raw = a.allocate(size);
      if (raw == nullptr) {
        ++failures;
        continue;
      }
      const auto p = reinterpret_cast<std::uintptr_t>(raw);
      ASSERT_EQ(p % RegionAllocator::kAlign, 0u);
      ASSERT_TRUE(inside_one_region(p, size));
      auto next = live.lower_bound(p);
      if (next != live.end()) {
        ASSERT_LE(p + size, next->first) << "overlaps the next block";
      }
      if (next != live.begin()) {
        auto prev = std::prev(next);
        ASSERT_LE(prev->first + prev->second.size, p) << "overlaps the previous block";
      }
      const auto fill = static_cast<std::uint8_t>(rng());
      std::memset(raw, fill, size);
      live.emplace(p, Live{size, fill});
    } else {
      auto it = live.begin();
      std::advance(it, rng() % live.size());
      free_one(it);
    }
    if (step % 1000 == 0) {
      ASSERT_TRUE(a.check()) << "layout broken at step " << step;
    }
  }
  EXPECT_GT(failures, 0u) << "the pattern should also fill the regions";
  while (!live.empty()) free_one(live.begin());

  auto views = a.check();
  ASSERT_TRUE(views);
  ASSERT_EQ(views->size(), regions.size());
  for (std::size_t i = 0; i < views->size(); ++i) {
    EXPECT_EQ((*views)[i].used_blocks, 0u);
    EXPECT_EQ((*views)[i].free_blocks, std::vector<std::size_t>{whole[i]}) << "region " << i;
  }
}

// The prepare hook sees, before it is written, every page an allocation or a later free
// touches (the chunk heap reserves file blocks for them). The region's pages start inaccessible
// but the first and last, and the hook opens the pages it is given: a write anywhere else
// faults. A refusal changes nothing and the block stays free.
TEST(RegionAllocatorTest, PrepareCoversEveryWriteAndARefusalChangesNothing) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t len = 64 * page;
  void* base = ::mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(base, MAP_FAILED);
  auto* bytes = static_cast<std::uint8_t*>(base);
  ASSERT_EQ(::mprotect(bytes, page, PROT_READ | PROT_WRITE), 0);
  ASSERT_EQ(::mprotect(bytes + len - page, page, PROT_READ | PROT_WRITE), 0);
  RegionAllocator a;
  ASSERT_TRUE(a.add_region(bytes, len));
  struct Hook {
    std::size_t page;
    bool accept = true;
    int calls = 0;
    static bool call(void* self, void* start, std::size_t n) {
      auto* h = static_cast<Hook*>(self);
      ++h->calls;
      if (!h->accept) return false;
      const auto from = reinterpret_cast<std::uintptr_t>(start) / h->page * h->page;
      const auto to = reinterpret_cast<std::uintptr_t>(start) + n;
      return ::mprotect(reinterpret_cast<void*>(from), to - from, PROT_READ | PROT_WRITE) == 0;
    }
  } hook{page};
  std::vector<std::pair<void*, std::size_t>> live;
  // Splits whose rest starts on the next page, and whose rest's links do.
  for (std::size_t size : {page - RegionAllocator::kAlign, page - 2 * RegionAllocator::kAlign}) {
    void* p = a.allocate(size, 1, &Hook::call, &hook);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0xee, size);
    live.emplace_back(p, size);
  }
  std::mt19937 rng(3);
  for (int i = 0; i < 600; ++i) {
    if (!live.empty() && rng() % 3 == 0) {
      const std::size_t k = rng() % live.size();
      a.deallocate(live[k].first);
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(k));
      continue;
    }
    const std::size_t size = rng() % (3 * page) + 1;
    const std::size_t free_before = a.free_bytes();
    const auto view_before = a.check();
    hook.accept = rng() % 4 != 0;
    hook.calls = 0;
    void* p = a.allocate(size, 1, &Hook::call, &hook);
    if (!hook.accept) {
      EXPECT_EQ(p, nullptr);
      EXPECT_LE(hook.calls, 1);
      EXPECT_EQ(a.free_bytes(), free_before);
      const auto view_after = a.check();
      ASSERT_TRUE(view_before && view_after);
      EXPECT_EQ(view_after->front().free_blocks, view_before->front().free_blocks);
      continue;
    }
    if (p == nullptr) continue;  // full
    EXPECT_EQ(hook.calls, 1);
    std::memset(p, 0xee, size);
    live.emplace_back(p, size);
  }
  for (const auto& [p, size] : live) a.deallocate(p);
  EXPECT_EQ(whole_region_payload(a), len - 2 * RegionAllocator::kAlign);
  ::munmap(base, len);
}

TEST(RegionAllocatorTest, NeverMergesAcrossRegions) {
  // Two regions back to back in one buffer: freeing everything leaves two blocks, not one.
  Memory m(8192);
  RegionAllocator a;
  ASSERT_TRUE(a.add_region(m.bytes.get(), 4096));
  ASSERT_TRUE(a.add_region(m.bytes.get() + 4096, 4096));
  void* x = a.allocate(4000);
  void* y = a.allocate(4000);
  ASSERT_NE(x, nullptr);
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(a.allocate(4000), nullptr);
  a.deallocate(x);
  a.deallocate(y);
  auto views = a.check();
  ASSERT_TRUE(views);
  ASSERT_EQ(views->size(), 2u);
  EXPECT_EQ((*views)[0].free_blocks.size(), 1u);
  EXPECT_EQ((*views)[1].free_blocks.size(), 1u);
}

}  // namespace
}  // namespace kivo::core
