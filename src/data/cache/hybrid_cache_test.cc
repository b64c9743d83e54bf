/*
 * Drives HybridCache<Key, Bytes> only through its public calls. A shared helper builds memory-only
 * caches (empty directory) or disk-backed ones. Rebuilding over the same directory checks what the
 * disk tier keeps, and flipping bytes in a block file checks that damage reads as a miss. Many
 * threads racing get_or_fetch check that one fetch serves every caller and that a failure,
 * returned or thrown, is shared but not kept. The disk tests that open a cache each use a fresh
 * temporary directory.
 */
#include "data/cache/hybrid_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <fstream>
#include <thread>

#include "support/temp_dir_for_tests.h"

namespace kivo::data::cache {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Key = std::array<std::uint8_t, 20>;
using ByteCache = HybridCache<Key, Bytes>;

// The low byte of i goes first and the next byte last, so ids up to 65535 give distinct keys that
// differ at both ends, which the 20-byte key's hash reads; for i = 300, k[0] = 44 and k[19] = 1.
Key cache_key(int i) {
  Key k{};
  k[0] = static_cast<std::uint8_t>(i);
  k[19] = static_cast<std::uint8_t>(i >> 8);
  return k;
}

// Byte j is i + j/64, cut to 8 bits, so the content depends on both i and n and changes every 64
// bytes; i = 2, n = 200 gives 64 twos, 64 threes, 64 fours and 8 fives.
Bytes cache_bytes(int i, std::size_t n) {
  Bytes b(n);
  for (std::size_t j = 0; j < n; ++j) b[j] = static_cast<std::uint8_t>(i + j / 64);
  return b;
}

using TempDir = support::TempDirForTests;

// With an empty dir, o.disk stays unset and the cache has no disk tier. The weigher charges each
// entry its length, so memory_usage is the sum of the held values' sizes. A failed build records a
// test failure and returns null.
std::shared_ptr<ByteCache> build(const std::filesystem::path& dir, std::uint64_t memory,
                                 std::uint64_t disk,
                                 DiskCompression compression = DiskCompression::None,
                                 std::string name = "blobs") {
  ByteCache::Options o;
  o.name = std::move(name);
  o.memory_capacity = memory;
  o.weigher = [](const Key&, const Bytes& v) { return v.size(); };
  if (!dir.empty()) o.disk = DiskTierOptions{dir, disk, compression};
  auto built = ByteCache::build(std::move(o));
  EXPECT_TRUE(built.ok());
  return built.ok() ? std::move(built).value() : nullptr;
}

// Flips one byte of the first block file at `offset`.
void damage(const std::filesystem::path& dir, std::streamoff offset) {
  // XOR with the nonzero 0x5a always changes the byte. The file is opened without truncation, and
  // the put position is set again because get moved past the byte.
  std::fstream f(dir / "block_0.dat", std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(offset);
  char c = static_cast<char>(f.get());
  f.seekp(offset);
  f.put(static_cast<char>(c ^ 0x5a));
}

TEST(HybridCache, MemoryOnlyHitAndMiss) {
  auto cache = build({}, 1 << 20, 0);
  EXPECT_EQ(cache->get(cache_key(1)), nullptr);
  cache->insert(cache_key(1), cache_bytes(1, 100));
  ASSERT_NE(cache->get(cache_key(1)), nullptr);
  EXPECT_EQ(*cache->get(cache_key(1)), cache_bytes(1, 100));
  EXPECT_EQ(cache->memory_usage(), 100u);
  EXPECT_EQ(cache->disk(), nullptr);
}

// Repeated for each compression mode. The inner scope destroys the first cache before the rebuild,
// so the second cache sees only what reached disk; memory_entries of 0 confirms that nothing
// carried over in memory.
TEST(HybridCache, DiskTierSurvivesARebuildOverTheSameDirectory) {
  for (DiskCompression c : {DiskCompression::None, DiskCompression::Zstd, DiskCompression::Lz4}) {
    TempDir dir;
    {
      auto cache = build(dir.path(), 1 << 20, 8 << 20, c);
      for (int i = 0; i < 20; ++i) cache->insert(cache_key(i), cache_bytes(i, 5000 + i));
      cache->insert(cache_key(3), cache_bytes(99, 10));  // a later value of the same key wins
    }
    auto cache = build(dir.path(), 1 << 20, 8 << 20, c);
    EXPECT_EQ(cache->memory_entries(), 0u);
    for (int i = 0; i < 20; ++i) {
      auto v = cache->get(cache_key(i));
      ASSERT_NE(v, nullptr) << i;
      EXPECT_EQ(*v, i == 3 ? cache_bytes(99, 10) : cache_bytes(i, 5000 + i)) << i;
    }
    EXPECT_TRUE(cache->in_memory(cache_key(5)));  // a disk hit comes back into memory
  }
}

// With a memory capacity of 0, the value is kept only on disk. A file under 10000 bytes for 100000
// repeated bytes shows that it was stored compressed.
TEST(HybridCache, CompressionStoresFewerBytes) {
  for (DiskCompression c : {DiskCompression::Zstd, DiskCompression::Lz4}) {
    TempDir dir;
    { build(dir.path(), 0, 8 << 20, c)->insert(cache_key(1), Bytes(100000, 'x')); }
    // Reopening trims the zeroed space ahead of the entries: the file ends after the last one.
    auto cache = build(dir.path(), 0, 8 << 20, c);
    EXPECT_LT(std::filesystem::file_size(dir.path() / "block_0.dat"), 10000u);
    ASSERT_NE(cache->get(cache_key(1)), nullptr);
    EXPECT_EQ(*cache->get(cache_key(1)), Bytes(100000, 'x'));
  }
}

// The three offsets fall in the block header, the first entry's header and the first value. Key 1
// must miss in every case; key 2 is checked only when the value was hit.
TEST(HybridCache, DamagedEntryReadsAsMissAndOthersSurvive) {
  // Offsets: block header 64, entry header 32, key 20, padding; the first value starts at 128.
  for (std::streamoff offset : {64 + 4, 64 + 32 + 3, 128 + 777}) {
    TempDir dir;
    {
      auto cache = build(dir.path(), 0, 8 << 20);
      cache->insert(cache_key(1), cache_bytes(1, 4000));
      cache->insert(cache_key(2), cache_bytes(2, 4000));
    }
    damage(dir.path(), offset);
    auto cache = build(dir.path(), 0, 8 << 20);
    EXPECT_EQ(cache->get(cache_key(1)), nullptr) << offset;
    auto second = cache->get(cache_key(2));
    // A damaged header ends the block's recovery; a damaged value loses that entry only.
    if (offset == 128 + 777) {
      ASSERT_NE(second, nullptr);
      EXPECT_EQ(*second, cache_bytes(2, 4000));
    }
  }
}

// The damage comes after the insert, with no memory to answer the get, so the disk tier must check
// the stored bytes when reading, not only when opening.
TEST(HybridCache, DamageWhileOpenReadsAsMiss) {
  TempDir dir;
  auto cache = build(dir.path(), 0, 8 << 20);
  cache->insert(cache_key(1), cache_bytes(1, 4000));
  damage(dir.path(), 128 + 10);
  EXPECT_EQ(cache->get(cache_key(1)), nullptr);
}

// The name reaches DiskStoreOptions; a cache named "blobs" must not return an entry that "trees"
// wrote under the same key in the same directory.
TEST(HybridCache, AnotherCachesFilesReadAsMisses) {
  TempDir dir;
  { build(dir.path(), 0, 8 << 20, DiskCompression::None, "trees")->insert(cache_key(1), Bytes(9)); }
  auto blobs = build(dir.path(), 0, 8 << 20, DiskCompression::None, "blobs");
  EXPECT_EQ(blobs->get(cache_key(1)), nullptr);
}

// 50 entries of 1000 bytes against 10000 bytes of memory: at most 10 stay, so at least 40 can be
// found only because write_back put them on disk.
TEST(HybridCache, EntriesLeavingMemoryAreReadFromDisk) {
  TempDir dir;
  auto cache = build(dir.path(), 10000, 8 << 20);
  for (int i = 0; i < 50; ++i) cache->insert(cache_key(i), cache_bytes(i, 1000));
  EXPECT_LE(cache->memory_usage(), 10000u);
  for (int i = 0; i < 50; ++i) {
    auto v = cache->get(cache_key(i));
    ASSERT_NE(v, nullptr) << i;
    EXPECT_EQ(*v, cache_bytes(i, 1000));
  }
}

// 40 MiB of 1 MiB values go into a 32 MiB ring with no memory tier. The oldest key must be gone,
// the newest readable, and the summed file sizes within capacity.
TEST(HybridCache, DiskRingDropsOldestBlockAndStaysWithinCapacity) {
  TempDir dir;
  const std::uint64_t capacity = 32 << 20;  // four blocks of 8 MiB
  auto cache = build(dir.path(), 0, capacity);
  ASSERT_EQ(cache->disk()->block_count(), 4u);
  for (int i = 0; i < 40; ++i) cache->insert(cache_key(i), cache_bytes(i, 1 << 20));
  std::uint64_t total = 0;
  for (auto& f : std::filesystem::directory_iterator(dir.path())) total += f.file_size();
  EXPECT_LE(total, capacity);
  EXPECT_EQ(cache->get(cache_key(0)), nullptr);
  ASSERT_NE(cache->get(cache_key(39)), nullptr);
  EXPECT_EQ(*cache->get(cache_key(39)), cache_bytes(39, 1 << 20));
  EXPECT_GE(cache->disk()->entry_count(), 21u);
}

// Writers on 8 threads spread entries over several of a block's zeroed regions at once: laying
// out the next region must never zero an entry already written, in this run or the next.
TEST(HybridCache, ConcurrentWritersAcrossRegionsKeepEveryEntry) {
  TempDir dir;
  // The 64 sizes run from 90000 to 152811 bytes, all distinct, so entries end at uneven offsets
  // across region boundaries. They total 7769952 bytes, which fits in 16 MiB, so no entry may be
  // lost to capacity.
  constexpr int kThreads = 8, kEach = 8;
  auto size_of = [](int i) { return std::size_t{90000} + 997 * static_cast<std::size_t>(i); };
  {
    auto cache = build(dir.path(), 0, 16 << 20);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int j = 0; j < kEach; ++j) {
          const int i = t * kEach + j;
          cache->insert(cache_key(i), cache_bytes(i, size_of(i)));
        }
      });
    }
    for (auto& th : threads) th.join();
    for (int i = 0; i < kThreads * kEach; ++i) {
      auto v = cache->get(cache_key(i));
      ASSERT_NE(v, nullptr) << i;
      EXPECT_EQ(*v, cache_bytes(i, size_of(i))) << i;
    }
  }
  // Built only after the first cache is destroyed, so every entry must also come back through
  // reopening.
  auto reopened = build(dir.path(), 0, 16 << 20);
  for (int i = 0; i < kThreads * kEach; ++i) {
    auto v = reopened->get(cache_key(i));
    ASSERT_NE(v, nullptr) << i;
    EXPECT_EQ(*v, cache_bytes(i, size_of(i))) << i;
  }
}

// Ten 100-byte entries fill 1000 exactly; shrinking to 300 must evict down to at most three. With
// no disk tier, the evicted ones are simply dropped.
TEST(HybridCache, ResizeChangesMemoryCapacityOnly) {
  auto cache = build({}, 1000, 0);
  for (int i = 0; i < 10; ++i) cache->insert(cache_key(i), cache_bytes(i, 100));
  ASSERT_TRUE(cache->resize(300).ok());
  EXPECT_EQ(cache->memory_capacity(), 300u);
  EXPECT_LE(cache->memory_usage(), 300u);
}

// The barrier releases all 32 callers together. The results are compared as pointers: waiters get
// the leader's shared Value, and later callers get the same pointer from memory, so all hold one
// object.
TEST(HybridCache, SingleFlightCallsTheFetchOnceFor32Callers) {
  auto cache = build({}, 1 << 20, 0);
  constexpr int kCallers = 32;
  std::atomic<int> calls{0};
  std::barrier start(kCallers);
  std::vector<ByteCache::Value> results(kCallers);
  std::vector<std::thread> threads;
  for (int t = 0; t < kCallers; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      auto r = cache->get_or_fetch<std::string>(
          cache_key(7), [&]() -> support::Result<Bytes, std::string> {
            ++calls;
            // Hold the fetch so the other callers find it in flight.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return cache_bytes(7, 10);
          });
      ASSERT_TRUE(r.ok());
      results[t] = r.value();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(calls.load(), 1);
  for (auto& r : results) EXPECT_EQ(r, results[0]);
}

// E is std::string, as the leader stored it, so waiters return the shared error instead of
// retrying. `arrived` counts callers before they enter get_or_fetch, which lets the fetch wait for
// them.
TEST(HybridCache, ConcurrentCallersShareAFailure) {
  auto cache = build({}, 1 << 20, 0);
  constexpr int kCallers = 8;
  std::atomic<int> calls{0};
  std::barrier start(kCallers);
  std::atomic<int> failures{0};
  std::atomic<int> arrived{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kCallers; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      ++arrived;
      auto r = cache->get_or_fetch<std::string>(
          cache_key(9), [&]() -> support::Result<Bytes, std::string> {
            ++calls;
            // A failure is not kept, so a caller that came after it would fetch again: hold the
            // fetch until every caller is at the cache's door, then a little longer for the last
            // ones to step in, however slowly a loaded machine schedules them.
            while (arrived.load() < kCallers) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return support::err(std::string("unavailable"));
          });
      if (!r.ok() && r.error() == "unavailable") ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), kCallers);
  EXPECT_EQ(calls.load(), 1);
}

// After the first fetch, the four later calls must be memory hits even though the value is larger
// than a shard's share, and the 9 MiB must stay counted in memory_usage.
TEST(HybridCache, AValueLargerThanAShardIsFetchedOnce) {
  // Whole blobs are cached and ranges cut from them: reading a large file in chunks must not
  // fetch the whole blob once per chunk.
  auto cache = build({}, 64 << 20, 0);  // eight shards of 8 MiB
  int calls = 0;
  for (int i = 0; i < 5; ++i) {
    auto r = cache->get_or_fetch<std::string>(cache_key(1),
                                              [&]() -> support::Result<Bytes, std::string> {
                                                ++calls;
                                                return cache_bytes(1, 9 << 20);
                                              });
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value()->size(), 9u << 20);
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(cache->memory_usage(), 9u << 20);
}

// The leader rethrows its own exception, and the waiters rethrow the stored exception_ptr. The
// final call succeeds because Finish erased the flight and nothing was inserted.
TEST(HybridCache, ConcurrentCallersShareAThrownFailure) {
  auto cache = build({}, 1 << 20, 0);
  constexpr int kCallers = 8;
  std::atomic<int> calls{0};
  std::atomic<int> arrived{0};
  std::atomic<int> thrown{0};
  std::barrier start(kCallers);
  std::vector<std::thread> threads;
  for (int t = 0; t < kCallers; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      ++arrived;
      try {
        (void)cache->get_or_fetch<std::string>(
            cache_key(9), [&]() -> support::Result<Bytes, std::string> {
              ++calls;
              while (arrived.load() < kCallers) std::this_thread::yield();
              std::this_thread::sleep_for(std::chrono::milliseconds(100));
              throw std::runtime_error("lost");
            });
      } catch (const std::runtime_error& e) {
        if (std::string(e.what()) == "lost") ++thrown;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(thrown.load(), kCallers);
  EXPECT_EQ(calls.load(), 1);
  // Not kept: the next caller fetches again.
  auto next = cache->get_or_fetch<std::string>(
      cache_key(9), [&]() -> support::Result<Bytes, std::string> { return cache_bytes(9, 3); });
  ASSERT_TRUE(next.ok());
}

// calls counts only the failing fetch, so a value of 1 shows that the second call found no kept
// error and ran its own fetch.
TEST(HybridCache, FailedFetchIsNotCached) {
  auto cache = build({}, 1 << 20, 0);
  std::atomic<int> calls{0};
  auto failing = [&]() -> support::Result<Bytes, std::string> {
    ++calls;
    return support::err(std::string("boom"));
  };
  auto first = cache->get_or_fetch<std::string>(cache_key(1), failing);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "boom");
  auto second = cache->get_or_fetch<std::string>(
      cache_key(1), [&]() -> support::Result<Bytes, std::string> { return cache_bytes(1, 3); });
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second.value(), cache_bytes(1, 3));
  EXPECT_EQ(calls.load(), 1);
}

// The directory does not exist, so DiskStore::open fails and build returns that error, whose
// message names the path, instead of a cache.
TEST(HybridCache, DiskDirectoryThatCannotBeOpenedFailsTheBuild) {
  ByteCache::Options o;
  o.name = "blobs";
  o.weigher = [](const Key&, const Bytes& v) { return v.size(); };
  o.disk = DiskTierOptions{"/nonexistent-kivo-dir/blobs", 8 << 20, DiskCompression::None};
  auto built = ByteCache::build(std::move(o));
  ASSERT_FALSE(built.ok());
  EXPECT_NE(built.error().message.find("/nonexistent-kivo-dir/blobs"), std::string::npos);
}

TEST(HybridCache, BuildErrorDebugFormQuotesLikeEveryOther) {
  EXPECT_EQ(debug_string(CacheError{"bad \"dir\"\x1b"}),
            "CacheError { message: \"bad \\\"dir\\\"\\u{1b}\" }");
  EXPECT_EQ(debug_string(CacheError{"x"}, true), "CacheError {\n    message: \"x\",\n}");
}

}  // namespace
}  // namespace kivo::data::cache
