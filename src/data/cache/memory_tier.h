#pragma once
// The memory tier of a hybrid cache: a fixed number of shards, each with its own capacity and
// recency lists, weighted by the caller's weigher, evicting least recently used entries first.
//
// Each shard keeps two lists. A new entry joins the cold list; an entry that was read again is
// moved to the front of the hot list. The hot list may hold at most `high_priority_ratio` of the
// shard's capacity; what it pushes out goes to the front of the cold list. Eviction takes the cold
// list's tail first, then the hot list's, and the entry being inserted last, so a stream of
// entries read once (a prefetch walk) cannot push out entries that were read again, and a large
// new entry still gets in as long as it fits the shard at all.
//
// Reads do not reorder the lists: a hit only marks its entry, and the mark is acted on when the
// entry reaches a list's tail (it then moves to the hot front instead of leaving). So a hit takes
// only a shared hold on one of the shard's map stripes (a ReadMostlyLock, whose readers write no
// shared line) and scales over threads; the order that results is the one an eager move on every
// hit would give at the moment anything is evicted.
//
// Thread-safe. Lock order: a shard's list lock, then one of its stripe locks.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "data/cache/metrics.h"
#include "data/cache/read_mostly_lock.h"

namespace kivo::data::cache {

template <class K, class V, class Hash>
class MemoryTier {
 public:
  using Value = std::shared_ptr<const V>;
  struct Evicted {
    K key;
    Value value;
  };

  // `instruments` must outlive the tier.
  MemoryTier(std::size_t shards, double high_priority_ratio, std::uint64_t capacity,
             CacheInstruments& instruments)
      : shards_(std::max<std::size_t>(shards, 1)),
        ratio_(std::clamp(high_priority_ratio, 0.0, 1.0)),
        instruments_(instruments) {
    set_capacities(capacity);
  }

  Value get(const K& key) const {
    const std::size_t h = Hash{}(key);
    const Stripe& st = stripe(h);
    std::shared_lock lock(st.mu);
    auto it = st.map.find(key);
    if (it == st.map.end()) return nullptr;
    const Node& n = it->second;
    // Test first: most hits find the mark set and write nothing.
    if (!n.referenced.load(std::memory_order_relaxed)) {
      n.referenced.store(true, std::memory_order_relaxed);
    }
    return n.value;
  }

  // Inserts or replaces the value of `key`; entries pushed out are appended to `evicted` so the
  // caller can write them down after the locks are released.
  void insert(const K& key, Value value, std::uint64_t weight, std::vector<Evicted>& evicted) {
    const std::size_t h = Hash{}(key);
    Shard& s = shard(h);
    Stripe& st = stripe(h);
    std::lock_guard list_lock(s.mu);
    if (weight > s.capacity || s.capacity == 0) {
      // Could never fit: pushing others out first would only empty the shard. An older value
      // of the key is superseded and goes too.
      std::unique_lock lock(st.mu);
      auto old = st.map.find(key);
      if (old != st.map.end()) drop(s, st, old->second, lock);
      evicted.push_back(Evicted{key, std::move(value)});
      return;
    }
    Node* n;
    bool fresh;
    {
      std::unique_lock lock(st.mu);
      auto [it, inserted] = st.map.try_emplace(key);
      n = &it->second;
      fresh = inserted;
      if (fresh) n->key = &it->first;
      if (!fresh) {
        (n->hot ? s.hot_weight : s.cold_weight) -= n->weight;
        instruments_.memory_usage->decrease(n->weight);
        n->referenced.store(true, std::memory_order_relaxed);
      }
      n->value = std::move(value);
      n->weight = weight;
    }
    if (fresh) {
      s.cold.push_front(n);
      s.cold_weight += weight;
      ++s.count;
      instruments_.memory_entries->increase(1);
    } else {
      (n->hot ? s.hot_weight : s.cold_weight) += weight;
    }
    instruments_.memory_usage->increase(weight);
    demote_overflow(s);
    evict_over(s, n, evicted);
  }

  void resize(std::uint64_t capacity, std::vector<Evicted>& evicted) {
    set_capacities(capacity);
    for (Shard& s : shards_) {
      std::lock_guard lock(s.mu);
      demote_overflow(s);
      evict_over(s, nullptr, evicted);
    }
  }

  std::uint64_t usage() const {
    std::uint64_t total = 0;
    for (const Shard& s : shards_) {
      std::lock_guard lock(s.mu);
      total += s.hot_weight + s.cold_weight;
    }
    return total;
  }

  std::uint64_t capacity() const {
    std::uint64_t total = 0;
    for (const Shard& s : shards_) {
      std::lock_guard lock(s.mu);
      total += s.capacity;
    }
    return total;
  }

  std::size_t entry_count() const {
    std::size_t total = 0;
    for (const Shard& s : shards_) {
      for (const Stripe& st : s.stripes) {
        std::shared_lock lock(st.mu);
        total += st.map.size();
      }
    }
    return total;
  }

  bool contains(const K& key) const {
    const Stripe& st = stripe(Hash{}(key));
    std::shared_lock lock(st.mu);
    return st.map.count(key) != 0;
  }

 private:
  static constexpr std::size_t kStripes = 4;

  struct Node {
    const K* key = nullptr;
    Value value;                                  // written under the stripe's exclusive lock
    std::uint64_t weight = 0;                     // shard list lock
    bool hot = false;                             // shard list lock
    Node* prev = nullptr;                         // shard list lock
    Node* next = nullptr;                         // shard list lock
    mutable std::atomic<bool> referenced{false};  // read since it last reached a tail
  };

  // Intrusive circular list with a sentinel; front = most recently used.
  struct List {
    Node head;
    List() { head.prev = head.next = &head; }
    List(const List&) = delete;
    bool empty() const { return head.next == &head; }
    Node* back() { return head.prev; }
    bool is_head(const Node* n) const { return n == &head; }
    void push_front(Node* n) {
      n->next = head.next;
      n->prev = &head;
      head.next->prev = n;
      head.next = n;
    }
    static void unlink(Node* n) {
      n->prev->next = n->next;
      n->next->prev = n->prev;
    }
  };

  struct alignas(64) Stripe {
    mutable ReadMostlyLock mu;
    std::unordered_map<K, Node, Hash> map;  // guarded by mu; nodes never move
  };

  struct Shard {
    mutable std::mutex mu;
    List hot;                        // guarded by mu
    List cold;                       // guarded by mu
    std::uint64_t hot_weight = 0;    // guarded by mu
    std::uint64_t cold_weight = 0;   // guarded by mu
    std::uint64_t capacity = 0;      // guarded by mu
    std::uint64_t hot_capacity = 0;  // guarded by mu
    std::size_t count = 0;           // guarded by mu
    std::array<Stripe, kStripes> stripes;
  };

  // The shard and the stripe come from different bits of the hash; the maps use the low ones.
  std::size_t shard_index(std::size_t h) const {
    return static_cast<std::size_t>((std::uint64_t{h} * 0x9E3779B97F4A7C15ULL) >> 40) %
           shards_.size();
  }
  Shard& shard(std::size_t h) { return shards_[shard_index(h)]; }
  const Stripe& stripe(std::size_t h) const {
    return shards_[shard_index(h)].stripes[(std::uint64_t{h} * 0xC2B2AE3D27D4EB4FULL) >> 62];
  }
  Stripe& stripe(std::size_t h) {
    return shards_[shard_index(h)].stripes[(std::uint64_t{h} * 0xC2B2AE3D27D4EB4FULL) >> 62];
  }

  void set_capacities(std::uint64_t capacity) {
    const std::uint64_t n = shards_.size();
    for (std::size_t i = 0; i < shards_.size(); ++i) {
      Shard& s = shards_[i];
      std::lock_guard lock(s.mu);
      s.capacity = capacity / n + (i < capacity % n ? 1 : 0);
      s.hot_capacity = static_cast<std::uint64_t>(static_cast<double>(s.capacity) * ratio_);
    }
  }

  // Moves a node that was read again to the hot front, clearing its mark.
  void promote(Shard& s, Node* n) {
    List::unlink(n);
    n->referenced.store(false, std::memory_order_relaxed);
    if (!n->hot) {
      n->hot = true;
      s.cold_weight -= n->weight;
      s.hot_weight += n->weight;
    }
    s.hot.push_front(n);
  }

  void demote_overflow(Shard& s) {
    std::size_t moves = 0;
    while (s.hot_weight > s.hot_capacity && !s.hot.empty()) {
      Node* n = s.hot.back();
      if (n->referenced.load(std::memory_order_relaxed) && n != s.hot.head.next &&
          moves++ < s.count) {
        promote(s, n);
        continue;
      }
      List::unlink(n);
      n->referenced.store(false, std::memory_order_relaxed);
      n->hot = false;
      s.hot_weight -= n->weight;
      s.cold_weight += n->weight;
      s.cold.push_front(n);
    }
  }

  // The next entry to leave: the cold list's tail, then the hot list's, never `keep` (the entry
  // just written) while anything else is left. Marked entries met on the way get their move to
  // the hot front now; readers may mark entries meanwhile, so the moves are bounded.
  Node* victim(Shard& s, Node* keep) {
    std::size_t moves = 0;
    for (List* list : {&s.cold, &s.hot}) {
      for (Node* n = list->back(); !list->is_head(n);) {
        Node* prev = n->prev;
        if (n == keep) {
          n = prev;
          continue;
        }
        if (list == &s.cold && n->referenced.load(std::memory_order_relaxed) && moves++ < s.count) {
          promote(s, n);
          demote_overflow(s);
          n = s.cold.back();  // demotion may have put entries behind us
          continue;
        }
        return n;
      }
    }
    return keep;
  }

  void evict_over(Shard& s, Node* keep, std::vector<Evicted>& evicted) {
    while (s.hot_weight + s.cold_weight > s.capacity || (s.capacity == 0 && s.count != 0)) {
      Node* n = victim(s, keep);
      if (n == nullptr) break;
      if (n == keep) keep = nullptr;
      Stripe& st = stripe(Hash{}(*n->key));
      std::unique_lock lock(st.mu);
      evicted.push_back(Evicted{*n->key, n->value});
      drop(s, st, *n, lock);
    }
  }

  // Removes a node; the shard's list lock and the stripe's exclusive lock are held.
  void drop(Shard& s, Stripe& st, Node& n, std::unique_lock<ReadMostlyLock>&) {
    List::unlink(&n);
    (n.hot ? s.hot_weight : s.cold_weight) -= n.weight;
    --s.count;
    instruments_.memory_usage->decrease(n.weight);
    instruments_.memory_entries->decrease(1);
    const K key = *n.key;  // n.key points into the node being erased
    st.map.erase(key);
  }

  std::vector<Shard> shards_;
  const double ratio_;
  CacheInstruments& instruments_;
};

}  // namespace kivo::data::cache
