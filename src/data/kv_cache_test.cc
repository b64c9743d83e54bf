#include "data/kv_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <string>
#include <thread>
#include <vector>

namespace kivo::data {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// A cache on a clock the test moves by hand.
class KvCacheTest : public ::testing::Test {
 protected:
  using Instant = KvCache<std::string>::Instant;

  std::shared_ptr<const std::string> value(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
  }

  Instant now_ = Instant() + seconds(1000);
  KvCache<std::string> cache_{seconds(300), [this] { return now_; }};
};

TEST_F(KvCacheTest, AnEntryLivesForExactlyItsLifetime) {
  EXPECT_EQ(cache_.get("acme"), nullptr);
  cache_.insert("acme", value("list"));
  ASSERT_NE(cache_.get("acme"), nullptr);
  EXPECT_EQ(*cache_.get("acme"), "list");

  now_ += seconds(300) - nanoseconds(1);
  ASSERT_NE(cache_.get("acme"), nullptr);
  now_ += nanoseconds(1);
  EXPECT_EQ(cache_.get("acme"), nullptr);
  // The expired entry was removed, not just hidden: turning the clock back does not revive it.
  now_ -= seconds(10);
  EXPECT_EQ(cache_.get("acme"), nullptr);
}

TEST_F(KvCacheTest, AClockBehindTheInsertCountsAsAgeZero) {
  cache_.insert("acme", value("list"));
  now_ -= seconds(500);
  EXPECT_NE(cache_.get("acme"), nullptr);
}

TEST_F(KvCacheTest, InsertingAgainReplacesTheValueAndRestartsItsLifetime) {
  cache_.insert("acme", value("old"));
  now_ += seconds(200);
  cache_.insert("acme", value("new"));
  now_ += seconds(200);
  const auto hit = cache_.get("acme");
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(*hit, "new");
  EXPECT_EQ(cache_.get("other"), nullptr);
}

TEST_F(KvCacheTest, AHandleOutlivesItsEntry) {
  cache_.insert("acme", value("list"));
  const auto held = cache_.get("acme");
  now_ += seconds(300);
  EXPECT_EQ(cache_.get("acme"), nullptr);
  cache_.insert("acme", value("next"));
  EXPECT_EQ(*held, "list");
}

TEST(KvCache, ConcurrentInsertsAndLookupsSeeWholeValues) {
  KvCache<std::string> cache(seconds(300));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string key = "org" + std::to_string(i % 16);
        cache.insert(key, std::make_shared<const std::string>(key + ":" + std::to_string(t)));
        if (auto hit = cache.get(key)) {
          EXPECT_EQ(hit->substr(0, key.size() + 1), key + ":");
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < 16; ++i) EXPECT_NE(cache.get("org" + std::to_string(i)), nullptr);
}

// Hashers made one after another, on one thread or on several, are keyed apart: one text hashes
// differently under each (the keys come from generators seeded per thread, not per hasher).
TEST(KeyedStringHashTest, EveryHasherHasItsOwnKey) {
  constexpr int kPerThread = 64;
  std::vector<std::size_t> hashes(4 * kPerThread);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&hashes, t] {
      for (int i = 0; i < kPerThread; ++i) hashes[t * kPerThread + i] = KeyedStringHash()("acme");
    });
  }
  for (std::thread& t : threads) t.join();
  std::sort(hashes.begin(), hashes.end());
  EXPECT_EQ(std::adjacent_find(hashes.begin(), hashes.end()), hashes.end());
}

// Keys come from outside: a text and the same with one bit flipped, anywhere in it, or with zero
// bytes added, hash apart, and one flip changes about half the bits of the hash.
TEST(KeyedStringHashTest, NearTextsHashFarApart) {
  const KeyedStringHash hash;
  std::size_t flips = 0;
  std::size_t changed_bits = 0;
  std::vector<std::size_t> zero_padded;
  std::string text;
  for (int length = 0; length <= 40; ++length) {
    zero_padded.push_back(hash(std::string(length, '\0')));
    const std::size_t base = hash(text);
    for (int at = 0; at < length; ++at) {
      for (int bit = 0; bit < 8; ++bit) {
        std::string flipped = text;
        flipped[at] = static_cast<char>(flipped[at] ^ (1 << bit));
        const int changed = std::popcount(static_cast<std::uint64_t>(hash(flipped) ^ base));
        EXPECT_GT(changed, 0) << "length " << length << " byte " << at << " bit " << bit;
        changed_bits += changed;
        ++flips;
      }
    }
    text += static_cast<char>('a' + length % 26);
  }
  const double mean = static_cast<double>(changed_bits) / static_cast<double>(flips);
  EXPECT_GT(mean, 28.0);
  EXPECT_LT(mean, 36.0);
  std::sort(zero_padded.begin(), zero_padded.end());
  EXPECT_EQ(std::adjacent_find(zero_padded.begin(), zero_padded.end()), zero_padded.end());
}

}  // namespace
}  // namespace kivo::data
