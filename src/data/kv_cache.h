#pragma once
// KvCache: a concurrent map from text keys to shared values, each of which expires a fixed time
// after it was stored. An expired entry is removed by the first look-up that finds it; there is
// no size limit and no other eviction. The data layer keeps each organisation's repository list
// in one, so that organisation listings do not page through the REST API every time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/sharded_map.h"

namespace kivo::data {

// A fresh random key for a keyed hash: drawn from a generator that the system's random source
// seeds once per thread, since hashers are made with every map (and every map's shard) and
// opening the random source for each was a cost of making them.
std::uint64_t random_hash_key();

// A string hash keyed with a random value chosen when the hasher is made, so that which keys
// share a shard differs from map to map.
class KeyedStringHash {
 public:
  KeyedStringHash();
  std::size_t operator()(std::string_view text) const;

 private:
  std::uint64_t key_;
  std::uint64_t factor_;  // odd
};

template <class V>
class KvCache {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  // The monotonic clock; tests inject their own.
  using Clock = std::function<Instant()>;

  explicit KvCache(std::chrono::nanoseconds lifetime, Clock clock = &std::chrono::steady_clock::now)
      : map_(support::ShardedMap<std::string, Entry, KeyedStringHash>::kDefaultShards,
             KeyedStringHash()),
        lifetime_(lifetime),
        clock_(std::move(clock)) {}

  // The stored value while it is younger than the lifetime; an expired entry is removed (whatever
  // is stored under the key by then) and reads as absent. The handle stays valid after the entry
  // goes.
  std::shared_ptr<const V> get(std::string_view key) {
    const std::string owned(key);
    bool expired = false;
    std::shared_ptr<const V> value;
    map_.get(owned, [&](const Entry& entry) {
      const Instant now = clock_();
      const auto age =
          now > entry.inserted_at ? now - entry.inserted_at : Instant::duration::zero();
      if (age < lifetime_) {
        value = entry.value;
      } else {
        expired = true;
      }
    });
    if (expired) map_.remove(owned);
    return value;
  }

  // Stores `value` under `key` now, replacing any entry (and restarting its lifetime).
  void insert(std::string key, std::shared_ptr<const V> value) {
    map_.insert(std::move(key), Entry{std::move(value), clock_()});
  }

 private:
  struct Entry {
    std::shared_ptr<const V> value;
    Instant inserted_at;
  };

  support::ShardedMap<std::string, Entry, KeyedStringHash> map_;
  const std::chrono::nanoseconds lifetime_;
  const Clock clock_;
};

}  // namespace kivo::data
