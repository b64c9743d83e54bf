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
// A value heavier than one shard (but not than the whole tier) is kept in the oversize slot,
// whose weight is taken from the shards' capacities while it is held, so the tier as a whole
// stays within its capacity. Oversize entries leave, least recently used first, for another
// oversize entry, on a resize, or once the shards have turned over a whole capacity's worth of
// entries since the entry was last read.
//
// Weights are the caller's; bookkeeping is not in them (a 0-byte value weighs 0). So that many
// tiny entries cannot grow memory without limit, each shard also holds at most as many entries as
// a quarter of its capacity pays for at kEntryOverhead bytes each (never fewer than
// kMinEntriesPerShard): the tier's real memory stays within its capacity plus about a quarter.
//
// Thread-safe. Lock order: a shard's list lock, then one of its stripe locks or the oversize
// slot's lock; the capacity lock before any of them.

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "data/cache/metrics.h"
#include "support/mutex.h"
#include "support/read_mostly_lock.h"

namespace kivo::data::cache {

using support::ReadMostlyLock;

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
    capacity_.store(capacity, std::memory_order_relaxed);
    support::MutexLock lock(capacity_mu_);
    std::vector<Evicted> none;  // the slot is empty
    set_capacities_locked(none);
  }

  Value get(const K& key) const {
    std::optional<Value> v = visit(key, [](const Value& value) { return value; });
    return v ? std::move(*v) : nullptr;
  }

  // fn(const Value&) on the entry of `key`, under the hold that keeps it in: a shared hold on its
  // stripe, or the oversize slot's lock. fn may copy the value's content out without taking a
  // reference, which many threads on one entry would all write; keep it short, for writers of the
  // stripe wait for it. Returns fn's result, none on a miss.
  template <class F>
  auto visit(const K& key, F&& fn) const -> std::optional<std::invoke_result_t<F&, const Value&>> {
    const std::size_t h = Hash{}(key);
    const Stripe& st = stripe(h);
    {
      support::ReaderLock lock(st.mu);
      if (const Entry* e = st.index.find(key, h)) {
        const Node& n = e->node;
        // Test first: most hits find the mark set and write nothing.
        if (!n.referenced.load(std::memory_order_relaxed)) {
          n.referenced.store(true, std::memory_order_relaxed);
        }
        return fn(n.value);
      }
    }
    if (oversize_count_.load(std::memory_order_relaxed) == 0) return std::nullopt;
    support::MutexLock lock(oversize_.mu);
    auto it = oversize_.map.find(key);
    if (it == oversize_.map.end()) return std::nullopt;
    it->second.last_use = evicted_weight_.load(std::memory_order_relaxed);
    return fn(it->second.value);
  }

  // Inserts or replaces the value of `key`; entries pushed out are appended to `evicted` so the
  // caller can write them down after the locks are released.
  void insert(const K& key, Value value, std::uint64_t weight, std::vector<Evicted>& evicted) {
    const std::size_t h = Hash{}(key);
    Shard& s = shard(h);
    Stripe& st = stripe(h);
    const std::uint64_t total = capacity_.load(std::memory_order_relaxed);
    bool rebalance_needed = false;
    {
      support::MutexLock list_lock(s.mu);
      // An older value of the key is superseded wherever it is.
      if (oversize_count_.load(std::memory_order_relaxed) != 0) {
        rebalance_needed = drop_oversize(key);
      }
      if (weight > total || total == 0) {
        // Could never fit: pushing others out first would only empty the tier.
        support::WriterLock lock(st.mu);
        if (Entry* old = st.index.find(key, h)) drop(s, st, old->node, lock);
        evicted.push_back(Evicted{key, std::move(value)});
      } else if (weight > s.base_capacity) {
        {
          support::WriterLock lock(st.mu);
          if (Entry* old = st.index.find(key, h)) drop(s, st, old->node, lock);
        }
        add_oversize(key, std::move(value), weight, total, evicted);
        rebalance_needed = true;
      } else {
        insert_in_shard(s, st, key, h, std::move(value), weight, evicted);
      }
    }
    if (oversize_count_.load(std::memory_order_relaxed) != 0 && age_oversize(total, evicted)) {
      rebalance_needed = true;
    }
    if (rebalance_needed) rebalance(evicted);
  }

  void resize(std::uint64_t capacity, std::vector<Evicted>& evicted) {
    support::MutexLock lock(capacity_mu_);
    capacity_.store(capacity, std::memory_order_relaxed);
    set_capacities_locked(evicted);
    evict_all_over(evicted);
  }

  // The sum of the weights held; O(1).
  std::uint64_t usage() const { return usage_.load(std::memory_order_relaxed); }

  std::uint64_t capacity() const { return capacity_.load(std::memory_order_relaxed); }

  std::size_t entry_count() const {
    std::size_t total = oversize_count_.load(std::memory_order_relaxed);
    for (const Shard& s : shards_) {
      for (const Stripe& st : s.stripes) {
        support::ReaderLock lock(st.mu);
        total += st.index.size();
      }
    }
    return total;
  }

  // Removes the entry of `key` and hands its value over, but only when the tier holds the sole
  // reference to it: no one can then be reading it, so the caller may reuse what it now owns.
  // Null, with the entry left in, on a miss or while anyone else holds the value. Entries that
  // the shards push out meanwhile are appended to `evicted`, as for insert.
  Value take(const K& key, std::vector<Evicted>& evicted) {
    const std::size_t h = Hash{}(key);
    Shard& s = shard(h);
    Stripe& st = stripe(h);
    Value taken;
    {
      support::MutexLock list_lock(s.mu);
      support::WriterLock lock(st.mu);
      if (Entry* e = st.index.find(key, h)) {
        // References are copied only from the tier (under these locks, which also keep visitors
        // out) or from another holder, so a count of one cannot rise meanwhile.
        if (e->node.value.use_count() != 1) return nullptr;
        acquire_from_past_holders(e->node.value);
        taken = std::move(e->node.value);
        drop(s, st, e->node, lock);
      }
    }
    if (!taken && oversize_count_.load(std::memory_order_relaxed) != 0) {
      {
        support::MutexLock slot(oversize_.mu);
        auto it = oversize_.map.find(key);
        if (it == oversize_.map.end() || it->second.value.use_count() != 1) return nullptr;
        acquire_from_past_holders(it->second.value);
        taken = std::move(it->second.value);
        erase_oversize(it);
      }
      // The shards get back the share the value held, as when it is replaced.
      rebalance(evicted);
    }
    return taken;
  }

  bool contains(const K& key) const {
    const std::size_t h = Hash{}(key);
    const Stripe& st = stripe(h);
    {
      support::ReaderLock lock(st.mu);
      if (st.index.find(key, h) != nullptr) return true;
    }
    if (oversize_count_.load(std::memory_order_relaxed) == 0) return false;
    support::MutexLock lock(oversize_.mu);
    return oversize_.map.count(key) != 0;
  }

 private:
  static constexpr std::size_t kStripes = 4;

  // What a hit reads (the value and the mark) comes first, next to the entry's key.
  struct Node {
    Value value;                                  // written under the stripe's exclusive lock
    mutable std::atomic<bool> referenced{false};  // read since it last reached a tail
    bool hot = false;                             // shard list lock
    std::uint64_t weight = 0;                     // shard list lock
    const K* key = nullptr;
    Node* prev = nullptr;  // shard list lock
    Node* next = nullptr;  // shard list lock
  };

  struct Entry {
    explicit Entry(const K& k) : key(k) { node.key = &key; }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    K key;
    Node node;
  };

  // A stripe's entries by key: open addressing with linear probing over a power-of-two array of
  // slots, each holding the key's hash beside its entry, kept at most half full. A hit reads one
  // slot and then its entry, where a chained map would read a bucket, the node before the
  // bucket's first and then the node. Entries are owned here and never move (the recency lists
  // link their nodes); only the slots move, on growth and on a deletion's backward shift, which
  // keeps every probe run free of holes so that no tombstones are needed.
  class Index {
   public:
    std::size_t size() const { return size_; }

    Entry* find(const K& key, std::size_t h) const {
      if (slots_.empty()) return nullptr;
      const std::size_t mask = slots_.size() - 1;
      for (std::size_t i = home(h);; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (!slot.entry) return nullptr;
        if (slot.hash == h && slot.entry->key == key) return slot.entry.get();
      }
    }

    // The entry of `key`, made when there is none; true when it was made.
    std::pair<Entry*, bool> try_emplace(const K& key, std::size_t h) {
      if ((size_ + 1) * 2 > slots_.size()) grow();
      const std::size_t mask = slots_.size() - 1;
      for (std::size_t i = home(h);; i = (i + 1) & mask) {
        Slot& slot = slots_[i];
        if (!slot.entry) {
          slot.hash = h;
          slot.entry = std::make_unique<Entry>(key);
          ++size_;
          return {slot.entry.get(), true};
        }
        if (slot.hash == h && slot.entry->key == key) return {slot.entry.get(), false};
      }
    }

    // Destroys the entry holding `node`, which must be here.
    void erase(const Node& node) {
      const std::size_t mask = slots_.size() - 1;
      std::size_t i = home(Hash{}(*node.key));
      while (&slots_[i].entry->node != &node) i = (i + 1) & mask;
      slots_[i].entry.reset();
      --size_;
      // Backward shift: an entry further along the run moves into the hole unless its home lies
      // cyclically after the hole (it would then be found before reaching the hole's slot).
      for (std::size_t j = (i + 1) & mask; slots_[j].entry; j = (j + 1) & mask) {
        const std::size_t k = home(slots_[j].hash);
        const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
        if (stays) continue;
        slots_[i] = std::move(slots_[j]);
        i = j;
      }
    }

   private:
    struct Slot {
      std::size_t hash = 0;
      std::unique_ptr<Entry> entry;  // null when free
    };

    // The top bits of a multiplicative hash: independent of the bits that picked the shard and
    // the stripe, and good even when the caller's hash leaves its low bits weak.
    std::size_t home(std::size_t h) const {
      return static_cast<std::size_t>((std::uint64_t{h} * 0xD6E8FEB86659FD93ULL) >> shift_);
    }

    void grow() {
      std::vector<Slot> old = std::exchange(
          slots_, std::vector<Slot>(std::max<std::size_t>(kMinSlots, slots_.size() * 2)));
      shift_ = 64 - std::countr_zero(slots_.size());
      const std::size_t mask = slots_.size() - 1;
      for (Slot& slot : old) {
        if (!slot.entry) continue;
        std::size_t i = home(slot.hash);
        while (slots_[i].entry) i = (i + 1) & mask;
        slots_[i] = std::move(slot);
      }
    }

    static constexpr std::size_t kMinSlots = 8;
    std::vector<Slot> slots_;
    std::size_t size_ = 0;
    int shift_ = 64;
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
    Index index GUARDED_BY(mu);
  };

  // What one entry costs beyond its weight: its Entry (key and Node), its index slot (hash and
  // pointer), the shared value's control block and object, and the allocator's headers and
  // rounding. (The index's spare slots, like a chained map's buckets, are not counted.)
  static constexpr std::uint64_t kEntryOverhead =
      sizeof(Entry) + 2 * sizeof(void*) + sizeof(V) + 16 + 3 * 16 + 16;
  static constexpr std::size_t kMinEntriesPerShard = 64;

  struct OversizeEntry {
    Value value;
    std::uint64_t weight = 0;
    mutable std::uint64_t last_use = 0;  // evicted_weight_ when stored or last read; slot lock
  };
  struct Oversize {
    mutable support::Mutex mu;
    std::unordered_map<K, OversizeEntry, Hash> map GUARDED_BY(mu);
    std::uint64_t weight GUARDED_BY(mu) = 0;
  };

  struct Shard {
    mutable support::Mutex mu;
    List hot GUARDED_BY(mu);
    List cold GUARDED_BY(mu);
    std::uint64_t hot_weight GUARDED_BY(mu) = 0;
    std::uint64_t cold_weight GUARDED_BY(mu) = 0;
    std::uint64_t capacity GUARDED_BY(mu) = 0;       // less the oversize slot's share
    std::uint64_t base_capacity GUARDED_BY(mu) = 0;  // its share of the tier's capacity
    std::uint64_t hot_capacity GUARDED_BY(mu) = 0;
    std::size_t max_count GUARDED_BY(mu) = 0;
    std::size_t count GUARDED_BY(mu) = 0;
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

  // Splits the capacity over the shards, less what the oversize slot holds, after the slot gives
  // up what exceeds the capacity (an insert may have sized it by a capacity a resize has cut
  // since).
  void set_capacities_locked(std::vector<Evicted>& evicted) REQUIRES(capacity_mu_) {
    const std::uint64_t capacity = capacity_.load(std::memory_order_relaxed);
    std::uint64_t reserved;
    {
      support::MutexLock slot(oversize_.mu);
      while (oversize_.weight > capacity) evict_oldest_oversize(nullptr, evicted);
      reserved = oversize_.weight;
    }
    const std::uint64_t n = shards_.size();
    const std::uint64_t left = capacity - reserved;
    for (std::size_t i = 0; i < shards_.size(); ++i) {
      Shard& s = shards_[i];
      support::MutexLock lock(s.mu);
      s.base_capacity = capacity / n + (i < capacity % n ? 1 : 0);
      s.capacity = left / n + (i < left % n ? 1 : 0);
      s.hot_capacity = static_cast<std::uint64_t>(static_cast<double>(s.capacity) * ratio_);
      s.max_count =
          std::max<std::size_t>(kMinEntriesPerShard, s.base_capacity / 4 / kEntryOverhead);
    }
  }

  void evict_all_over(std::vector<Evicted>& evicted) {
    for (Shard& s : shards_) {
      support::MutexLock lock(s.mu);
      demote_overflow(s);
      evict_over(s, nullptr, evicted);
    }
  }

  // The oversize slot changed: the shards get what it leaves.
  void rebalance(std::vector<Evicted>& evicted) {
    support::MutexLock lock(capacity_mu_);
    set_capacities_locked(evicted);
    evict_all_over(evicted);
  }

  void insert_in_shard(Shard& s, Stripe& st, const K& key, std::size_t h, Value value,
                       std::uint64_t weight, std::vector<Evicted>& evicted) REQUIRES(s.mu) {
    Node* n;
    bool fresh;
    {
      support::WriterLock lock(st.mu);
      auto [e, inserted] = st.index.try_emplace(key, h);
      n = &e->node;
      fresh = inserted;
      if (!fresh) {
        (n->hot ? s.hot_weight : s.cold_weight) -= n->weight;
        account(-static_cast<std::int64_t>(n->weight), 0);
        n->referenced.store(true, std::memory_order_relaxed);
      }
      n->value = std::move(value);
      n->weight = weight;
    }
    if (fresh) {
      s.cold.push_front(n);
      s.cold_weight += weight;
      ++s.count;
      account(0, 1);
    } else {
      (n->hot ? s.hot_weight : s.cold_weight) += weight;
    }
    account(static_cast<std::int64_t>(weight), 0);
    demote_overflow(s);
    evict_over(s, n, evicted);
  }

  // The key's shard list lock is held, so the key cannot enter its shard meanwhile.
  void add_oversize(const K& key, Value value, std::uint64_t weight, std::uint64_t total,
                    std::vector<Evicted>& evicted) {
    support::MutexLock slot(oversize_.mu);
    auto [it, fresh] = oversize_.map.try_emplace(key);
    if (!fresh) {
      oversize_.weight -= it->second.weight;
      account(-static_cast<std::int64_t>(it->second.weight), 0);
    } else {
      oversize_count_.fetch_add(1, std::memory_order_relaxed);
      account(0, 1);
    }
    it->second =
        OversizeEntry{std::move(value), weight, evicted_weight_.load(std::memory_order_relaxed)};
    oversize_.weight += weight;
    account(static_cast<std::int64_t>(weight), 0);
    while (oversize_.weight > total) evict_oldest_oversize(&it->first, evicted);
  }

  // True when the key was there (the shards may take back its share).
  bool drop_oversize(const K& key) {
    support::MutexLock slot(oversize_.mu);
    auto it = oversize_.map.find(key);
    if (it == oversize_.map.end()) return false;
    erase_oversize(it);
    return true;
  }

  // Oversize entries not read while the shards evicted a whole capacity's worth leave; true when
  // any did.
  bool age_oversize(std::uint64_t total, std::vector<Evicted>& evicted) {
    const std::uint64_t now = evicted_weight_.load(std::memory_order_relaxed);
    support::MutexLock slot(oversize_.mu);
    bool any = false;
    for (auto it = oversize_.map.begin(); it != oversize_.map.end();) {
      if (now - it->second.last_use > total) {
        evicted.push_back(Evicted{it->first, it->second.value});
        it = erase_oversize(it);
        any = true;
      } else {
        ++it;
      }
    }
    return any;
  }

  // Never evicts `keep`.
  void evict_oldest_oversize(const K* keep, std::vector<Evicted>& evicted) REQUIRES(oversize_.mu) {
    auto oldest = oversize_.map.end();
    for (auto it = oversize_.map.begin(); it != oversize_.map.end(); ++it) {
      if (keep != nullptr && &it->first == keep) continue;
      if (oldest == oversize_.map.end() || it->second.last_use < oldest->second.last_use) {
        oldest = it;
      }
    }
    if (oldest == oversize_.map.end()) oldest = oversize_.map.begin();
    evicted.push_back(Evicted{oldest->first, oldest->second.value});
    erase_oversize(oldest);
  }

  typename std::unordered_map<K, OversizeEntry, Hash>::iterator erase_oversize(
      typename std::unordered_map<K, OversizeEntry, Hash>::iterator it) REQUIRES(oversize_.mu) {
    oversize_.weight -= it->second.weight;
    account(-static_cast<std::int64_t>(it->second.weight), -1);
    oversize_count_.fetch_sub(1, std::memory_order_relaxed);
    return oversize_.map.erase(it);
  }

  // Keeps the O(1) totals and the gauges in step.
  void account(std::int64_t weight, int entries) {
    if (weight > 0) {
      usage_.fetch_add(static_cast<std::uint64_t>(weight), std::memory_order_relaxed);
      instruments_.memory_usage->increase(static_cast<std::uint64_t>(weight));
    } else if (weight < 0) {
      usage_.fetch_sub(static_cast<std::uint64_t>(-weight), std::memory_order_relaxed);
      instruments_.memory_usage->decrease(static_cast<std::uint64_t>(-weight));
    }
    if (entries > 0) instruments_.memory_entries->increase(1);
    if (entries < 0) instruments_.memory_entries->decrease(1);
  }

  // Moves a node that was read again to the hot front, clearing its mark.
  void promote(Shard& s, Node* n) REQUIRES(s.mu) {
    List::unlink(n);
    n->referenced.store(false, std::memory_order_relaxed);
    if (!n->hot) {
      n->hot = true;
      s.cold_weight -= n->weight;
      s.hot_weight += n->weight;
    }
    s.hot.push_front(n);
  }

  void demote_overflow(Shard& s) REQUIRES(s.mu) {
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
  Node* victim(Shard& s, Node* keep) REQUIRES(s.mu) {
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

  void evict_over(Shard& s, Node* keep, std::vector<Evicted>& evicted) REQUIRES(s.mu) {
    while (s.hot_weight + s.cold_weight > s.capacity || s.count > s.max_count ||
           (s.capacity == 0 && s.count != 0)) {
      Node* n = victim(s, keep);
      if (n == nullptr) break;
      if (n == keep) keep = nullptr;
      Stripe& st = stripe(Hash{}(*n->key));
      support::WriterLock lock(st.mu);
      evicted.push_back(Evicted{*n->key, n->value});
      // The clock by which unread oversize entries age; a weightless entry still counts.
      evicted_weight_.fetch_add(std::max<std::uint64_t>(n->weight, 1), std::memory_order_relaxed);
      drop(s, st, *n, lock);
    }
  }

  // Makes what every former holder of `sole` did with it happen before the caller's changes to
  // it. Its count is 1 and cannot change meanwhile, so the copy's increment, which acquires, reads
  // the count the last of them left as it let go. (An acquire fence after use_count() orders the
  // same, but ThreadSanitizer does not see fences and would report a race.)
  static void acquire_from_past_holders(const Value& sole) { [[maybe_unused]] Value copy = sole; }

  // Removes a node; the shard's list lock and the stripe's exclusive lock are held.
  void drop(Shard& s, Stripe& st, Node& n, support::WriterLock<ReadMostlyLock>&)
      REQUIRES(s.mu, st.mu) {
    List::unlink(&n);
    (n.hot ? s.hot_weight : s.cold_weight) -= n.weight;
    --s.count;
    account(-static_cast<std::int64_t>(n.weight), -1);
    st.index.erase(n);
  }

  std::vector<Shard> shards_;
  const double ratio_;
  CacheInstruments& instruments_;
  support::Mutex capacity_mu_;  // serialises changes of the shards' capacities
  std::atomic<std::uint64_t> capacity_{0};
  std::atomic<std::uint64_t> usage_{0};
  Oversize oversize_;
  std::atomic<std::size_t> oversize_count_{0};  // changed under oversize_.mu; read without it
  std::atomic<std::uint64_t> evicted_weight_{0};
};

}  // namespace kivo::data::cache
