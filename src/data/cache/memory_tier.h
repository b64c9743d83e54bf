#pragma once
// The memory tier of a hybrid cache: a fixed number of shards, each a hash map with its own lock,
// weighted by the caller's weigher, evicting least recently used entries.
//
// Each shard keeps two lists. A new entry joins the cold list; a hit moves an entry to the front
// of the hot list. The hot list may hold at most `high_priority_ratio` of the shard's capacity;
// what it pushes out goes to the front of the cold list. Eviction takes the cold list's tail
// first, then the hot list's, and the entry being inserted last, so a stream of entries read once
// (a prefetch walk) cannot push out entries that were read again, and a large new entry still
// gets in as long as it fits the shard at all.
//
// Thread-safe; one lock per shard, held only for the map and list updates.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "data/cache/metrics.h"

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

  Value get(const K& key) {
    const std::size_t h = Hash{}(key);
    Shard& s = shard(h);
    std::lock_guard lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return nullptr;
    Node& n = it->second;
    touch(s, n);
    return n.value;
  }

  // Inserts or replaces the value of `key`; entries pushed out are appended to `evicted` so the
  // caller can write them down after the shard lock is released.
  void insert(const K& key, Value value, std::uint64_t weight, std::vector<Evicted>& evicted) {
    Shard& s = shard(Hash{}(key));
    std::lock_guard lock(s.mu);
    if (weight > s.capacity || s.capacity == 0) {
      // Could never fit: pushing others out first would only empty the shard. An older value
      // of the key is superseded and goes too.
      auto old = s.map.find(key);
      if (old != s.map.end()) drop(s, old->second);
      evicted.push_back(Evicted{key, std::move(value)});
      return;
    }
    auto [it, fresh] = s.map.try_emplace(key);
    Node& n = it->second;
    if (fresh) {
      n.key = &it->first;
      n.value = std::move(value);
      n.weight = weight;
      s.cold.push_front(&n);
      s.cold_weight += weight;
      instruments_.memory_entries->increase(1);
      instruments_.memory_usage->increase(weight);
    } else {
      (n.hot ? s.hot_weight : s.cold_weight) -= n.weight;
      instruments_.memory_usage->decrease(n.weight);
      n.value = std::move(value);
      n.weight = weight;
      (n.hot ? s.hot_weight : s.cold_weight) += n.weight;
      instruments_.memory_usage->increase(weight);
      touch(s, n);
    }
    evict_over(s, &n, evicted);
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
      std::lock_guard lock(s.mu);
      total += s.map.size();
    }
    return total;
  }

  bool contains(const K& key) const {
    const Shard& s = shard(Hash{}(key));
    std::lock_guard lock(s.mu);
    return s.map.count(key) != 0;
  }

 private:
  struct Node {
    const K* key = nullptr;
    Value value;
    std::uint64_t weight = 0;
    bool hot = false;
    Node* prev = nullptr;
    Node* next = nullptr;
  };

  // Intrusive circular list with a sentinel; front = most recently used.
  struct List {
    Node head;
    List() { head.prev = head.next = &head; }
    List(const List&) = delete;
    bool empty() const { return head.next == &head; }
    Node* back() { return head.prev; }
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

  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<K, Node, Hash> map;  // guarded by mu; nodes never move
    List hot;                               // guarded by mu
    List cold;                              // guarded by mu
    std::uint64_t hot_weight = 0;           // guarded by mu
    std::uint64_t cold_weight = 0;          // guarded by mu
    std::uint64_t capacity = 0;             // guarded by mu
    std::uint64_t hot_capacity = 0;         // guarded by mu
  };

  Shard& shard(std::size_t h) { return shards_[index_of(h)]; }
  const Shard& shard(std::size_t h) const { return shards_[index_of(h)]; }
  std::size_t index_of(std::size_t h) const {
    // The maps use the low bits; spread the high ones over the shards.
    return static_cast<std::size_t>((std::uint64_t{h} * 0x9E3779B97F4A7C15ULL) >> 40) %
           shards_.size();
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

  void touch(Shard& s, Node& n) {
    List::unlink(&n);
    if (!n.hot) {
      n.hot = true;
      s.cold_weight -= n.weight;
      s.hot_weight += n.weight;
    }
    s.hot.push_front(&n);
    demote_overflow(s);
  }

  void demote_overflow(Shard& s) {
    while (s.hot_weight > s.hot_capacity && !s.hot.empty()) {
      Node* n = s.hot.back();
      List::unlink(n);
      n->hot = false;
      s.hot_weight -= n->weight;
      s.cold_weight += n->weight;
      s.cold.push_front(n);
    }
  }

  // The eviction order: cold tail, hot tail, then `keep` (the entry just written, which is at
  // the front of its list, so a list whose tail is `keep` holds nothing else).
  Node* victim(Shard& s, Node* keep) {
    if (!s.cold.empty() && s.cold.back() != keep) return s.cold.back();
    if (!s.hot.empty() && s.hot.back() != keep) return s.hot.back();
    return keep;
  }

  void evict_over(Shard& s, Node* keep, std::vector<Evicted>& evicted) {
    while (s.hot_weight + s.cold_weight > s.capacity || (s.capacity == 0 && !s.map.empty())) {
      Node* n = victim(s, keep);
      if (n == nullptr) break;
      if (n == keep) keep = nullptr;
      evicted.push_back(Evicted{*n->key, n->value});
      drop(s, *n);
    }
  }

  void drop(Shard& s, Node& n) {
    List::unlink(&n);
    (n.hot ? s.hot_weight : s.cold_weight) -= n.weight;
    instruments_.memory_usage->decrease(n.weight);
    instruments_.memory_entries->decrease(1);
    const K key = *n.key;  // n.key points into the node being erased
    s.map.erase(key);
  }

  std::vector<Shard> shards_;
  const double ratio_;
  CacheInstruments& instruments_;
};

}  // namespace kivo::data::cache
