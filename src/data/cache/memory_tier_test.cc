#include "data/cache/memory_tier.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <thread>

namespace kivo::data::cache {
namespace {

struct StringHash {
  std::size_t operator()(const std::string& s) const { return std::hash<std::string>{}(s); }
};
using Tier = MemoryTier<std::string, int, StringHash>;

// One shard, so the order is exact; capacity 100, hot pool 90.
class MemoryTierTest : public ::testing::Test {
 protected:
  CacheInstruments instruments = CacheInstruments::make(nullptr, "t");
  Tier tier{1, 0.9, 100, instruments};
  std::vector<Tier::Evicted> evicted;

  void put(const std::string& key, std::uint64_t weight) {
    tier.insert(key, std::make_shared<const int>(static_cast<int>(weight)), weight, evicted);
  }
  std::vector<std::string> evicted_keys() {
    std::vector<std::string> keys;
    for (auto& e : evicted) keys.push_back(e.key);
    evicted.clear();
    return keys;
  }
};

TEST_F(MemoryTierTest, EvictsEntriesReadOnceBeforeEntriesReadAgain) {
  put("a", 30);
  put("b", 30);
  put("c", 30);
  ASSERT_NE(tier.get("a"), nullptr);  // a is now in the hot pool
  put("d", 30);
  EXPECT_EQ(evicted_keys(), std::vector<std::string>{"b"});
  put("e", 30);
  EXPECT_EQ(evicted_keys(), std::vector<std::string>{"c"});
  EXPECT_NE(tier.get("a"), nullptr);
  EXPECT_EQ(tier.usage(), 90u);
  EXPECT_EQ(tier.entry_count(), 3u);
}

TEST_F(MemoryTierTest, LargeNewEntryPushesOutHotEntriesToFit) {
  put("a", 60);
  ASSERT_NE(tier.get("a"), nullptr);
  put("big", 50);
  EXPECT_EQ(evicted_keys(), std::vector<std::string>{"a"});
  EXPECT_NE(tier.get("big"), nullptr);
  put("huge", 101);  // larger than the whole shard: never kept
  EXPECT_EQ(evicted_keys(), std::vector<std::string>{"huge"});
  EXPECT_NE(tier.get("big"), nullptr);
}

TEST_F(MemoryTierTest, HotPoolOverflowIsDemotedAndEvictedInOrder) {
  for (const char* k : {"a", "b", "c", "d"}) put(k, 25);
  for (const char* k : {"a", "b", "c", "d"}) ASSERT_NE(tier.get(k), nullptr);
  // Hot holds at most 90: a was demoted to cold when d was read.
  put("e", 25);
  EXPECT_EQ(evicted_keys(), std::vector<std::string>{"a"});
}

TEST_F(MemoryTierTest, ReplacingAValueUpdatesItsWeight) {
  put("a", 10);
  put("a", 70);
  EXPECT_EQ(tier.usage(), 70u);
  EXPECT_EQ(*tier.get("a"), 70);
  EXPECT_EQ(tier.entry_count(), 1u);
}

TEST_F(MemoryTierTest, ResizeDownEvictsOldestFirst) {
  for (const char* k : {"a", "b", "c", "d"}) put(k, 10);
  tier.resize(20, evicted);
  EXPECT_EQ(evicted_keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(tier.usage(), 20u);
  EXPECT_EQ(tier.capacity(), 20u);
  tier.resize(0, evicted);
  EXPECT_EQ(tier.entry_count(), 0u);
  put("z", 0);  // even weightless entries are not kept at capacity 0
  EXPECT_EQ(tier.entry_count(), 0u);
}

TEST_F(MemoryTierTest, AValueTooBigForTheTierDropsTheKeysOlderValue) {
  put("a", 10);
  put("a", 101);
  EXPECT_EQ(tier.get("a"), nullptr);
  EXPECT_EQ(tier.usage(), 0u);
  EXPECT_EQ(tier.entry_count(), 0u);
}

// Eight shards of 100: values up to the whole 800 are kept, and the tier stays within 800.
class OversizeTest : public ::testing::Test {
 protected:
  CacheInstruments instruments = CacheInstruments::make(nullptr, "t");
  Tier tier{8, 0.9, 800, instruments};
  std::vector<Tier::Evicted> evicted;

  void put(const std::string& key, std::uint64_t weight) {
    tier.insert(key, std::make_shared<const int>(static_cast<int>(weight)), weight, evicted);
  }
  bool was_evicted(const std::string& key) {
    for (auto& e : evicted) {
      if (e.key == key) return true;
    }
    return false;
  }
};

TEST_F(OversizeTest, AValueLargerThanAShardIsKeptWithinTheTiersCapacity) {
  put("big", 500);
  ASSERT_NE(tier.get("big"), nullptr);
  EXPECT_EQ(*tier.get("big"), 500);
  EXPECT_TRUE(tier.contains("big"));
  EXPECT_EQ(tier.usage(), 500u);
  for (int i = 0; i < 100; ++i) {
    put(std::to_string(i), 10);
    EXPECT_LE(tier.usage(), 800u);
  }
  EXPECT_NE(tier.get("big"), nullptr);
  EXPECT_EQ(tier.capacity(), 800u);
}

TEST_F(OversizeTest, OversizeValuesMakeRoomForEachOtherAndForTheKeysNewValue) {
  put("a", 500);
  put("b", 400);  // a was read less recently: it goes
  EXPECT_TRUE(was_evicted("a"));
  EXPECT_EQ(tier.get("a"), nullptr);
  EXPECT_NE(tier.get("b"), nullptr);
  put("b", 5);  // back to an ordinary value: the oversize copy goes
  EXPECT_EQ(*tier.get("b"), 5);
  EXPECT_EQ(tier.usage(), 5u);
  EXPECT_EQ(tier.entry_count(), 1u);
  put("b", 300);
  EXPECT_EQ(*tier.get("b"), 300);
  EXPECT_EQ(tier.usage(), 300u);
  EXPECT_EQ(tier.entry_count(), 1u);
}

TEST_F(OversizeTest, AnUnreadOversizeValueAgesOutAndResizeEvictsIt) {
  put("big", 400);
  // The shards turn over more than the whole capacity without "big" being read.
  for (int i = 0; i < 300; ++i) put(std::to_string(i), 10);
  EXPECT_TRUE(was_evicted("big"));
  EXPECT_FALSE(tier.contains("big"));
  EXPECT_LE(tier.usage(), 800u);

  evicted.clear();
  put("big", 400);
  tier.resize(300, evicted);
  EXPECT_TRUE(was_evicted("big"));
  EXPECT_LE(tier.usage(), 300u);
}

// An entry is handed over only when the tier holds its sole reference; the totals follow. Both
// kinds of entry: one within a shard, and one larger than a shard.
TEST_F(OversizeTest, TakeHandsOverOnlyAValueNoOneElseHolds) {
  for (const std::uint64_t weight : {30u, 500u}) {
    SCOPED_TRACE(weight);
    put("other", 20);
    put("k", weight);
    {
      Tier::Value held = tier.get("k");
      EXPECT_EQ(tier.take("k", evicted), nullptr);  // a reader still holds it: it stays
      EXPECT_EQ(*held, static_cast<int>(weight));
      EXPECT_TRUE(tier.contains("k"));
      EXPECT_EQ(tier.usage(), 20u + weight);
    }
    Tier::Value taken = tier.take("k", evicted);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(*taken, static_cast<int>(weight));
    EXPECT_EQ(taken.use_count(), 1);
    EXPECT_FALSE(tier.contains("k"));
    EXPECT_EQ(tier.usage(), 20u);
    EXPECT_EQ(tier.entry_count(), 1u);
    EXPECT_EQ(tier.take("k", evicted), nullptr);  // gone
    EXPECT_NE(tier.take("other", evicted), nullptr);
    EXPECT_EQ(tier.usage(), 0u);
  }
}

// A value larger than a shard that leaves the tier gives the shards back the share it held,
// whether it is replaced by a small one or taken.
TEST(OversizeShare, ReturnsToTheShardsWhenTheValueLeaves) {
  for (const bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "taken" : "replaced");
    CacheInstruments instruments = CacheInstruments::make(nullptr, "t");
    Tier tier(8, 0.9, 800, instruments);
    std::vector<Tier::Evicted> evicted;
    auto put = [&](const std::string& key, int weight) {
      tier.insert(key, std::make_shared<int>(weight), static_cast<std::uint64_t>(weight), evicted);
    };
    put("big", 500);
    if (taken) {
      ASSERT_NE(tier.take("big", evicted), nullptr);
    } else {
      put("big", 0);
    }
    for (int i = 0; i < 200; ++i) put(std::to_string(i), 4);
    // Without the share the shards hold at most 300.
    EXPECT_GT(tier.usage(), 600u);
    EXPECT_LE(tier.usage(), 800u);
  }
}

TEST(OversizeConcurrency, ThreadsMixingLargeAndSmallValuesKeepTheTotalsExact) {
  CacheInstruments instruments = CacheInstruments::make(nullptr, "t");
  Tier tier(8, 0.9, 8000, instruments);
  constexpr int kThreads = 8, kKeys = 24;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t + 1);
      std::vector<Tier::Evicted> evicted;
      for (int i = 0; i < 3000; ++i) {
        const std::string key = std::to_string(rng() % kKeys);
        const std::uint64_t weight = rng() % 4 == 0 ? 1001 + rng() % 3000 : rng() % 300;
        if (rng() % 3 == 0) {
          (void)tier.get(key);
        } else if (i % 1000 == 999) {
          tier.resize(4000 + rng() % 8000, evicted);
        } else {
          tier.insert(key, std::make_shared<const int>(static_cast<int>(weight)), weight, evicted);
        }
        evicted.clear();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Each key is held once, and the totals are those of what is held.
  std::uint64_t sum = 0;
  std::size_t held = 0;
  for (int k = 0; k < kKeys; ++k) {
    if (auto v = tier.get(std::to_string(k))) {
      sum += static_cast<std::uint64_t>(*v);
      ++held;
    }
  }
  EXPECT_EQ(tier.usage(), sum);
  EXPECT_EQ(tier.entry_count(), held);
  EXPECT_LE(tier.usage(), tier.capacity());
}

TEST(MemoryTierBookkeeping, WeightlessEntriesAreBoundedByTheCapacity) {
  CacheInstruments instruments = CacheInstruments::make(nullptr, "t");
  constexpr std::uint64_t kCapacity = 16 << 20;
  Tier tier(8, 0.9, kCapacity, instruments);
  std::vector<Tier::Evicted> evicted;
  for (int i = 0; i < 200000; ++i) {
    tier.insert(std::to_string(i), std::make_shared<const int>(i), i % 2, evicted);
    evicted.clear();
  }
  EXPECT_LE(tier.usage(), kCapacity);
  // A quarter of the capacity pays for the entries' bookkeeping.
  EXPECT_LT(tier.entry_count(), 200000u);
  EXPECT_GT(tier.entry_count(), 1000u);
  EXPECT_LE(tier.entry_count() * 100, kCapacity / 4);
}

TEST(MemoryTierShards, CapacitySplitsOverShardsAndAddsUp) {
  CacheInstruments instruments = CacheInstruments::make(nullptr, "t");
  Tier tier(8, 0.9, 1003, instruments);
  EXPECT_EQ(tier.capacity(), 1003u);
  std::vector<Tier::Evicted> evicted;
  for (int i = 0; i < 1000; ++i) {
    tier.insert(std::to_string(i), std::make_shared<const int>(i), 10, evicted);
  }
  EXPECT_LE(tier.usage(), 1003u);
  EXPECT_EQ(tier.usage() + 10 * evicted.size(), 10000u);
}

// Hashes that crowd keys together, so that probing runs are long and deletions shift entries
// across them: every key alike, three values, and a spread one.
template <std::size_t kDistinct>
struct CrowdingHash {
  std::size_t operator()(int k) const {
    std::size_t v = static_cast<std::size_t>(k);
    if constexpr (kDistinct != 0) v = k % kDistinct;
    return v * 0x9E3779B97F4A7C15ULL;
  }
};

// Random inserts, replacements and drops, checked against a map after each step.
template <class Hash>
void check_against_model(std::uint32_t seed) {
  using IntTier = MemoryTier<int, int, Hash>;
  CacheInstruments instruments = CacheInstruments::make(nullptr, "t");
  constexpr std::uint64_t kCapacity = 1 << 30;  // nothing is pushed out
  IntTier tier(1, 0.9, kCapacity, instruments);
  std::map<int, int> model;
  std::vector<typename IntTier::Evicted> evicted;
  std::mt19937 rng(seed);
  for (int step = 0; step < 4000; ++step) {
    const int key = static_cast<int>(rng() % 150);
    if (rng() % 3 == 0) {
      // Too heavy for the tier: drops the key's value.
      tier.insert(key, std::make_shared<const int>(-1), kCapacity + 1, evicted);
      model.erase(key);
    } else {
      tier.insert(key, std::make_shared<const int>(step), 1, evicted);
      model[key] = step;
    }
    ASSERT_EQ(tier.entry_count(), model.size()) << "step " << step;
    if (step % 37 != 0) continue;
    for (int k = 0; k < 150; ++k) {
      auto it = model.find(k);
      auto v = tier.get(k);
      ASSERT_EQ(v != nullptr, it != model.end()) << "key " << k << " step " << step;
      ASSERT_EQ(tier.contains(k), it != model.end());
      if (v) {
        ASSERT_EQ(*v, it->second) << "key " << k << " step " << step;
      }
    }
  }
}

TEST(MemoryTierIndex, FindsWhatWasInsertedAndNotWhatWasDroppedUnderAnyHashSpread) {
  check_against_model<CrowdingHash<1>>(1);
  check_against_model<CrowdingHash<3>>(2);
  check_against_model<CrowdingHash<0>>(3);
}

}  // namespace
}  // namespace kivo::data::cache
