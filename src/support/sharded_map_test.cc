/*
 * Exercises ShardedMap one operation at a time, then checks retain's count and the changes its
 * predicate makes. For both SharedMutex and ReadMostlyLock shards, it races insert_if_absent
 * calls, tallies concurrent inserts and removes, and scans while another thread mutates. The last
 * test shows that values taken out of a one-shard map are destroyed only after the lock is
 * released, since their destructors call remove on the same map.
 */
#include "support/sharded_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/read_mostly_lock.h"

namespace kivo::support {
namespace {

TEST(ShardedMapTest, SingleThreadedOperations) {
  ShardedMap<std::string, int> map;
  // With a void callback, get returns whether the key was present; "a" is still absent.
  EXPECT_FALSE(map.get("a", [](const int&) {}));
  EXPECT_EQ(map.insert("a", 1), std::nullopt);
  EXPECT_EQ(map.insert("a", 2), 1);  // replaces and hands back the old value
  EXPECT_TRUE(map.contains("a"));
  EXPECT_EQ(map.get("a", [](const int& v) { return v * 10; }), 20);
  // with_mut hands back the callback's result in an optional: the stored 2 becomes 3 and stays
  // stored.
  EXPECT_EQ(map.with_mut("a", [](int& v) { return ++v; }), 3);
  EXPECT_EQ(map.get_cloned("a"), 3);
  EXPECT_EQ(map.with_mut("missing", [](int& v) { return v; }), std::nullopt);

  int made = 0;
  auto make = [&] { return ++made * 100; };
  EXPECT_FALSE(map.insert_if_absent("a", make));
  EXPECT_EQ(made, 0);  // not called for a present key
  EXPECT_TRUE(map.insert_if_absent("b", make));
  EXPECT_EQ(map.get_cloned("b"), 100);
  EXPECT_EQ(map.size(), 2u);

  // The predicate lowers 100 to 99, which is not zero, so nothing is removed and nullopt comes
  // back, yet the decrement stays.
  EXPECT_EQ(map.remove_if("b", [](int& v) { return --v == 0; }), std::nullopt);
  EXPECT_EQ(map.get_cloned("b"), 99);  // the predicate's change stays
  EXPECT_EQ(map.remove_if("b", [](int&) { return true; }), 99);
  EXPECT_EQ(map.remove("a"), 3);
  EXPECT_EQ(map.remove("a"), std::nullopt);
  EXPECT_EQ(map.size(), 0u);
}

TEST(ShardedMapTest, RetainKeepsWhatThePredicateKeeps) {
  ShardedMap<int, int> map(4);
  for (int i = 0; i < 100; ++i) map.insert(i, i);
  // Of keys 0..99, the 34 multiples of 3 are kept and 66 removed; pred increments every value it
  // sees, so each kept value ends as k + 1.
  EXPECT_EQ(map.retain([](const int& k, int& v) { return ++v, k % 3 == 0; }), 66u);
  std::vector<int> seen;
  map.for_each([&](const int& k, const int& v) {
    EXPECT_EQ(v, k + 1);
    seen.push_back(k);
  });
  EXPECT_EQ(seen.size(), 34u);
  for (int k : seen) EXPECT_EQ(k % 3, 0);
}

// The concurrent cases run with both kinds of shard lock.
template <class Lock>
class ShardedMapLocks : public ::testing::Test {
 protected:
  using IntMap = ShardedMap<int, int, std::hash<int>, std::equal_to<int>, Lock>;
};
using ShardLocks = ::testing::Types<SharedMutex, ReadMostlyLock>;
TYPED_TEST_SUITE(ShardedMapLocks, ShardLocks);

TYPED_TEST(ShardedMapLocks, RacingInsertIfAbsentAgreeOnOneValue) {
  typename TestFixture::IntMap map;
  std::atomic<int> next{1}, inserted{0};
  std::vector<int> got(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // All eight threads insert key 7; only the winner's make runs, and each fn reads the stored
      // value under the same exclusive hold, so every got entry matches.
      got[t] = map.insert_if_absent(
          7, [&] { return next++; },
          [&](int& v, bool was_inserted) {
            inserted += was_inserted;
            return v;
          });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(inserted, 1);
  for (int v : got) EXPECT_EQ(v, got[0]);
}

TYPED_TEST(ShardedMapLocks, ConcurrentInsertsAndRemovesKeepACount) {
  typename TestFixture::IntMap map(8);
  constexpr int kThreads = 6, kPerThread = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Each thread owns its own key range, so no two threads ever touch the same key: thread t
        // uses t*3000 to t*3000+2999.
        int key = t * kPerThread + i;
        EXPECT_TRUE(map.insert_if_absent(key, [&] { return key; }));
        // After each odd i, the even key inserted just before is removed, leaving 1500 odd keys
        // per thread, 6 * 1500 = 9000 in all.
        if (i % 2 == 1) {
          EXPECT_EQ(map.remove(key - 1), key - 1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(map.size(), std::size_t{kThreads * kPerThread / 2});
  std::size_t odd = 0;
  map.for_each([&](const int& k, const int&) { odd += k % 2; });
  EXPECT_EQ(odd, std::size_t{kThreads * kPerThread / 2});
}

TYPED_TEST(ShardedMapLocks, ScansWhileAnotherThreadMutates) {
  typename TestFixture::IntMap map(4);
  std::atomic<bool> done{false};
  std::thread mutator([&] {
    for (int i = 0; i < 20000; ++i) {
      // All keys stay within 0..499, so any scan counts at most 500 entries however it interleaves
      // with the mutator.
      map.insert(i % 500, i);
      map.with_mut((i * 7) % 500, [](int& v) { ++v; });
      map.remove((i * 13) % 500);
    }
    done = true;
  });
  int rounds = 0;
  // The rounds == 0 test forces at least one scan even when the mutator finishes first.
  while (!done || rounds == 0) {
    std::size_t n = 0;
    map.for_each([&](const int&, const int&) { ++n; });
    EXPECT_LE(n, 500u);
    map.retain([](const int& k, int&) { return k % 50 != 0; });
    ++rounds;
  }
  mutator.join();
}

// A value whose destructor reaches back into the map that held it, as an inode handle does.
struct Reentrant {
  ShardedMap<int, Reentrant>* map = nullptr;
  int key = 0;
  Reentrant() = default;
  Reentrant(ShardedMap<int, Reentrant>* m, int k) : map(m), key(k) {}
  // A moved-from value gets a null map, so only its last owner reaches back into the map when
  // destroyed.
  Reentrant(Reentrant&& o) noexcept : map(std::exchange(o.map, nullptr)), key(o.key) {}
  Reentrant& operator=(Reentrant&& o) noexcept {
    map = std::exchange(o.map, nullptr);
    key = o.key;
    return *this;
  }
  ~Reentrant() {
    if (map != nullptr) map->remove(key + 1000);
  }
};

TEST(ShardedMapTest, RemovedValuesAreDroppedOutsideTheLock) {
  // With one shard, a destructor's remove needs the very lock the operation held, so destroying
  // the value under that lock would deadlock.
  ShardedMap<int, Reentrant> map(1);  // one shard: every key shares the lock
  // The argument temporary is moved from, so its own destructor does nothing.
  map.insert(1, Reentrant(&map, 1));
  map.insert(1001, Reentrant());
  // The old value moves out and is returned; its destructor runs after the write lock is released
  // and removes key 1001.
  map.insert(1, Reentrant(&map, 1));  // the replaced value removes 1001
  EXPECT_FALSE(map.contains(1001));

  map.insert(1002, Reentrant());
  map.insert(2, Reentrant(&map, 2));
  map.remove(2);
  EXPECT_FALSE(map.contains(1002));

  map.insert(1003, Reentrant());
  map.insert(3, Reentrant(&map, 3));
  map.retain([](const int& k, Reentrant&) { return k != 3; });
  EXPECT_FALSE(map.contains(1003));
  EXPECT_TRUE(map.contains(1));
  map.remove(1);  // no value may reach back into the map while it is destroyed
}

}  // namespace
}  // namespace kivo::support
