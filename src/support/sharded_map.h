#pragma once
// ShardedMap<K, V>: a concurrent hash map made of independent shards, each an unordered_map
// behind its own reader-writer lock. Operations on keys of different shards never wait for each
// other; readers of one shard run together. The lock is SharedMutex unless `Lock` says
// otherwise: maps on the hot read paths take ReadMostlyLock (support/read_mostly_lock.h), whose
// readers write no line another core reads, at the price of about a kilobyte per shard and
// writers that scan every reader slot.
//
// Callbacks (`fn`, `make`, `pred`) run while their shard's lock is held: keep them short and never
// call back into the same map from inside one (any operation on the same shard deadlocks, and two
// callbacks of two threads that each reach for the other's shard deadlock too). Values that an
// operation takes out of the map (remove, replace, retain) are destroyed or returned only after the
// shard's lock is released, so a value whose destructor touches the map (an inode handle that
// evicts on release) is safe to drop.
//
// With ReadMostlyLock, a thread must never take a second shared hold on a shard it holds: a
// waiting writer would keep the second out and wait for the first.
//
// Made with a LockRank, the map's shard locks take their place in the lock order
// (support/lock_rank.h): each hold of a shard is checked as a lock of that rank.
//
// `for_each`, `retain` and `size` visit one shard at a time: they see each shard at some moment,
// not the whole map at one moment (weakly consistent).

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/mutex.h"

namespace kivo::support {

template <class K, class V, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>,
          class Lock = SharedMutex>
class ShardedMap {
 public:
  static constexpr std::size_t kDefaultShards = 64;

  // `shards` is rounded up to a power of two. `hash` lets the owner supply a keyed hasher.
  // Opts out: the shards are not shared with any other thread yet.
  explicit ShardedMap(std::size_t shards = kDefaultShards, Hash hash = Hash())
      : ShardedMap(LockRank::kNone, shards, std::move(hash)) {}
  explicit ShardedMap(LockRank rank, std::size_t shards = kDefaultShards,
                      Hash hash = Hash()) NO_THREAD_SAFETY_ANALYSIS
      : rank_(rank),
        hash_(std::move(hash)),
        shard_count_(std::bit_ceil(shards == 0 ? std::size_t{1} : shards)),
        shards_(std::make_unique<Shard[]>(shard_count_)) {
    for (std::size_t i = 0; i < shard_count_; ++i) shards_[i].map = Map(0, MapHash{hash_});
  }

  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  // Runs fn(const V&) under the shard's shared lock. Returns whether the key was present when fn
  // returns void, else std::optional of fn's result.
  template <class F>
  auto get(const K& key, F&& fn) const {
    const Hashed k = hashed(key);
    const Shard& s = shard_of(k);
    Ranked ranked(rank_);
    ReaderLock lk(s.mu);
    return visit(s.map, k, std::forward<F>(fn));
  }

  // get by a key of another type (a view of a string key) that the hash and the equality take as
  // it is: no K is made for the look. Only for maps whose KeyEqual is transparent.
  template <class Q, class F>
    requires(!std::is_same_v<Q, K> && requires { typename KeyEqual::is_transparent; })
  auto get(const Q& key, F&& fn) const {
    const HashedAs<Q> k{key, hash_(key)};
    const Shard& s = shards_[shard_index(k.hash)];
    Ranked ranked(rank_);
    ReaderLock lk(s.mu);
    return visit(s.map, k, std::forward<F>(fn));
  }

  // A copy of the value, taken under the shared lock.
  std::optional<V> get_cloned(const K& key) const {
    return get(key, [](const V& v) { return v; });
  }

  bool contains(const K& key) const {
    const Hashed k = hashed(key);
    const Shard& s = shard_of(k);
    Ranked ranked(rank_);
    ReaderLock lk(s.mu);
    return s.map.find(k) != s.map.end();
  }

  // Runs fn(V&) under the shard's exclusive lock; results as for `get`.
  template <class F>
  auto with_mut(const K& key, F&& fn) {
    const Hashed k = hashed(key);
    Shard& s = shard_of(k);
    Ranked ranked(rank_);
    WriterLock lk(s.mu);
    return visit(s.map, k, std::forward<F>(fn));
  }

  // Stores make() under `key` unless the key is present; make runs only when it is absent.
  // Returns whether this call inserted.
  template <class Make>
  bool insert_if_absent(K key, Make&& make) {
    return insert_if_absent(std::move(key), std::forward<Make>(make),
                            [](V&, bool inserted) { return inserted; });
  }

  // As above, then runs fn(V& entry, bool inserted) on the entry now stored (new or existing)
  // under the same exclusive hold, and returns fn's result. Lets racing callers agree on the one
  // value that won.
  template <class Make, class F>
  auto insert_if_absent(K key, Make&& make, F&& fn) {
    const Hashed k = hashed(key);  // `key` is moved into the map only after the look
    Shard& s = shard_of(k);
    Ranked ranked(rank_);
    WriterLock lk(s.mu);
    auto it = s.map.find(k);
    bool inserted = false;
    if (it == s.map.end()) {
      it = s.map.emplace(std::move(key), std::forward<Make>(make)()).first;
      inserted = true;
    }
    return std::forward<F>(fn)(it->second, inserted);
  }

  // Inserts or replaces; returns the value replaced, if any.
  std::optional<V> insert(K key, V value) {
    Shard& s = shard_of(hashed(key));
    Ranked ranked(rank_);
    WriterLock lk(s.mu);
    auto [it, inserted] = s.map.try_emplace(std::move(key), std::move(value));
    if (inserted) return std::nullopt;
    // try_emplace left `value` untouched when the key was present.
    std::optional<V> old(std::move(it->second));
    it->second = std::move(value);
    return old;
  }

  std::optional<V> remove(const K& key) {
    return remove_if(key, [](V&) { return true; });
  }

  // Runs pred(V&) under the shard's exclusive lock and removes the entry when it returns true, in
  // the same hold (so "decrement, and evict at zero" is one step). Returns the removed value.
  template <class Pred>
  std::optional<V> remove_if(const K& key, Pred&& pred) {
    const Hashed k = hashed(key);
    Shard& s = shard_of(k);
    Ranked ranked(rank_);
    WriterLock lk(s.mu);
    auto it = s.map.find(k);
    if (it == s.map.end() || !std::forward<Pred>(pred)(it->second)) return std::nullopt;
    std::optional<V> removed(std::move(it->second));
    s.map.erase(it);
    return removed;
  }

  // Entry count, summed shard by shard.
  std::size_t size() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < shard_count_; ++i) {
      Ranked ranked(rank_);
      ReaderLock lk(shards_[i].mu);
      n += shards_[i].map.size();
    }
    return n;
  }

  // Runs fn(const K&, const V&) for every entry, holding one shard's shared lock at a time.
  template <class F>
  void for_each(F&& fn) const {
    for (std::size_t i = 0; i < shard_count_; ++i) {
      Ranked ranked(rank_);
      ReaderLock lk(shards_[i].mu);
      for (const auto& [k, v] : shards_[i].map) fn(k, v);
    }
  }

  // Keeps the entries for which pred(const K&, V&) returns true and removes the others, holding
  // one shard's exclusive lock at a time. Returns the number removed.
  template <class Pred>
  std::size_t retain(Pred&& pred) {
    std::size_t removed_count = 0;
    std::vector<V> removed;
    for (std::size_t i = 0; i < shard_count_; ++i) {
      {
        Ranked ranked(rank_);
        WriterLock lk(shards_[i].mu);
        Map& map = shards_[i].map;
        for (auto it = map.begin(); it != map.end();) {
          if (pred(it->first, it->second)) {
            ++it;
          } else {
            removed.push_back(std::move(it->second));
            it = map.erase(it);
          }
        }
      }
      removed_count += removed.size();
      removed.clear();  // destroyed outside the shard's lock
    }
    return removed_count;
  }

 private:
  // A key with its hash, worked out once per operation: the shard is picked from it and the
  // shard's table finds the key by it, so a key (a whole path, for the string-keyed maps on the
  // lookup path) is hashed once, not once for each.
  template <class Q>
  struct HashedAs {
    const Q& key;
    std::size_t hash;
  };
  using Hashed = HashedAs<K>;
  struct MapHash {
    using is_transparent = void;
    Hash hash;
    std::size_t operator()(const K& k) const { return hash(k); }
    template <class Q>
    std::size_t operator()(const HashedAs<Q>& k) const {
      return k.hash;
    }
  };
  struct MapEqual {
    using is_transparent = void;
    [[no_unique_address]] KeyEqual equal;
    bool operator()(const K& a, const K& b) const { return equal(a, b); }
    template <class Q>
    bool operator()(const HashedAs<Q>& a, const K& b) const {
      return equal(a.key, b);
    }
    template <class Q>
    bool operator()(const K& a, const HashedAs<Q>& b) const {
      return equal(a, b.key);
    }
  };
  using Map = std::unordered_map<K, V, MapHash, MapEqual>;

  // Own cache line each, so that threads working on neighbouring shards do not contend.
  struct alignas(64) Shard {
    mutable Lock mu;
    Map map GUARDED_BY(mu);
  };

  template <class M, class Q, class F>
  static auto visit(M& map, const HashedAs<Q>& key, F&& fn) {
    auto it = map.find(key);
    using R = std::invoke_result_t<F, decltype((it->second))>;
    if constexpr (std::is_void_v<R>) {
      if (it == map.end()) return false;
      std::forward<F>(fn)(it->second);
      return true;
    } else {
      if (it == map.end()) return std::optional<R>();
      return std::optional<R>(std::forward<F>(fn)(it->second));
    }
  }

  Hashed hashed(const K& key) const { return Hashed{key, hash_(key)}; }
  std::size_t shard_index(std::size_t hash) const {
    // std::hash of an integer is the integer itself; mix so that the shard does not repeat the
    // bits that each shard's own table indexes by.
    std::uint64_t h = static_cast<std::uint64_t>(hash) * 0x9e3779b97f4a7c15ull;
    return static_cast<std::size_t>(h >> 32) & (shard_count_ - 1);
  }
  Shard& shard_of(const Hashed& key) { return shards_[shard_index(key.hash)]; }
  const Shard& shard_of(const Hashed& key) const { return shards_[shard_index(key.hash)]; }

  using Ranked = lock_rank_detail::RankScope;

  [[no_unique_address]] lock_rank_detail::Rank rank_;
  Hash hash_;
  std::size_t shard_count_;
  std::unique_ptr<Shard[]> shards_;
};

}  // namespace kivo::support
